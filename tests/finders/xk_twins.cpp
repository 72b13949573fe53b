// Twins of the xk finder: the unit's kernels (vorex_xk::) and the image's stages, which the
// stand-in's driver finds by function name in either image's naming. The unit's kernels and
// the seed stage run their own bodies (xk_kernels.h) on the block emulator; the plane stage's
// twin runs its per-block functions (xk_stages.h), and the main stage's is the CPU transcript
// reference over every 16 x 16 block of the launch (both stages run their own code on the
// emulator in xk_kernels_emulated_test.cpp: a launch of the pipeline's size would take
// minutes there).
#include <standin/standin.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/emulated_launch.h"
#include "contract/mining_epilogue.h"
#include "emulator/thread_emulation.h"
#include "finders/xk/xk_kernels.h"
#include "finders/xk/xk_stages.h"
#include "finders/xk_test_support.h"
#include "pow/transcript.h"

namespace kovra {
namespace {

namespace standin = ::kovra::standin;
using xk::XkReformatSource;

// The cast on the first factor makes the whole product 64-bit, so a large grid times its block
// size cannot wrap at 32 bits.
uint64_t grid_threads(const standin::LaunchCtx& ctx) {
  return uint64_t(ctx.grid.x) * ctx.grid.y * ctx.grid.z * ctx.block.x * ctx.block.y * ctx.block.z;
}

// The row limit comes from a 64-bit symbol read by name at each call, so the twins below use the
// value that holds at their own launch. The A-side twins pass kWrM and the B-side twins kWrN.
int64_t plane_rows(const char* name) { return standin::symbol_as<int64_t>(name); }

// Every byte the grid writes, and every operand byte, factor row and index it reads, must lie
// in device memory (the stand-in records an illegal address otherwise).
void reformat(const standin::LaunchCtx& ctx, const XkReformatSource& s, int8_t* dst, int rows, int k,
              int64_t limit) {
  // The launch writes the smaller of what its threads can reach and what the shape holds, the rows
  // being capped by `limit`. A k of zero or less makes the second bound zero.
  const uint64_t written = std::min<uint64_t>(grid_threads(ctx) * xk::kReformatBytesPerThread,
                                              uint64_t(std::min<int64_t>(rows, limit)) * uint64_t(k > 0 ? k : 0));
  // Leaving here also protects the next step, which divides by k: with k at zero or below,
  // `written` is already zero.
  if (written == 0) return;
  // Rounds up, because a partly written row still reads its whole factor row. With k 4096 and 4097
  // bytes written, (4097 + 4095) / 4096 gives 2 rows.
  const uint64_t rows_read = (written + uint64_t(k) - 1) / uint64_t(k);
  // Null pointers select the kind of source: without `src` the operand bytes come from the seed,
  // and without `left` no noise is added, so neither the factor nor its indices are checked. The
  // index arrays hold one entry per column, hence k of them whatever the number of rows.
  if (!standin::device_span(dst, written) || (s.src && !standin::device_span(s.src, written)) ||
      (s.left && (!standin::device_span(s.left, rows_read * uint64_t(s.rank)) ||
                  !standin::device_span(s.idx1, uint64_t(k)) || !standin::device_span(s.idx2, uint64_t(k))))) {
    return;
  }
  // Six kernels share this body, so the launch takes its name from the context instead of a fixed
  // string.
  emulated_launch::run_launch(ctx, ctx.kernel.c_str(), {}, [&] {
    xk::xk_reformat<emu::EmulatedThreads>(s, dst, rows, k, limit);
  });
}

// Plain copy variant: the source has bytes but no factor, no indices and rank 0, which makes
// reformat skip the noise checks. The B twin differs only in its row limit.
void ka_twin(const standin::LaunchCtx& ctx, const int8_t* src, int8_t* dst, int rows, int k) {
  reformat(ctx, XkReformatSource{src, 0, nullptr, nullptr, nullptr, 0}, dst, rows, k, plane_rows("vorex_xk::kWrM"));
}
void kb_twin(const standin::LaunchCtx& ctx, const int8_t* src, int8_t* dst, int rows, int k) {
  reformat(ctx, XkReformatSource{src, 0, nullptr, nullptr, nullptr, 0}, dst, rows, k, plane_rows("vorex_xk::kWrN"));
}
// Source bytes plus noise: `src` and the factor are both set, so reformat checks the operand span
// as well as the factor and index spans.
void kaf_twin(const standin::LaunchCtx& ctx, const int8_t* src, const int8_t* noise, const int16_t* s1,
              const int16_t* s2, int8_t* dst, int rows, int k, int rank) {
  reformat(ctx, XkReformatSource{src, 0, noise, s1, s2, rank}, dst, rows, k, plane_rows("vorex_xk::kWrM"));
}
void kbf_twin(const standin::LaunchCtx& ctx, const int8_t* src, const int8_t* noise, const int16_t* s1,
              const int16_t* s2, int8_t* dst, int rows, int k, int rank) {
  reformat(ctx, XkReformatSource{src, 0, noise, s1, s2, rank}, dst, rows, k, plane_rows("vorex_xk::kWrN"));
}
// Here `src` is null and the seed takes its place, so the only spans read are the factor and its
// two index arrays.
void kag_twin(const standin::LaunchCtx& ctx, uint64_t seed, const int8_t* factor, const int16_t* s1,
              const int16_t* s2, int8_t* dst, int rows, int k, int rank) {
  reformat(ctx, XkReformatSource{nullptr, seed, factor, s1, s2, rank}, dst, rows, k, plane_rows("vorex_xk::kWrM"));
}
void kbg_twin(const standin::LaunchCtx& ctx, uint64_t seed, const int8_t* factor, const int16_t* s1,
              const int16_t* s2, int8_t* dst, int rows, int k, int rank) {
  reformat(ctx, XkReformatSource{nullptr, seed, factor, s1, s2, rank}, dst, rows, k, plane_rows("vorex_xk::kWrN"));
}
void ku_twin(const standin::LaunchCtx& ctx, const int8_t* plane, int8_t* out, const uint64_t* rows, int count,
             int row_bytes) {
  if (row_bytes <= 0 || count <= 0) return;
  // One thread stands for one output byte, so a grid smaller than count x row_bytes gathers only
  // the first part of the output.
  const uint64_t total = std::min<uint64_t>(grid_threads(ctx), uint64_t(count) * uint64_t(row_bytes));
  // The index table has to be checked before the loop below, which dereferences it on the host to
  // find each source row.
  if (!standin::device_span(out, total) || !standin::device_span(rows, uint64_t(count))) return;
  // Only rows that the written bytes reach are checked, the last one possibly in part. With
  // row_bytes 4096 and 5000 bytes in total, rows[0] and rows[1] are looked at.
  for (uint64_t r = 0; r < (total + uint64_t(row_bytes) - 1) / uint64_t(row_bytes); ++r) {
    if (!standin::device_span(plane + rows[r] * uint64_t(row_bytes), uint64_t(row_bytes))) return;
  }
  emulated_launch::run_launch(ctx, "vorex_xk::xk_ku", {}, [&] {
    xk::xk_gather_rows<emu::EmulatedThreads>(plane, out, rows, count, row_bytes);
  });
}
void kf_twin(const standin::LaunchCtx& ctx, int8_t* dst, int64_t count, uint64_t seed) {
  // A negative count is clamped to zero before the unsigned conversion, which would otherwise turn
  // it into a huge length.
  const uint64_t total = std::min<uint64_t>(grid_threads(ctx), uint64_t(count > 0 ? count : 0));
  if (!standin::device_span(dst, total)) return;
  emulated_launch::run_launch(ctx, "vorex_xk::xk_kf", {}, [&] {
    xk::xk_fill_bytes<emu::EmulatedThreads>(dst, count, seed);
  });
}

KOVRA_STANDIN_TWIN("vorex_xk::xk_ka", ka_twin);
KOVRA_STANDIN_TWIN("vorex_xk::xk_kb", kb_twin);
KOVRA_STANDIN_TWIN("vorex_xk::xk_kaf", kaf_twin);
KOVRA_STANDIN_TWIN("vorex_xk::xk_kbf", kbf_twin);
KOVRA_STANDIN_TWIN("vorex_xk::xk_kag", kag_twin);
KOVRA_STANDIN_TWIN("vorex_xk::xk_kbg", kbg_twin);
KOVRA_STANDIN_TWIN("vorex_xk::xk_ku", ku_twin);
KOVRA_STANDIN_TWIN("vorex_xk::xk_kf", kf_twin);

// ---- the image's stages --------------------------------------------------------------------

std::mutex& seed_log_mutex() {
  // A function-local static is built on first use, so the mutex exists however early a launch asks
  // for it.
  static std::mutex m;
  return m;
}

}  // namespace

namespace xk_test {
// Defined outside the unnamed namespace so that tests can link to it. Callers get the vector
// itself without the lock that seed_twin takes to append, so read or clear it only when no seed
// launch can be running.
std::vector<SeedLaunch>& seed_launch_log() {
  static std::vector<SeedLaunch> log;
  return log;
}
}  // namespace xk_test

namespace {

void seed_twin(const standin::LaunchCtx& ctx, uint8_t* scratch, const uint8_t* tail_seed, const uint8_t* prefix,
               uint64_t mode, uint64_t lanes, uint64_t nonce_base, const uint8_t* b_seeds, uint8_t* a_seeds,
               uint8_t* tails) {
  {
    // The launch is logged before the span checks, so one with a bad address still appears in the
    // log. The inner scope drops the lock before the slow emulated run starts.
    std::lock_guard<std::mutex> lock(seed_log_mutex());
    xk_test::seed_launch_log().push_back({nonce_base, lanes, a_seeds});
  }
  // `scratch` and `prefix` each hold one hasher image per lane; the seeds are 32 bytes per lane,
  // while the tail seed is a single 32 bytes shared by all lanes.
  const uint64_t images = lanes * xk::kHasherImageBytes;
  if (!standin::device_span(scratch, images) || !standin::device_span(prefix, images) ||
      !standin::device_span(tail_seed, 32) || !standin::device_span(b_seeds, 32 * lanes) ||
      !standin::device_span(a_seeds, 32 * lanes) || !standin::device_span(tails, xk::kTailBytes * lanes)) {
    return;
  }
  emulated_launch::run_launch(ctx, "xk seed stage", {}, [&] {
    xk::xk_seed_stage<emu::EmulatedThreads>(scratch, tail_seed, prefix, lanes, nonce_base, b_seeds, a_seeds, tails);
  });
}

// Called for one block at a time: the block's y picks the lane and its x picks a tile of
// kPlaneTileRows rows. Each block derives the noise it needs from the lane's seed, so blocks share
// no intermediate data and their order does not matter.
void plane_twin(const standin::BlockCtx& b, const uint8_t* a_seeds, const uint8_t* tails, uint64_t tail_len,
                int lanes, int rows, const int32_t* row_table, uint64_t plane_rows, int8_t* planes,
                uint64_t lane_stride) {
  const int lane = int(b.block_idx.y);
  const int64_t r0 = int64_t(b.block_idx.x) * xk::kPlaneTileRows;
  // Blocks beyond the last lane or row have nothing to write and leave quietly. A tail length
  // other than kTailBytes, or more rows than the plane holds, also makes the block write nothing.
  if (lane >= lanes || r0 >= rows || tail_len != uint64_t(xk::kTailBytes) || uint64_t(rows) > plane_rows) return;
  std::vector<uint8_t> plus(xk::kPlaneRowBytes), minus(xk::kPlaneRowBytes);
  std::vector<int8_t> left(size_t(xk::kPlaneTileRows) * xk::kNoiseRank);
  if (!standin::device_span(a_seeds + 32 * lane, 32) || !standin::device_span(tails + xk::kTailBytes * lane, 16)) {
    return;
  }
  uint32_t seed[8];
  vorex::noise::seed_words_from_bytes(a_seeds + 32 * lane, seed);
  const uint8_t* tail = tails + xk::kTailBytes * lane;
  for (uint32_t q = 0; q < xk::kPlaneColumnSteps; ++q) xk::xk_right_columns(seed, q, plus.data(), minus.data());
  // Each left step yields 32 factor bytes, so the tile's first step is its byte offset in the
  // factor divided by 32. At rank 256 and r0 = 64 that is 64 x 256 / 32 = 512.
  const uint64_t step0 = uint64_t(r0) * xk::kNoiseRank / 32;
  for (uint32_t s = 0; s < xk::kPlaneLeftSteps; ++s) xk::xk_left_step(seed, step0 + s, left.data() + 32 * s);
  // The last tile may be short; clipping keeps both the span check and the writes inside the
  // lane's rows.
  const int64_t block_rows = std::min<int64_t>(rows - r0, xk::kPlaneTileRows);
  int8_t* plane = planes + lane * lane_stride;
  if (!standin::device_span(plane + r0 * xk::kPlaneRowBytes, size_t(block_rows) * xk::kPlaneRowBytes)) return;
  for (int64_t rr = 0; rr < block_rows; ++rr) {
    // Works in 16-byte pieces. The absolute row and column go along with the tile-relative left
    // row because the lane's tail belongs at one fixed place in the plane, not in every tile.
    for (int c0 = 0; c0 < xk::kPlaneRowBytes; c0 += 16) {
      xk::xk_plane_bytes(tail, rows, r0 + rr, c0, left.data() + rr * xk::kNoiseRank, plus.data(), minus.data(),
                         plane + (r0 + rr) * xk::kPlaneRowBytes + c0);
    }
  }
}

// The block's x and y pick a tile of rows and columns, and z picks the lane. Each 16 x 16 block in
// the tile is hashed by the CPU reference, so the hits do not depend on the stage's own
// arithmetic.
void main_twin(const standin::BlockCtx& b, const int8_t* planes, const int8_t* B, const int32_t* row_table,
               uint64_t row_groups, const int32_t* col_table, uint64_t col_groups, const uint8_t* seeds,
               uint64_t seed_count, const uint32_t* target, uint32_t* count, uint32_t* lanes, uint32_t* codes) {
  const uint32_t lane = b.block_idx.z;
  if (lane >= seed_count) return;
  const uint64_t rows = row_groups * xk::kBlockSide, cols = col_groups * xk::kBlockSide;
  const uint64_t r0 = uint64_t(b.block_idx.x) * xk::kMainTileRows, c0 = uint64_t(b.block_idx.y) * xk::kMainTileCols;
  // Lanes are read as packed back to back, rows x kPlaneRowBytes apart; there is no stride
  // argument here as there is in plane_twin.
  const int8_t* plane = planes + uint64_t(lane) * rows * xk::kPlaneRowBytes;
  // Clipped ends for tiles at the edge of the shape, so the span checks ask only for rows and
  // columns that exist.
  const uint64_t r_end = std::min<uint64_t>(r0 + xk::kMainTileRows, rows), c_end = std::min<uint64_t>(c0 + xk::kMainTileCols, cols);
  if (r0 >= r_end || c0 >= c_end) return;
  if (!standin::device_span(plane + r0 * xk::kPlaneRowBytes, (r_end - r0) * xk::kPlaneRowBytes) ||
      !standin::device_span(B + c0 * xk::kPlaneRowBytes, (c_end - c0) * xk::kPlaneRowBytes) ||
      !standin::device_span(seeds + 32 * uint64_t(lane), 32) || !standin::device_span(target, 8) ||
      !standin::device_span(count, 1) || !standin::device_span(lanes, xk::kCandidateCapacity) ||
      !standin::device_span(codes, xk::kCandidateCapacity)) {
    return;
  }
  // The lane's own seed is the transcript key, so equal operand bytes in two lanes with different
  // seeds are hashed under different keys.
  const uint8_t* key = seeds + 32 * uint64_t(lane);
  for (uint64_t r = r0; r < r0 + xk::kMainTileRows && r + xk::kBlockSide <= rows; r += xk::kBlockSide) {
    for (uint64_t c = c0; c < c0 + xk::kMainTileCols && c + xk::kBlockSide <= cols; c += xk::kBlockSide) {
      uint32_t state[kTranscriptWords], h[8];
      xk_test::block_transcript(plane, B, r, c, key, state, h);
      if (!epilogue::hash_meets_target(h, target)) continue;
      // The post-increment hands the old count over as this hit's index and counts every hit. The
      // block code needs col_groups to turn the row and column into one number.
      xk::xk_store_candidate((*count)++, lanes, codes, lane, xk::xk_block_code(int64_t(r), int64_t(c), col_groups));
    }
  }
}

// Each stage is registered under both name prefixes, with suffix 0 for seeds, 1 for planes and 3
// for the main stage. The seed twin takes a whole launch, the other two are called per block. The
// return value exists only so that a static initializer can call this.
bool register_stage_twins() {
  for (const char* prefix : {"blockproc", "procstage"}) {
    const std::string p = prefix;
    standin::register_twin(p + "0", &seed_twin);
    standin::register_block_twin(p + "1", &plane_twin);
    standin::register_block_twin(p + "3", &main_twin);
  }
  return true;
}
// Initializing this constant registers the twins during static initialization, before any test
// body runs.
const bool kStageTwins = register_stage_twins();

}  // namespace

namespace xk_test {
void restore_xk_stage_twins() { register_stage_twins(); }
}  // namespace xk_test
}  // namespace kovra
