// The shared mining epilogue and the plain integer kernels' own bodies (CMP 170HX dp2a and
// scalar, Volta dp4a), run on the block emulator with the dot-product instructions emulated
// from the PTX ISA, checked against the CPU transcript reference.
#include "contract/mining_epilogue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "backends/cmp170hx_int_mining.h"
#include "backends/opening_indices.h"
#include "emulator/block_emulator.h"
#include "emulator/int_emulation.h"
#include "pow/transcript.h"

extern "C" {
#include "blake3.h"
}

namespace kovra {
namespace {

using cmp170hx_int::Dp2aDot;
using cmp170hx_int::Dp4aDot;
using cmp170hx_int::MineArgs;
using cmp170hx_int::ScalarDot;
using P = emu::EmulatedInt;

// Runs f<Dot>() for each multiply-add variant.
template <class F>
void for_each_dot(F f) {
  f(Dp2aDot{});
  f(ScalarDot{});
  f(Dp4aDot{});
}

// `body` as every thread of the grid, thread after thread (the integer kernels' threads
// never meet); the emulator's report must be clean.
void run_threads(emu::Dim3 grid, int threads, const std::function<void()>& body) {
  emu::Launch launch;
  launch.grid = grid;
  launch.threads = threads;
  launch.threads_meet = false;
  const emu::Report report = emu::run_grid(launch, body);
  EXPECT_TRUE(report.clean()) << report.text();
}

TEST(CandidateGeometry, EveryTileCellBelongsToExactlyOneCandidate) {
  for (const auto& shape : {std::pair<int, int>{128, 128}, {128, 256}, {256, 256}, {64, 64}}) {
    const int tr = shape.first, tc = shape.second;
    const int n_cand = epilogue::candidates_per_tile(tr, tc);
    EXPECT_EQ(n_cand, (tc / 64) * (tr / 64) * 32);
    std::vector<int> owner(tr * tc, -1);
    for (int n = 0; n < n_cand; ++n) {
      for (int s = 0; s < epilogue::kCandidateCells; ++s) {
        const int r = epilogue::candidate_cell_row(n, s, tr);
        const int c = epilogue::candidate_cell_col(n, s, tr);
        ASSERT_LT(r, tr);
        ASSERT_LT(c, tc);
        ASSERT_EQ(owner[r * tc + c], -1) << "cell " << r << "," << c << " owned twice";
        owner[r * tc + c] = n;
        EXPECT_EQ(epilogue::candidate_of_cell(r, c, tr), n);
        EXPECT_EQ(epilogue::slot_of_cell(r, c), s);
      }
    }
    for (int v : owner) ASSERT_NE(v, -1);
  }
  EXPECT_EQ(epilogue::candidates_per_tile(128, 128), 128);
  EXPECT_EQ(epilogue::candidates_per_tile(128, 256), 256);
  // Numbering: 32 consecutive candidates share a 64-row group and a column group; the row
  // groups of the first column group come first.
  EXPECT_EQ(epilogue::candidate_row0(0, 128), 0);
  EXPECT_EQ(epilogue::candidate_row0(31, 128), 31);
  EXPECT_EQ(epilogue::candidate_row0(32, 128), 64);
  EXPECT_EQ(epilogue::candidate_col0(32, 128), 0);
  EXPECT_EQ(epilogue::candidate_row0(64, 128), 0);
  EXPECT_EQ(epilogue::candidate_col0(64, 128), 64);
  EXPECT_EQ(epilogue::candidate_cell_row(5, 64, 128), 37);  // second row of candidate 5
}

TEST(TranscriptHash, IsTheStandardKeyedHashOfTheStateBytes) {
  uint32_t state[16];
  for (int i = 0; i < 16; ++i) state[i] = 0x01020304u * static_cast<uint32_t>(i + 1) ^ 0xdeadbeefu;
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(200 - 3 * i);
  uint32_t key_words[8];
  for (int i = 0; i < 8; ++i) key_words[i] = blake3_core::load_le32(key + 4 * i);

  uint32_t ours[8];
  epilogue::transcript_hash(state, key_words, ours);

  uint8_t bytes[64];
  for (int i = 0; i < 16; ++i) blake3_core::store_le32(bytes + 4 * i, state[i]);
  blake3_hasher h;
  blake3_hasher_init_keyed(&h, key);
  blake3_hasher_update(&h, bytes, sizeof(bytes));
  uint8_t expected[32];
  blake3_hasher_finalize(&h, expected, sizeof(expected));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ours[i], blake3_core::load_le32(expected + 4 * i)) << i;
}

TEST(TranscriptHash, TargetComparisonFromTheTopWord) {
  uint32_t t[8] = {5, 0, 0, 0, 0, 0, 0, 7};
  uint32_t h[8] = {5, 0, 0, 0, 0, 0, 0, 7};
  EXPECT_TRUE(epilogue::hash_meets_target(h, t));  // equal meets
  h[0] = 6;
  EXPECT_FALSE(epilogue::hash_meets_target(h, t));  // one above
  h[7] = 6;
  h[0] = 0xffffffffu;
  for (int i = 1; i < 7; ++i) h[i] = 0xffffffffu;
  EXPECT_TRUE(epilogue::hash_meets_target(h, t));  // lower top word decides
  const uint32_t zero[8] = {};
  EXPECT_TRUE(epilogue::hash_meets_target(zero, zero));
  EXPECT_FALSE(epilogue::hash_meets_target(h, zero));
}

// A small mining problem with its host-side buffers.
struct Problem {
  int M, N, K, rank;
  std::vector<int8_t> A, B;
  uint32_t key[8];
  Digest32 key_bytes{};

