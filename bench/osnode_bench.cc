// Deep copy and JSON encoding of a list of 1,000 OpenStackNodes, each with
// security groups, tags, networks, a server record and typical metadata.
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/apis/osnode/v1/json.h"
#include "pkg/apis/osnode/v1/types.h"

namespace {

namespace am = platform::apimachinery;

constexpr int kNodes = 1000;
// A fixed start time instead of the clock, so the list and its JSON come out the same in each run.
constexpr std::int64_t kMay1At10 = 1714557600;

// Builds a node from its index alone, so equal indexes give equal nodes. Names, IDs and times vary
// with i, while labels, tags and the server's address stay the same.
v1::OpenStackNode MakeNode(int i) {
  const std::string n = std::to_string(i);
  v1::OpenStackNode node;
  node.Kind = "OpenStackNode";
  node.APIVersion = "osnode.ondaria.cloud/v1";
  node.Name = "worker-node-" + n;
  node.Namespace = "production";
  // Zero-pads the index to twelve digits: 42 ends the UID with 000000000042. An int prints as at
  // most 11 characters, so the subtraction cannot wrap around.
  node.UID = "6f1c1e0e-4a1b-4c2d-8e3f-" + std::string(12 - n.size(), '0') + n;
  node.ResourceVersion = "1000" + n;
  node.CreationTimestamp = am::Time::Unix(kMay1At10 + i);
  node.Labels = am::StringMap{{"node-role.kubernetes.io/worker", ""}, {"zone", "nova"}};
  node.Spec.Provider = "ondaria";
  node.Spec.Policy = "spread";
  node.Spec.Flavor = "m1.large";
  node.Spec.KeyPair = "operations-key";
  node.Spec.Region = "RegionOne";
  node.Spec.AvailabilityZone = "nova";
  node.Spec.UserData = "#cloud-config\npackages: [kubelet, containerd]\n";
  node.Spec.SecurityGroups = std::vector<std::string>{"default", "ssh", "kubernetes-nodes"};
  node.Spec.Tags =
      am::StringMap{{"environment", "production"}, {"team", "platform"}, {"cost-center", "cc-42"}};
  node.Spec.Image = {"b7c1e9c4-3f1a-4f0e-9b0c-2f6d1c0a9e11", "debian-12-generic-amd64"};
  node.Spec.Networks = std::vector<v1::OpenStackNetwork>{
      {"2d3f3b7e-net-private", "private", "10.0." + std::to_string(i / 250) + "." + n},
      {"9a8b7c6d-net-public", "public", ""}};
  node.Status.NodeID = "node-id-" + n;
  node.Status.Phase = "Running";
  node.Status.Description = "server active and joined the cluster";
  node.Status.Created = am::Time::Unix(kMay1At10 + i);
  // For i = 7 the node is created at 1714557607 and updated 300 seconds later, at 1714557907.
  node.Status.Updated = am::Time::Unix(kMay1At10 + i + 300);
  node.Status.Server = v1::OpenStackServer{"srv-" + n,
                                           "worker-node-" + n,
                                           "10.0.0.1",
                                           "ACTIVE",
                                           am::Time::Unix(kMay1At10 + i),
                                           am::Time::Unix(kMay1At10 + i + 120)};
  return node;
}

// Built once, on the first call, and shared by reference, so the benchmarks work on the same
// nodes. Each calls it ahead of its timed loop, which keeps construction out of the figures.
const v1::OpenStackNodeList& List() {
  static const v1::OpenStackNodeList list = [] {
    v1::OpenStackNodeList l;
    l.Kind = "OpenStackNodeList";
    l.APIVersion = "osnode.ondaria.cloud/v1";
    l.ResourceVersion = "123456";
    // Items starts without a vector; one has to be put in place before push_back may reach through
    // the arrow.
    l.Items.emplace();
    for (int i = 0; i < kNodes; ++i) l.Items->push_back(MakeNode(i));
    return l;
  }();
  return list;
}

void BM_DeepCopyNodeList(benchmark::State& state) {
  const v1::OpenStackNodeList& list = List();
  for (auto _ : state) {
    // The copy dies at the end of each pass, so the time covers freeing its memory as well as
    // making it.
    v1::OpenStackNodeList copy = list.DeepCopy();
    benchmark::DoNotOptimize(copy);
  }
  // Counts nodes, not lists: 50 passes report 50,000 items.
  state.SetItemsProcessed(state.iterations() * kNodes);
}
BENCHMARK(BM_DeepCopyNodeList)->Unit(benchmark::kMicrosecond);

// Reference for the deep copy: the compiler's copy of the same list.
void BM_CopyConstructNodeList(benchmark::State& state) {
  const v1::OpenStackNodeList& list = List();
  for (auto _ : state) {
    v1::OpenStackNodeList copy(list);
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
}
BENCHMARK(BM_CopyConstructNodeList)->Unit(benchmark::kMicrosecond);

void BM_MarshalNodeList(benchmark::State& state) {
  const v1::OpenStackNodeList& list = List();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = v1::Marshal(list);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
  // Each pass encodes the same unchanged list, so the last size times the pass count is the total
  // written.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MarshalNodeList)->Unit(benchmark::kMicrosecond);

void BM_UnmarshalNodeList(benchmark::State& state) {
  // Encoded once up front, so that only decoding is timed.
  const std::string text = v1::Marshal(List());
  for (auto _ : state) {
    v1::OpenStackNodeList read;
    auto st = v1::Unmarshal(text, read);
    if (!st) state.SkipWithError(st.error().Text().c_str());
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
}
BENCHMARK(BM_UnmarshalNodeList)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
