// A target that only one transcript of the tile meets (its smallest hash): the Hopper GEMM's
// twin on a 9.0 fake device reports exactly that transcript, and the replay check of the
// tile's dump finds it in its "imma" layout.
#include <gtest/gtest.h>
#include <standin/standin.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/diagnostics.h"
#include "backends/hopper_mining_kernel.h"
#include "backends/hopper_test_support.h"
#include "common/standin_coverage.h"
#include "frame/capture.h"
#include "frame/config.h"

namespace kovra {
namespace {

using namespace hopper_testing;

TEST(HopperReplay, TheReplayCheckFindsADumpedHopperHitInItsImmaLayout) {
  sd::reset();
  KOVRA_SKIP_WITHOUT_IMAGE(h100(), coverage::unit::kHopper);
  sd::set_devices({h100()});
  // The smallest hash of the tile as the target: only its transcript meets it.
  Launch l(128, 256, 512, 128, zero_target());
  int t = -1;
  const Reference best = smallest_hash(l, 0, 0, &t);
  l.target.upload(words_of(best.hash));
  ASSERT_EQ(l.mine(), 0);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(l.header->found, 1u);
  ASSERT_EQ(l.header->subtile_hint, t);
  EXPECT_TRUE(std::equal(best.state, best.state + kTranscriptWords, l.header->transcript_state));

  char dir_template[] = "/tmp/kovra-hopper-replay-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  auto write = [&](const char* name, const void* data, size_t n) {
    std::ofstream(dir + "/" + name, std::ios::binary).write(static_cast<const char*>(data), std::streamsize(n));
  };
  write("A_0", l.a_host.data(), l.a_host.size());
  write("Btile_0", l.b_host.data(), l.b_host.size());
  write("key_0", kKey.data(), 32);
  write("target_0", l.header->kernel_hash, 32);
  std::ofstream(dir + "/meta_0") << "m 128\nn 256\nk 512\ntile_row 0\ntile_col 0\n";
  Config cfg;
  cfg.gemm_replay_check = dir;
  cfg.rank = 128;
  int rc = -1;
  const testing::Captured cap = testing::capture_output([&] { rc = run_gemm_replay_check(cfg); });
  EXPECT_EQ(rc, 0) << cap.err;
  // The replay enumerates row group, column pair and row offset; the header's own rows and
  // first column are the transcript's.
  char expected[160];
  std::snprintf(expected, sizeof expected, "MATCH imma row_group=%d col_group=%d row_offset=%d rows=%d,%d col0=%d",
                t / 128, t % 4, 8 * ((t / 32) % 4) + (t % 32) / 4, int(l.header->rows[0]),
                int(l.header->rows[0]) + 8, int(l.header->cols[0]));
  EXPECT_NE(cap.err.find(expected), std::string::npos) << cap.err;
  for (const char* f : {"A_0", "Btile_0", "key_0", "target_0", "meta_0"}) std::remove((dir + "/" + f).c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace kovra