  Problem(int m, int n, int k, int r, uint32_t seed) : M(m), N(n), K(k), rank(r) {
    std::mt19937 rng(seed);
    A.resize(static_cast<size_t>(M) * K);
    B.resize(static_cast<size_t>(N) * K);
    for (auto& v : A) v = static_cast<int8_t>(rng());
    for (auto& v : B) v = static_cast<int8_t>(rng());
    for (int i = 0; i < 32; ++i) key_bytes[i] = static_cast<uint8_t>(rng());
    for (int i = 0; i < 8; ++i) key[i] = blake3_core::load_le32(key_bytes.data() + 4 * i);
  }

  // CPU reference over the opened rows and columns of a header.
  Digest32 reference(const HostSignalHeader& h, uint32_t* state_out) const {
    const RowColIndices idx = jackpot_opening_indices(h);
    std::vector<uint8_t> a_rows, b_cols;
    for (uint64_t r : idx.rows) a_rows.insert(a_rows.end(), A.begin() + r * K, A.begin() + (r + 1) * K);
    for (uint64_t c : idx.cols) b_cols.insert(b_cols.end(), B.begin() + c * K, B.begin() + (c + 1) * K);
    return tile_transcript_hash(a_rows.data(), b_cols.data(), idx, key_bytes, K, rank, state_out);
  }
};

struct Outputs {
  HostSignalHeader header;
  HostSignalSync sync;
  Outputs() {
    std::memset(&header, 0, sizeof(header));
    std::memset(&sync, 0, sizeof(sync));
  }
};

const uint32_t kAllOnes[8] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
const uint32_t kZero[8] = {};

template <class Dot>
void run_grid(const Problem& p, Outputs& out, const uint32_t* target,
              VorexHeadlessJackpotDumpEntry* entries = nullptr, int32_t* values = nullptr,
              uint32_t* counts = nullptr, int steps = 0) {
  const MineArgs a{p.A.data(), p.B.data(), p.M,    p.N,    p.K,    p.rank, &out.header,
                   &out.sync,  target,     p.key,  entries, values, counts, steps};
  run_threads(emu::Dim3{unsigned(p.M / 128), unsigned(p.N / 128), 1}, 128,
              [&] { cmp170hx_int::mine<Dot, P>(a); });
}

void expect_valid_hit(const Problem& p, const HostSignalHeader& h) {
  ASSERT_EQ(h.found, 1u);
  EXPECT_EQ(h.tile_rows, 128);
  EXPECT_EQ(h.tile_cols, 128);
  EXPECT_EQ(h.count, 128);
  ASSERT_GE(h.subtile_hint, 0);
  ASSERT_LT(h.subtile_hint, 128);
  for (int s = 0; s < 128; ++s) {
    EXPECT_EQ(epilogue::candidate_of_cell(h.rows[s], h.cols[s], 128), h.subtile_hint);
  }
  for (int s = 128; s < 256; ++s) {
    EXPECT_EQ(h.rows[s], 0);
    EXPECT_EQ(h.cols[s], 0);
  }
  // The opening is the candidate's two rows and 64 columns, in global indices.
  const RowColIndices open = jackpot_opening_indices(h);
  const uint64_t row0 = uint64_t(h.tile_row) * 128 + epilogue::candidate_row0(h.subtile_hint, 128);
  const uint64_t col0 = uint64_t(h.tile_col) * 128 + epilogue::candidate_col0(h.subtile_hint, 128);
  EXPECT_EQ(open.rows, (std::vector<uint64_t>{row0, row0 + 32}));
  ASSERT_EQ(open.cols.size(), 64u);
  for (int c = 0; c < 64; ++c) EXPECT_EQ(open.cols[c], col0 + c);
  uint32_t state[16];
  const Digest32 ref = p.reference(h, state);
  EXPECT_EQ(std::memcmp(ref.data(), h.kernel_hash, 32), 0);
  EXPECT_EQ(std::memcmp(state, h.transcript_state, 64), 0);
}

TEST(IntMiningThread, AllOnesTargetReportsAHitThatTheCpuReferenceConfirms) {
  const Problem p(256, 384, 256, 64, 7);
  for_each_dot([&](auto dot) {
    Outputs out;
    run_grid<decltype(dot)>(p, out, kAllOnes);
    expect_valid_hit(p, out.header);
    EXPECT_EQ(out.sync.done, 1u);
    EXPECT_EQ(out.sync.lock, 0u);  // released
  });
}

TEST(IntMiningThread, ZeroTargetReportsNothing) {
  const Problem p(128, 128, 128, 64, 8);
  Outputs out;
  run_grid<Dp2aDot>(p, out, kZero);
  EXPECT_EQ(out.header.found, 0u);
  EXPECT_EQ(out.sync.done, 0u);
  const HostSignalHeader zero{};
  EXPECT_EQ(std::memcmp(&out.header, &zero, sizeof(zero)), 0);
}

TEST(IntMiningThread, EveryCandidateMatchesTheReferenceInEveryVariant) {
  // Each candidate of every tile reports into a fresh header, so all of them are checked;
  // bytes of -128 exercise the sign handling of every multiply-add.
  Problem p(128, 256, 192, 64, 9);
  for (int i = 0; i < 64; ++i) p.A[static_cast<size_t>(i) * 37 % p.A.size()] = -128;
  for (int i = 0; i < 64; ++i) p.B[static_cast<size_t>(i) * 53 % p.B.size()] = -128;
  // Each candidate alone: thread t of block (0, y) with a header of its own.
  auto candidate = [&](auto dot, uint32_t y, int t, Outputs& out) {
    const MineArgs a{p.A.data(), p.B.data(), p.M, p.N, p.K, p.rank, &out.header, &out.sync,
                     kAllOnes, p.key, nullptr, nullptr, nullptr, 0};
    emu::Block block(128, 0, 0, emu::Dim3{0, y, 1}, emu::Dim3{1, 2, 1});
    const emu::Report& r = block.run_each_thread([&] {
      if (int(P::thread_index()) == t) cmp170hx_int::mine<decltype(dot), P>(a);
    });
    EXPECT_TRUE(r.clean()) << r.text();
  };
  for (uint32_t y = 0; y < 2; ++y) {
    for (int t = 0; t < 128; ++t) {
      Outputs dp2a, scalar, dp4a;
      candidate(Dp2aDot{}, y, t, dp2a);
      candidate(ScalarDot{}, y, t, scalar);
      candidate(Dp4aDot{}, y, t, dp4a);
      ASSERT_EQ(dp2a.header.subtile_hint, t);
      ASSERT_EQ(dp2a.header.tile_col, y);
      ASSERT_EQ(std::memcmp(&dp2a.header, &scalar.header, sizeof(HostSignalHeader)), 0) << t;
      ASSERT_EQ(std::memcmp(&dp2a.header, &dp4a.header, sizeof(HostSignalHeader)), 0) << t;
      expect_valid_hit(p, dp2a.header);
    }
  }
}

// The instructions as the emulator executes them, by the PTX ISA's definitions: which half
// of the 16-bit pair operand meets which byte of the other (dp2a.lo: bytes 0 and 1, .hi:
// bytes 2 and 3), signed, accumulated with wrap-around.
TEST(IntInstructions, Dp2aAndDp4aFollowTheIsa) {
  struct Case {
    uint32_t a, b, c;
    uint32_t lo, hi, dp4a;
  };
  // a: halves (h1, h0) = (-2, 3); bytes (b3, b2, b1, b0) of b = (5, -4, 7, 6):
  //   lo = c + 3 * 6 + (-2) * 7, hi = c + 3 * (-4) + (-2) * 5;
  //   dp4a with a's bytes (b3..b0) = (0xff, 0xfe, 0x00, 0x03) = (-1, -2, 0, 3):
  //   c + 3 * 6 + 0 * 7 + (-2) * (-4) + (-1) * 5.
  // Then the extremes: -32768 * -128 twice (dp4a: a's bytes (-128, 0, -128, 0)), and sums
  // that wrap past 2^31 (dp4a: a's bytes (127, -1, 127, -1)).
  const Case cases[] = {
      {0xfffe0003u, 0x05fc0706u, 10, 14, uint32_t(-12), 31},
      {0x80008000u, 0x80808080u, 0, 0x00800000u, 0x00800000u, 2u * 16384u},
      {0x7fff7fffu, 0x7f7f7f7fu, 0x7fffffffu, 0x7fffffffu + 2u * 32767u * 127u, 0x7fffffffu + 2u * 32767u * 127u,
       0x7fffffffu + 2u * 127u * 127u - 2u * 127u},
  };
  run_threads(emu::Dim3{}, 1, [&] {
    for (const Case& c : cases) {
      EXPECT_EQ(P::dp2a_lo(c.a, c.b, c.c), c.lo) << std::hex << c.a;
      EXPECT_EQ(P::dp2a_hi(c.a, c.b, c.c), c.hi) << std::hex << c.a;
      EXPECT_EQ(P::dp4a(c.a, c.b, c.c), c.dp4a) << std::hex << c.a;
    }
  });
}

// A dp2a multiply-add whose widened halves of A meet the wrong half of B (A's bytes 0 and 1
// with B's bytes 2 and 3): the kernels' own code, run with the emulated instructions, gives
// products that differ from the reference.
struct SwappedDp2aDot : Dp2aDot {
  template <class Q>
  static uint32_t mac(APrep a, uint32_t b, uint32_t c) {
    return Q::dp2a_hi(a.lo, b, Q::dp2a_lo(a.hi, b, c));
  }
};

TEST(IntMiningThread, Dp2aHalvesPairedWithTheWrongBytesAreCaught) {
  const int tm = 16, tn = 16, K = 64;
  const Problem p(128, 128, K, 64, 13);
  std::vector<int32_t> C(tm * tn), counts(tm * tn, 0);
  run_threads(emu::Dim3{}, 256, [&] {
    cmp170hx_int::debug_gemm_tile<SwappedDp2aDot, P>(p.A.data(), p.B.data(), C.data(), counts.data(), tm, tn, K);
  });
  int wrong = 0;
  for (int r = 0; r < tm; ++r) {
    for (int c = 0; c < tn; ++c) {
      int32_t d = 0;
      for (int k = 0; k < K; ++k) d += p.A[r * K + k] * p.B[c * K + k];
      wrong += C[r * tn + c] != d;
    }
  }
  EXPECT_GT(wrong, tm * tn / 2);
  Outputs out;
  run_grid<SwappedDp2aDot>(p, out, kAllOnes);
  ASSERT_EQ(out.header.found, 1u);
  uint32_t state[16];
  const Digest32 ref = p.reference(out.header, state);
  EXPECT_NE(std::memcmp(ref.data(), out.header.kernel_hash, 32), 0) << "the wrong pairing hashed as the reference";
}

TEST(IntMiningThread, BlocksEndOnceAHitIsReported) {
  const Problem p(128, 128, 128, 128, 10);
  Outputs out;
  out.sync.done = 1;  // another block has reported
  run_grid<ScalarDot>(p, out, kAllOnes);
  EXPECT_EQ(out.header.found, 0u);
}

TEST(ReportProtocol, OnlyTheFirstReportWritesTheHeader) {
  Outputs out;
  uint32_t state[16] = {1, 2, 3};
  uint32_t hash[8] = {9, 8, 7};
  const epilogue::HitReport first{3, 4, 128, 256, 77, state, hash};
  EXPECT_TRUE(epilogue::report_hit(&out.header, &out.sync, first));
  uint32_t other_state[16] = {5};
  const epilogue::HitReport second{5, 6, 128, 256, 12, other_state, hash};
  EXPECT_FALSE(epilogue::report_hit(&out.header, &out.sync, second));
  EXPECT_EQ(out.header.found, 1u);
  EXPECT_EQ(out.header.tile_row, 3u);
  EXPECT_EQ(out.header.tile_col, 4u);
  EXPECT_EQ(out.header.subtile_hint, 77);
  EXPECT_EQ(out.header.tile_cols, 256);
  EXPECT_EQ(out.header.transcript_state[2], 3u);
  EXPECT_EQ(out.header.kernel_hash[0], 9);
  EXPECT_EQ(out.header.kernel_hash[4], 8);
  EXPECT_EQ(out.sync.lock, 0u);
  EXPECT_EQ(out.sync.done, 1u);
}

// Host threads standing for blocks that hit at once: in every round exactly one report
// wins, and the header holds that report whole (its tile, candidate, cells and state), never
// a mixture or a later report written over it.
TEST(ReportProtocol, BlocksReportingAtOnceLeaveOneWholeReport) {
  constexpr int kBlocks = 8;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    Outputs out;
    std::atomic<int> ready{0};
    std::vector<int> wrote(kBlocks, 0);
    std::vector<std::thread> blocks;
    for (int b = 0; b < kBlocks; ++b) {
      blocks.emplace_back([&, b] {
        uint32_t state[16], hash[8];
        for (int i = 0; i < 16; ++i) state[i] = uint32_t(b * 100 + i);
        for (int i = 0; i < 8; ++i) hash[i] = uint32_t(b);
        const epilogue::HitReport hit{uint32_t(b), uint32_t(b + 1), 128, 128, b * 3, state, hash};
        ready.fetch_add(1);
        while (ready.load() < kBlocks) {
        }
        wrote[b] = epilogue::report_hit(&out.header, &out.sync, hit) ? 1 : 0;
      });
    }
    for (auto& t : blocks) t.join();
    int winners = 0, winner = -1;
    for (int b = 0; b < kBlocks; ++b) {
      winners += wrote[b];
      if (wrote[b]) winner = b;
    }
    ASSERT_EQ(winners, 1);
    EXPECT_EQ(out.header.found, 1u);
    EXPECT_EQ(out.sync.done, 1u);
    EXPECT_EQ(out.sync.lock, 0u);
    EXPECT_EQ(out.header.tile_row, uint32_t(winner));
    EXPECT_EQ(out.header.tile_col, uint32_t(winner + 1));
    EXPECT_EQ(out.header.subtile_hint, winner * 3);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out.header.transcript_state[i], uint32_t(winner * 100 + i));
    for (int s = 0; s < epilogue::kCandidateCells; ++s) {
      EXPECT_EQ(out.header.rows[s], epilogue::candidate_cell_row(winner * 3, s, 128));
      EXPECT_EQ(out.header.cols[s], epilogue::candidate_cell_col(winner * 3, s, 128));
    }
    EXPECT_EQ(out.header.kernel_hash[0], winner);
  }
}

