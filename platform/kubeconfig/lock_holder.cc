/*
 * Turns the identity of a process into a one-line record and back, and judges from /proc whether
 * the process a record names still runs. ThisProcess gathers the identity and EncodeHolder writes
 * it out; ParseHolder reads such a text back, and StateOf compares the result with this process
 * before it looks up the PID. ParseStat serves both ends, so recorded and observed start times
 * come from the same field and can be compared for equality. Nothing is cached between calls, and
 * whatever cannot be read or parsed becomes nullopt or kUnknown, not a guess.
 */
#include "platform/kubeconfig/lock_holder.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

namespace platform::kubeconfig {

namespace {

constexpr std::string_view kMarker = "kubectl-veltra";

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

template <class Number>
std::optional<Number> ToNumber(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "12x" stops at the x and is refused, as is a value too
  // large for Number.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// What /proc/<pid>/stat says of a process: its state letter (field 3) and
// start time (field 22). The command name (field 2) may hold blanks and
// parentheses, so fields are counted from its closing parenthesis.
struct ProcessStat {
  char state = '?';
  unsigned long long start_time = 0;
};

std::optional<ProcessStat> ParseStat(std::string_view text) {
  // Searches from the end because the name itself may hold a parenthesis: in "7 (a) b) S 1" the
  // last one leads to S.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::size_t at = close + 1;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    const std::size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) fields.push_back(text.substr(at, end - at));
    at = end;
  }
  // fields[0] is field 3 (the state), so field 22 is fields[19].
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  // StateOf passes the file untrimmed, so a field that ends the text may still carry the newline,
  // which ToNumber would refuse.
  auto start = ToNumber<unsigned long long>(Trimmed(std::string(fields[19])));
  if (!start) return std::nullopt;
  return ProcessStat{fields[0][0], *start};
}

std::optional<std::string> ReadLine(env::Env& env, const std::string& path) {
  auto text = env.ReadFile(path);
  if (!text) return std::nullopt;
  std::string line = Trimmed(std::move(*text));
  if (line.empty()) return std::nullopt;
  return line;
}

// The value after "key=" at the start of text, up to the next blank (or the
// end, for the last field); text moves past it.
std::optional<std::string_view> TakeField(std::string_view& text, std::string_view key, bool rest) {
  if (!text.starts_with(key) || text.size() <= key.size() || text[key.size()] != '=') {
    return std::nullopt;
  }
  text.remove_prefix(key.size() + 1);
  const std::size_t end = rest ? text.size() : text.find(' ');
  // A field other than the last needs a blank after it, and an empty value is refused.
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  const std::string_view value = text.substr(0, end);
  // Skips the blank too: "pid=42 start=7" gives "42" and leaves "start=7" for the next call.
  text.remove_prefix(rest ? end : end + 1);
  return value;
}

}  // namespace

std::optional<LockHolder> ThisProcess(env::Env& env) {
  const auto stat = ReadLine(env, "/proc/self/stat");
  const auto boot = ReadLine(env, "/proc/sys/kernel/random/boot_id");
  const auto host = ReadLine(env, "/proc/sys/kernel/hostname");
  const auto ns = env.ReadLink("/proc/self/ns/pid");
  if (!stat || !boot || !host || !ns || !*ns) return std::nullopt;
  // PID and start time come from the same read of stat, so they describe one process.
  const auto pid = ToNumber<long>(std::string_view(*stat).substr(0, stat->find(' ')));
  const auto parsed = ParseStat(*stat);
  if (!pid || !parsed) return std::nullopt;
  return LockHolder{*host, *boot, **ns, *pid, parsed->start_time};
}

std::string EncodeHolder(const LockHolder& holder) {
  // ParseHolder takes the fields in exactly this order, so the two must change together.
  return fmt::format("{} pid={} start={} pidns={} boot={} host={}", kMarker, holder.pid,
                     holder.start_time, holder.pid_namespace, holder.boot_id, holder.host);
}

std::optional<LockHolder> ParseHolder(std::string_view text) {
  if (!text.starts_with(kMarker) || text.size() <= kMarker.size() || text[kMarker.size()] != ' ') {
    return std::nullopt;
  }
  text.remove_prefix(kMarker.size() + 1);
  const auto pid = TakeField(text, "pid", false);
  const auto start = TakeField(text, "start", false);
  const auto ns = TakeField(text, "pidns", false);
  const auto boot = TakeField(text, "boot", false);
  const auto host = TakeField(text, "host", true);
  if (!pid || !start || !ns || !boot || !host) return std::nullopt;
  const auto pid_value = ToNumber<long>(*pid);
  const auto start_value = ToNumber<unsigned long long>(*start);
  // from_chars accepts a minus sign, and a PID of 0 or less has no /proc entry, so StateOf would
  // take it for an ended process.
  if (!pid_value || *pid_value <= 0 || !start_value) return std::nullopt;
  return LockHolder{std::string(*host), std::string(*boot), std::string(*ns), *pid_value,
                    *start_value};
}

HolderState StateOf(const LockHolder& holder, const LockHolder& self, env::Env& env) {
  // Must come before the lookup: a PID from elsewhere that is missing here proves nothing about
  // its process.
  if (holder.host != self.host || holder.boot_id != self.boot_id ||
      holder.pid_namespace != self.pid_namespace) {
    return HolderState::kUnknown;
  }
  auto stat = env.ReadFile(fmt::format("/proc/{}/stat", holder.pid));
  if (!stat) {
    // Only a missing entry proves the end; any other read error leaves the question open.
    return stat.error().Is(ErrorKind::kNotFound) ? HolderState::kGone : HolderState::kUnknown;
  }
  const auto parsed = ParseStat(*stat);
  if (!parsed) return HolderState::kUnknown;
  // Tested before the stopped states, so a reused PID counts as gone even when its new process is
  // stopped: recorded start 500, found 900, gives kGone.
  if (parsed->state == 'Z' || parsed->state == 'X' || parsed->start_time != holder.start_time) {
    return HolderState::kGone;
  }
  if (parsed->state == 'T' || parsed->state == 't') return HolderState::kStopped;
  return HolderState::kRunning;
}

}  // namespace platform::kubeconfig
