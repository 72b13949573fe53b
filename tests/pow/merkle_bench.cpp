// Benchmark (not a test): the CPU Merkle root of a 1 GiB matrix against single-threaded
// `b3sum --keyed` over the same bytes. With a whole number of chunks the two digests are
// equal, so the run also cross-checks the tree.
//
//   merkle_bench [MiB]   (default 1024)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "pow/merkle.h"
#include "pow_test_util.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kovra;
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const uint64_t bytes = mib << 20;
  std::vector<uint8_t> data(bytes);
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (uint64_t i = 0; i < bytes; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(data.data() + i, &x, 8);
  }
  Digest32 key;
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 29 + 1);

  char dir[] = "/tmp/kovra_merkle_bench_XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string file = std::string(dir) + "/matrix", keyfile = std::string(dir) + "/key";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), bytes);
  std::ofstream(keyfile, std::ios::binary).write(reinterpret_cast<const char*>(key.data()), 32);

  // Best of three for each, so a stray scheduling hiccup does not decide the ratio.
  double tree_best = 1e30, nodes_best = 1e30, b3_best = 1e30;
  Digest32 root{};
  std::string b3_hex;
  // Root alone (merkle_root_cpu), full node buffer, then b3sum, three rounds.
  const std::string cmd = "b3sum --no-names --num-threads 1 --keyed " + file + " < " + keyfile;
  for (int run = 0; run < 3; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    root = merkle_root_cpu(data.data(), bytes, key);
    tree_best = std::min(tree_best, seconds_since(t0));

    t0 = std::chrono::steady_clock::now();
    const bool nodes_agree = build_merkle_nodes_cpu(data.data(), bytes, key).back() == root;
    nodes_best = std::min(nodes_best, seconds_since(t0));
    if (!nodes_agree) std::printf("merkle_bench node buffer root differs\n");

    t0 = std::chrono::steady_clock::now();
    FILE* p = popen(cmd.c_str(), "r");
    char buf[256] = {};
    if (p) {
      if (!fgets(buf, sizeof buf, p)) buf[0] = 0;
      pclose(p);
    }
    b3_best = std::min(b3_best, seconds_since(t0));
    b3_hex = buf;
    while (!b3_hex.empty() && (b3_hex.back() == '\n' || b3_hex.back() == ' ')) b3_hex.pop_back();
  }
  std::remove(file.c_str());
  std::remove(keyfile.c_str());
  rmdir(dir);

  const double mb = static_cast<double>(bytes) / 1e6;
  const std::string root_hex = testing::to_hex(root);
  std::printf("merkle_bench bytes=%llu tree_mb_s=%.1f b3sum_mb_s=%.1f ratio=%.3f roots_equal=%s\n",
              static_cast<unsigned long long>(bytes), mb / tree_best, mb / b3_best,
              b3_best / tree_best, root_hex == b3_hex ? "true" : "false");
  // The full node buffer (what openings are cut from), for comparison.
  std::printf("merkle_bench node_buffer_mb_s=%.1f ratio=%.3f\n", mb / nodes_best, b3_best / nodes_best);
  std::printf("merkle_bench root=%s b3sum=%s\n", root_hex.c_str(), b3_hex.c_str());
  return root_hex == b3_hex ? 0 : 1;
}
