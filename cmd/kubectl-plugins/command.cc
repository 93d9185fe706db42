#include "cmd/kubectl-plugins/command.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/kubectl-plugins/build_values.h"
#include "cmd/kubectl-plugins/exec_credential.h"
#include "cmd/kubectl-plugins/kubeconfig.h"
#include "cmd/kubectl-plugins/kubectl_veltra.h"
#include "cmd/kubectl-plugins/run_changes.h"
#include "pkg/openstack/driver.h"
#include "platform/base/quote.h"
#include "platform/base/std_descriptors.h"
#include "platform/flag/flag.h"
#include "platform/kubeconfig/file.h"
#include "platform/kubeconfig/loader.h"
#include "platform/kubeconfig/lock.h"
#include "platform/kubeconfig/turn_lock.h"
#include "platform/nethttp/url.h"

namespace kubectl_plugins {

namespace {

namespace kc = platform::kubeconfig;
using platform::Fail;
using platform::Forward;
using platform::Result;
using platform::env::Env;
using platform::kubeconfig::Config;

// The command's own texts.
constexpr const char* kUsageHead =
    "Usage: {} [FLAG] -user <USERNAME> -password <PASSOWRD> -project <PROJECT>\n\nOptions:\n";
constexpr const char* kClustersNotDefined = "Clusters not defined\n";
constexpr const char* kContextNotFound = "Context {} not found\n";
constexpr const char* kUserNotFound = "User {} not found\n";
constexpr const char* kAuthenticationFailed = "keystone authentication failed\n";
constexpr const char* kConfigured = "kubectl configured correctly\n";
constexpr const char* kHomeNotDefined = "$HOME is not defined";
constexpr const char* kRecordNotWritten = "could not write the credential to standard output";
// Standard error, in both modes: what a run could not keep, and why.
constexpr const char* kTokenNotSaved =
    "kubectl-veltra: the new token was not saved, so the next run signs in again: {}\n";
constexpr const char* kEntryNotWritten =
    "the user entry {} is read from {}, which is never written; keep it in {}, listed first "
    "in KUBECONFIG";
constexpr const char* kHomeNotRead =
    "kubectl-veltra: the configuration is in {}, which KUBECONFIG does not name, so kubectl "
    "does not read it; to use it: export KUBECONFIG={}:$KUBECONFIG\n";
constexpr const char* kHomeOverridden =
    "kubectl-veltra: the configuration is in {}, but {} comes before it in KUBECONFIG and "
    "overrides it; to use it: export KUBECONFIG={}:$KUBECONFIG\n";
// Beside the home file's resolved target: the file whose flock is the turn
// to sign in (not "*.lock", which is kubectl's).
constexpr const char* kSignInTurnSuffix = ".veltra-signin";
// How long a run waits for another run's sign-in (its turn) before it signs
// in alone: a sign-in takes well under a second; a turn held longer is stuck.
constexpr std::chrono::seconds kSignInTurnWait{10};

// kubectl reads an exec plugin's standard output as the credential and shows
// its standard error to the user. In credential mode every message therefore
// goes to standard error, so that standard output carries only the record.
std::FILE* g_messages = stdout;

void Say(const std::string& text) { std::fputs(text.c_str(), g_messages); }

// Statuses of the ends that print no record. In credential mode kubectl must
// see such an end as a failure, so it exits 1 there.
struct Ending {
  bool credential_mode;
  int NoRecord() const { return credential_mode ? 1 : 0; }
};

// Nothing to load: make sure "~/.kube" exists and start from an empty
// configuration. Only that directory is made: the home directory must exist.
Result<Config> StartEmpty(Env& env) {
  const std::string home = env.LookupEnv("HOME").value_or("");
  if (home.empty()) return Fail(platform::ErrorKind::kNotFound, kHomeNotDefined);
  const std::string dir = home + "/.kube";
  if (auto info = env.Stat(dir); !info && info.error().Is(platform::ErrorKind::kNotFound)) {
    if (auto made = env.MakeDirectory(dir, 0777); !made) return Forward(made);
  }
  return Config{};
}

Result<Config> Start(Env& env) {
  auto loaded = ReadKubeConfig(env);
  if (loaded || !loaded.error().Is(platform::ErrorKind::kNotFound)) return loaded;
  return StartEmpty(env);
}

void PrintUsage(const std::string& program) {
  auto& flags = platform::flag::CommandLine();
  std::fputs(fmt::format(fmt::runtime(kUsageHead), program).c_str(), flags.Output());
  flags.PrintDefaults();
}

// Parses the flags and lays down the plugin's entries, noting makeKubeConfig's
// arguments in `made`. Returns an exit status when the run ends here (help or
// a parse error), or -1 to go on.
Result<int> Configure(Config& config, const std::string& program, std::vector<std::string> args,
                      std::optional<RunChanges::Configure>& made) {
  auto& flags = platform::flag::CommandLine();
  const bool* force = flags.Bool("force", false, "overwrite the existing configuration");
  const std::string* user = flags.String("user", "", "your Ondaria username");
  const std::string* password = flags.String("password", "", "your Ondaria password");
  const std::string* project = flags.String("project", "", "your Ondaria project");
  flags.SetUsage([program] { PrintUsage(program); });
  const auto parsed = flags.Parse(std::move(args));
  if (parsed.status == platform::flag::ParseStatus::kHelpRequested) return 0;
  if (parsed.status == platform::flag::ParseStatus::kError) return 2;
  made = RunChanges::Configure{std::string(kKeystoneURL), *user, *password, *project, *force};
  const auto laid = makeKubeConfig(&config, made->keystone_url, made->username, made->password,
                                   made->project, made->force);
  if (!laid) return Forward(laid);
  return -1;
}

// The record on standard output; a run whose record cannot reach kubectl
// fails (status 1), the reason on standard error.
Result<int> PrintRecord(const std::string& token) {
  const std::string line = SerializeExecCredential(NewExecCredential(token)) + "\n";
  if (std::fputs(line.c_str(), stdout) == EOF || std::fflush(stdout) != 0) {
    return Fail(platform::ErrorKind::kIO, kRecordNotWritten);
  }
  return 0;
}

// Sets one of the plugin's settings in user. Called only once GetExecEnvVar
// has found the plugin's exec entry in that same user (the run ends
// otherwise), so the update cannot fail and its Status is dropped on purpose.
void StoreSetting(std::string_view key, std::string_view value,
                  platform::kubeconfig::AuthInfo* user) {
  (void)UpdateExecEnvVar(key, value, user);
}

// The current context names a project other than the stored one: take the
// project and cluster from its "project@cluster" name and forget the token.
std::optional<RunChanges::Switch> SwitchProject(const std::string& current_context,
                                                std::string& project,
                                                platform::kubeconfig::AuthInfo* user) {
  if (current_context.starts_with(project)) return std::nullopt;
  const auto at = current_context.find('@');
  if (at == std::string::npos || current_context.find('@', at + 1) != std::string::npos) {
    return std::nullopt;
  }
  project = current_context.substr(0, at);
  RunChanges::Switch to{project, current_context.substr(at + 1)};
  StoreSetting("project", to.project, user);
  StoreSetting("cluster", to.cluster, user);
  StoreSetting("token", "", user);
  return to;
}

// A password sign-in for the user and the project, both in domain "Default".
openstack::AuthOptions PasswordCredentials(const std::string& username, const std::string& password,
                                           const std::string& project,
                                           const std::string& keystone_url) {
  openstack::Domain default_domain;
  default_domain.Name = "Default";
  openstack::User user;
  user.Domain = default_domain;
  user.Name = username;
  user.Password = password;
  openstack::Identity identity;
  identity.Methods = {"password"};
  identity.Password = openstack::Password{.User = std::move(user)};
  openstack::Project scoped;
  scoped.Name = project;
  scoped.Domain = default_domain;

  openstack::AuthOptions creds;
  creds.AuthURL = keystone_url;
  creds.Identity = std::move(identity);
  creds.Scope = openstack::Scope{.Project = std::move(scoped)};
  return creds;
}

// A sign-in that Keystone turned down (401) is what the message says. Any
// other failure, such as a server that is down, broken or not the one probed,
// is named on the next line, so that users do not go hunting a password
// that is right.
void SayWhySignInFailed(const openstack::DriverError& error) {
  if (error.Is(platform::ErrorKind::kUnauthenticated)) return;
  Say(error.Text() + "\n");
}

// Runs that find the stored token rejected at the same moment take turns to
// sign in, so that a burst of kubectl commands signs in once. The turn is a
// courtesy: past kSignInTurnWait, beside a stopped holder, while a kubeconfig
// lock that nobody uses stands (no run can store a token then), or where no
// turn can be had, a run signs in alone.
std::optional<kc::TurnLock> TakeSignInTurn(Env& env) {
  auto target = kc::ResolveLinks(kc::RecommendedHomeFile(env), env);
  if (!target) return std::nullopt;
  const auto files = KubeconfigFiles(env);
  return kc::TurnLock::Take(*target + kSignInTurnSuffix, kSignInTurnWait, env,
                            [&] { return kc::LockNobodyUses(files, env).has_value(); });
}

// Says on standard error what the save kept from kubectl, if anything.
void SayWhatKubectlMisses(const Saved& saved, const RunChanges& changes, Env& env) {
  const std::string home = kc::RecommendedHomeFile(env);
  if (saved.outcome == Saved::Outcome::kNotReadBack) {
    const std::string why =
        fmt::format(fmt::runtime(kEntryNotWritten), platform::Quote(changes.user_entry),
                    saved.read_instead, home);
    std::fputs(fmt::format(fmt::runtime(kTokenNotSaved), why).c_str(), stderr);
  } else if (changes.configure && !saved.home_read) {
    std::fputs(fmt::format(fmt::runtime(kHomeNotRead), home, home).c_str(), stderr);
  } else if (changes.configure && !saved.read_instead.empty()) {
    std::fputs(fmt::format(fmt::runtime(kHomeOverridden), home, saved.read_instead, home).c_str(),
               stderr);
  }
}

// Stores the new token, as kubectl's locks allow, and ends the run. The
// turn ends as soon as the save is done, or before it waits for a lock. In
// credential mode the token reaches kubectl whatever became of the save.
Result<int> SaveAndEnd(const RunChanges& changes, std::optional<kc::TurnLock>& turn, Ending ending,
                       Env& env) {
  const auto saved = SaveRunChanges(changes, env, [&] { turn.reset(); });
  turn.reset();
  if (saved) SayWhatKubectlMisses(*saved, changes, env);
  if (ending.credential_mode) {
    if (!saved) {
      std::fputs(fmt::format(fmt::runtime(kTokenNotSaved), saved.error().Text()).c_str(), stderr);
    }
    return PrintRecord(changes.token);
  }
  if (!saved) return Forward(saved);
  Say(kConfigured);
  return 0;
}

// The token that another run stored for this run's settings since this run
// read the kubeconfig.
std::optional<std::string> TokenStoredMeanwhile(const RunChanges& changes,
                                                const std::string& cached, Env& env) {
  auto now = ReadKubeConfig(env);
  if (!now) return std::nullopt;
  auto stored = StoredTokenFor(*now, changes);
  if (stored == cached) return std::nullopt;
  return stored;
}

Result<int> SharedFlow(Config& config, RunChanges changes, Ending ending, Env& env) {
  if (config.clusters.empty()) {
    Say(kClustersNotDefined);
    return ending.NoRecord();
  }
  const auto context_it = config.contexts.find(config.current_context);
  if (context_it == config.contexts.end()) {
    Say(fmt::format(fmt::runtime(kContextNotFound), platform::Quote(config.current_context)));
    return ending.NoRecord();
  }
  const auto& context = context_it->second;
  platform::kubeconfig::AuthInfo* user = nullptr;
  if (auto it = config.users.find(context.user); it != config.users.end()) {
    user = &it->second;
  } else {
    Say(fmt::format(fmt::runtime(kUserNotFound), platform::Quote(context.user)));
  }

  // In the order of the messages for a missing one.
  const auto username = GetExecEnvVar("username", user);
  if (!username) return Forward(username);
  const auto password = GetExecEnvVar("password", user);
  if (!password) return Forward(password);
  auto project = GetExecEnvVar("project", user);
  if (!project) return Forward(project);
  const auto keystone_url = GetExecEnvVar("keystone-url", user);
  if (!keystone_url) return Forward(keystone_url);
  changes.user_entry = context.user;
  changes.read = *SettingsOf(user);  // holds: the settings were just read
  changes.switched = SwitchProject(config.current_context, *project, user);

  auto endpoint = platform::nethttp::ParseURL(*keystone_url);
  if (!endpoint) return Forward(endpoint);
  // Configure mode exists to write the file: beside a lock that nobody uses
  // it could not, so it fails before it signs in.
  if (!ending.credential_mode) {
    if (auto idle = kc::LockNobodyUses(KubeconfigFiles(env), env)) return std::unexpected(*idle);
    if (auto writable = CheckRunChanges(changes, env); !writable) return Forward(writable);
  }
  auto driver = openstack::NewOSDriver(*endpoint);
  if (!driver) return Forward(driver);

  const std::string cached = GetExecEnvVar("token", user).value_or("");
  if (!cached.empty() && driver->Validate(cached)) return PrintRecord(cached);
  auto turn = ending.credential_mode ? TakeSignInTurn(env) : std::nullopt;
  if (ending.credential_mode) {
    if (auto stored = TokenStoredMeanwhile(changes, cached, env)) {
      // Validated after the turn ends, so that waiting runs do it side by side.
      turn.reset();
      if (driver->Validate(*stored)) return PrintRecord(*stored);
    }
  }
  auto token =
      driver->Authenticate(PasswordCredentials(*username, *password, *project, *keystone_url));
  if (!token) {
    turn.reset();
    Say(kAuthenticationFailed);
    SayWhySignInFailed(token.error());
    return 1;
  }
  changes.token = token->ID;
  changes.cluster = context.cluster;
  // Written into the kubeconfig as it is now, under kubectl's locks.
  return SaveAndEnd(changes, turn, ending, env);
}

}  // namespace

void CheckErrorAndDie(const platform::Error& err) {
  Say(err.Text() + "\n");
  std::exit(1);
}

Result<int> Main(int argc, char** argv, Env& env) {
  // Before anything opens a file or socket, which would otherwise take the
  // number of a closed standard output and receive the credential.
  if (auto opened = platform::OpenStandardDescriptors(); !opened) return Forward(opened);
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool credential_mode = args.empty();
  g_messages = credential_mode ? stderr : stdout;
  auto config = Start(env);
  if (!config) return Forward(config);
  RunChanges changes;
  if (!credential_mode) {
    const auto status =
        Configure(*config, argc > 0 ? argv[0] : "", std::move(args), changes.configure);
    if (!status || *status >= 0) return status;
  }
  return SharedFlow(*config, std::move(changes), Ending{credential_mode}, env);
}

}  // namespace kubectl_plugins
