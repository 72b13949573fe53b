// CPU twin of the xp kernels (both images' entries): every 16 x 16 block's transcript with
// plain integer dot products, then the kernels' own hash, target test and hit list. Blocks
// are spread over a few host threads and their hits appended in block order. Every operand
// and output range goes through the stand-in's device bounds check first, as the GPU's
// memory system would.
#include <standin/standin.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "finders/xp/xp_block.h"
#include "finders/xp/xp_params.h"

namespace kovra {
namespace {

namespace sd = standin;

// The 16 folded transcript words of the block at (row, col).
void block_state(const int8_t* a, const int8_t* b, uint64_t row, uint64_t col, uint32_t state[kTranscriptWords]) {
  int32_t acc[kXpBlock][kXpBlock] = {};
  for (int w = 0; w < kTranscriptWords; ++w) state[w] = 0;
  for (int fold = 0; fold < kXpK / kXpRank; ++fold) {
    const int k0 = fold * kXpRank;
    for (int i = 0; i < kXpBlock; ++i) {
      const int8_t* ar = a + (row + i) * kXpK + k0;
      for (int j = 0; j < kXpBlock; ++j) {
        const int8_t* br = b + (col + j) * kXpK + k0;
        int32_t dot = 0;
        for (int t = 0; t < kXpRank; ++t) dot += int32_t(ar[t]) * int32_t(br[t]);
        acc[i][j] = int32_t(uint32_t(acc[i][j]) + uint32_t(dot));
      }
    }
    uint32_t v = 0;
    for (int i = 0; i < kXpBlock; ++i)
      for (int j = 0; j < kXpBlock; ++j) v ^= uint32_t(acc[i][j]);
    transcript_fold(state, uint32_t(fold + 1), v);
  }
}

void run(const sd::LaunchCtx& ctx, const XpJob& job) {
  if (job.m <= 0 || job.n <= 0 || job.m % kXpBlock || job.n % kXpBlock) return;
  const uint64_t m = uint64_t(job.m), n = uint64_t(job.n);
  const int8_t* a = sd::device_span(job.a, m * kXpK);
  const int8_t* b = sd::device_span(job.b, n * kXpK);
  const uint8_t* commit = sd::device_span(job.commit_a, 32);
  uint32_t* count = sd::device_span(job.count, 1);
  if (!a || !b || !commit || !count) return;
  uint32_t key[8];
  xp_load_key(commit, key);

  const uint64_t col_blocks = n / kXpBlock;
  const uint64_t blocks = m / kXpBlock * col_blocks;
  const unsigned workers = std::max(1u, std::min(4u, std::thread::hardware_concurrency() / 2));
  std::vector<std::vector<XpHit>> found(workers);
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w) {
    pool.emplace_back([&, w] {
      // Contiguous ranges, so that concatenating the workers' hits keeps block order.
      const uint64_t first = blocks * w / workers, last = blocks * (w + 1) / workers;
      for (uint64_t t = first; t < last; ++t) {
        const uint64_t row = t / col_blocks * kXpBlock, col = t % col_blocks * kXpBlock;
        uint32_t state[kTranscriptWords], hash[8];
        block_state(a, b, row, col, state);
        xp_state_hash(state, key, hash);
        if (!hash_meets_target(hash, job.target)) continue;
        XpHit h{uint32_t(row), uint32_t(col), {}};
        std::memcpy(h.hash, hash, sizeof hash);
        found[w].push_back(h);
      }
    });
  }
  for (auto& t : pool) t.join();
  for (const auto& list : found) {
    for (const XpHit& h : list) {
      const uint32_t slot = (*count)++;
      if (slot >= uint32_t(kXpMaxHits)) continue;
      XpHit* out = sd::device_span(job.hits + slot, 1);
      if (!out) return;
      *out = h;
    }
  }
}

void xp_sm120_twin(const sd::LaunchCtx& ctx, XpLaunchParams120 p) { run(ctx, xp_job(p)); }
void xp_sm89_twin(const sd::LaunchCtx& ctx, XpLaunchParams89 p) { run(ctx, xp_job(p)); }

KOVRA_STANDIN_TWIN(kXpEntry120, xp_sm120_twin);
KOVRA_STANDIN_TWIN(kXpEntry89, xp_sm89_twin);

// What the kernels touch, for the stand-in's hazard checker: both operands whole, the A
// commitment key, the hit list and its count (and the sm_89 entry's scratch).
sd::AccessList job_access(const XpJob& job) {
  const uint64_t m = job.m > 0 ? uint64_t(job.m) : 0, n = job.n > 0 ? uint64_t(job.n) : 0;
  return {sd::reads(job.a, m * kXpK), sd::reads(job.b, n * kXpK), sd::reads(job.commit_a, 32),
          sd::writes(job.hits, sizeof(XpHit) * kXpMaxHits), sd::writes(job.count, sizeof(uint32_t))};
}
sd::AccessList xp_sm120_access(const sd::LaunchCtx&, XpLaunchParams120 p) { return job_access(xp_job(p)); }
sd::AccessList xp_sm89_access(const sd::LaunchCtx&, XpLaunchParams89 p) {
  sd::AccessList out = job_access(xp_job(p));
  if (p.scratch != nullptr) out.push_back(sd::writes(p.scratch, sd::bytes_to_allocation_end(p.scratch)));
  return out;
}
const bool kAccessDeclared = (sd::declare_access(kXpEntry120, &xp_sm120_access),
                              sd::declare_access(kXpEntry89, &xp_sm89_access), true);

}  // namespace
}  // namespace kovra
