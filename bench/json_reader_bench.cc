// What reading JSON from a peer costs: a Keystone token answer (the body every
// credential run reads), and a hostile answer of 16 MiB of "[" (the largest
// body the transport accepts), which must be refused quickly and without
// building anything. Besides the time, each benchmark reports what one read
// allocates: "allocs" (calls of operator new) and "alloc_MiB" (bytes asked for).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "platform/json/parse.h"
#include "tests/support/alloc_count.h"

namespace {

// A project-scoped token as Keystone answers it, with a catalog of 12
// services of 3 endpoints each (about 9 KB).
std::string KeystoneTokenBody() {
  std::string catalog;
  for (int s = 0; s < 12; ++s) {
    if (s > 0) catalog += ",";
    catalog += R"({"endpoints":[)";
    for (const char* iface : {"public", "internal", "admin"}) {
      if (*iface != 'p') catalog += ",";
      catalog += R"({"id":"0f3c5e1a9b2d4c6e8f0a1b2c3d4e5f6)" + std::to_string(s) +
                 R"(","interface":")" + iface + R"(","region_id":"RegionOne",)" +
                 R"("url":"https://service)" + std::to_string(s) +
                 R"(.ondaria.cloud:8774/v2.1","region":"RegionOne"})";
    }
    catalog +=
        R"(],"id":"a1b2c3d4e5f6)" + std::to_string(s) + R"(","type":"compute","name":"nova"})";
  }
  return R"({"token":{"methods":["password"],"user":{"domain":{"id":"default","name":"Default"},)"
         R"("id":"3ec3164f750146be97f21559ee4d9c51","name":"alice","password_expires_at":null},)"
         R"("audit_ids":["Xr4qZ0LJQ8yCm3XnlVgT2w"],"expires_at":"2026-12-16T03:00:00.000000Z",)"
         R"("issued_at":"2026-12-16T02:00:00.000000Z","project":{"domain":{"id":"default",)"
         R"("name":"Default"},"id":"8538a3f13f9541b28c2620eb19065e45","name":"webshop"},)"
         R"("is_domain":false,"roles":[{"id":"51cc68287d524c759f47c811e6463340","name":"member"},)"
         R"({"id":"7c1e2a405b9d4e559f1a3b2c8d7e6f10","name":"reader"}],"catalog":[)" +
         catalog + "]}}";
}

void Report(benchmark::State& state, long allocs, std::size_t bytes) {
  state.counters["allocs"] = static_cast<double>(allocs);
  state.counters["alloc_MiB"] = static_cast<double>(bytes) / (1 << 20);
}

template <class Read>
void Run(benchmark::State& state, const std::string& text, Read read) {
  test_support::Allocations used;
  for (auto _ : state) used = test_support::CountAllocations([&] { read(text); });
  Report(state, used.count, used.bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseKeystoneToken(benchmark::State& state) {
  Run(state, KeystoneTokenBody(), [](const std::string& text) {
    auto value = platform::json::ParseFirst(text);
    if (!value) std::abort();
    benchmark::DoNotOptimize(value);
  });
}
BENCHMARK(BM_ParseKeystoneToken)->Unit(benchmark::kMicrosecond);

void BM_RefuseSixteenMiBOfBrackets(benchmark::State& state) {
  Run(state, std::string(16u << 20, '['), [](const std::string& text) {
    auto value = platform::json::ParseFirst(text);
    if (value) std::abort();
    benchmark::DoNotOptimize(value);
  });
}
BENCHMARK(BM_RefuseSixteenMiBOfBrackets)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