// 3 x 2 tiles (tile counts that differ, more than one of each) and 17 rank steps (the
// transcript word index past its wrap at 16).
TEST(JackpotDump, EntriesAndValuesFollowTheCandidateAndStepNumbering) {
  const Problem p(384, 256, 17 * 64, 64, 11);
  const int steps = p.K / p.rank;
  const int tiles = (p.M / 128) * (p.N / 128);
  const size_t n_entries = static_cast<size_t>(tiles) * 128 * steps;
  std::vector<VorexHeadlessJackpotDumpEntry> entries(n_entries);
  std::vector<int32_t> values(n_entries * 128, 0);
  std::vector<uint32_t> counts(n_entries * 128, 0);
  Outputs out;
  run_grid<Dp2aDot>(p, out, kZero, entries.data(), values.data(), counts.data(), steps);
  for (uint32_t c : counts) ASSERT_EQ(c, 1u);

  // Candidate 37 of tile (1, 1): replay its steps on the CPU.
  const int t = 37;
  const uint32_t tx = 1, ty = 1;
  const int row0 = 128 * tx + epilogue::candidate_row0(t, 128);
  const int col0 = 128 * ty + epilogue::candidate_col0(t, 128);
  std::vector<uint32_t> acc(128, 0);
  uint32_t state[16] = {};
  for (int s = 0; s < steps; ++s) {
    for (int k = s * p.rank; k < (s + 1) * p.rank; ++k) {
      for (int slot = 0; slot < 128; ++slot) {
        const int r = row0 + (slot / 64) * 32, c = col0 + slot % 64;
        acc[slot] += static_cast<uint32_t>(p.A[r * p.K + k] * p.B[c * p.K + k]);
      }
    }
    uint32_t x = 0;
    for (uint32_t v : acc) x ^= v;
    const uint32_t word = epilogue::fold_step(state, s, x);
    const uint64_t e = steps * (128ull * ((p.M / 128) * ty + tx) + t) + s;
    ASSERT_EQ(e, epilogue::jackpot_entry_index(steps, 128, p.M / 128, tx, ty, t, s));
    const VorexHeadlessJackpotDumpEntry& got = entries[e];
    EXPECT_EQ(got.block_x, tx);
    EXPECT_EQ(got.block_y, ty);
    EXPECT_EQ(got.transcript_idx, static_cast<uint32_t>(s % 16));
    EXPECT_EQ(got.ll, static_cast<uint32_t>((s + 1) * p.rank));
    EXPECT_EQ(got.k_tile, static_cast<uint32_t>((s + 1) * p.rank / 64 - 1));
    EXPECT_EQ(got.xored_tile, x);
    EXPECT_EQ(got.transcript_word, word);
    for (int slot = 0; slot < 128; ++slot) {
      ASSERT_EQ(static_cast<uint32_t>(values[e * 128 + slot]), acc[slot]) << s << "/" << slot;
    }
  }
}

TEST(JackpotDump, StepsBeyondTheGivenCountAreNotWritten) {
  const Problem p(128, 128, 256, 64, 12);  // 4 rank steps, dump sized for 2
  const int steps = 2;
  std::vector<VorexHeadlessJackpotDumpEntry> entries(128 * steps + 1);
  std::vector<int32_t> values(entries.size() * 128, 0);
  std::vector<uint32_t> counts(entries.size() * 128, 0);
  Outputs out;
  run_grid<ScalarDot>(p, out, kZero, entries.data(), values.data(), counts.data(), steps);
  for (size_t i = 0; i < 128u * steps * 128; ++i) ASSERT_EQ(counts[i], 1u);
  for (size_t i = 128u * steps * 128; i < counts.size(); ++i) ASSERT_EQ(counts[i], 0u);
}

TEST(IntDebugTile, ComputesEveryCellOnceForAnyShape) {
  const int tm = 3, tn = 5, K = 7;
  std::vector<int8_t> A(tm * K), B(tn * K);
  for (int i = 0; i < tm * K; ++i) A[i] = static_cast<int8_t>(i * 37 - 128);
  for (int i = 0; i < tn * K; ++i) B[i] = static_cast<int8_t>(i * 59 + 3);
  for_each_dot([&](auto dot) {
    std::vector<int32_t> C(tm * tn, -1), counts(tm * tn, 0);
    run_threads(emu::Dim3{}, 256, [&] {  // one block of 256 threads
      cmp170hx_int::debug_gemm_tile<decltype(dot), P>(A.data(), B.data(), C.data(), counts.data(), tm, tn, K);
    });
    for (int r = 0; r < tm; ++r) {
      for (int c = 0; c < tn; ++c) {
        int32_t d = 0;
        for (int k = 0; k < K; ++k) d += A[r * K + k] * B[c * K + k];
        EXPECT_EQ(C[r * tn + c], d);
        EXPECT_EQ(counts[r * tn + c], 1);
      }
    }
  });
}

TEST(IntCoordinateDump, ReportsEachThreadsCandidateCells) {
  std::vector<uint16_t> rows(262144, 0xffff), cols(262144, 0xffff);
  int32_t meta[2] = {0, 0};
  run_threads(emu::Dim3{}, 128, [&] { cmp170hx_int::dump_headless_coords<P>(rows.data(), cols.data(), meta); });
  EXPECT_EQ(meta[0], 128);
  EXPECT_EQ(meta[1], 128);
  std::set<int> seen;
  for (int t = 0; t < 128; ++t) {
    for (int v = 0; v < 128; ++v) {
      const int r = rows[t * 256 + v], c = cols[t * 256 + v];
      EXPECT_EQ(epilogue::candidate_of_cell(r, c, 128), t);
      seen.insert(r * 128 + c);
    }
    EXPECT_EQ(rows[t * 256 + 128], 0xffff);  // values beyond the thread's count untouched
  }
  EXPECT_EQ(seen.size(), 128u * 128u);
}

}  // namespace
}  // namespace kovra
