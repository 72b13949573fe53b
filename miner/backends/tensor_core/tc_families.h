#pragma once
// Sizes of the tensor-core families, without CuTe: what the host operations, the CPU twins
// and the tests need to know of a family. tc_traits.h adds the CuTe types on top.

#include <type_traits>

namespace kovra::tc {

// Members that every family defines, shown once with the Ada values.
struct AdaFamily {
  static constexpr const char* kName = "ada";
  static constexpr int kTileM = 128;   // rows of A per tile
  static constexpr int kTileN = 256;   // rows of B (columns of the product) per tile
  static constexpr int kTileK = 128;   // K per main-loop step
  static constexpr int kStages = 2;    // shared-memory pipeline depth
  static constexpr int kThreads = 256;
  // Tile rows per block-to-tile group: 64 consecutive blocks share one panel of B.
  static constexpr int kGroup = 64;
  static constexpr int kDynamicSmem = 98304;  // A and B stages
  // Static shared memory of the mining kernel: none, the transcripts and their fold live in
  // registers (Turing's keeps the transcripts here).
  static constexpr int kStaticSmem = 0;
  // The coordinate dump writes the thread count into meta[1].
  static constexpr bool kReportsThreadCount = true;
  // cp.async pipeline (false: synchronous copies into a single stage).
  static constexpr bool kAsyncCopy = true;
  // One mining kernel that dumps when given dump buffers, instead of a mining and a debug
  // instance.
  static constexpr bool kSingleMiningInstance = false;
  // Host operations: columns per block of the sparse-noise application, the ranks noise_gen
  // accepts, whether it refuses null B factors, whether the descriptor offers sparse noise
  // and the mining kernel separately (slots 2 and 3), and the tile geometry (slots 10..12).
  static constexpr int kSparseBandCols = 4096;
  static constexpr int kNoiseRanks[] = {64, 128, 256, 512};
  static constexpr bool kNoiseNeedsBFactors = false;
  static constexpr bool kSplitSlots = true;
  static constexpr bool kTileGeometrySlots = false;
};

// Consumer Blackwell (12.0): Ada's tile, stages and host rules, with tiles grouped 128 rows
// deep, and fused-only (no separate sparse-noise and mining slots).
struct BlackwellFamily : AdaFamily {
  static constexpr const char* kName = "blackwell";
  static constexpr int kGroup = 128;
  static constexpr bool kSplitSlots = false;
};

// Ampere: the 128 x 128 x 64 tile of Turing with three cp.async stages.
struct AmpereFamily {
  static constexpr const char* kName = "ampere";
  static constexpr int kTileM = 128;
  static constexpr int kTileN = 128;
  static constexpr int kTileK = 64;
  static constexpr int kStages = 3;
  static constexpr int kThreads = 128;
  static constexpr int kGroup = 8;
  static constexpr int kDynamicSmem = 49152;
  static constexpr int kStaticSmem = 0;
  static constexpr bool kReportsThreadCount = false;
  static constexpr bool kAsyncCopy = true;
  static constexpr bool kSingleMiningInstance = false;
  static constexpr int kSparseBandCols = 512;
  static constexpr int kNoiseRanks[] = {64, 128, 256};
  static constexpr bool kNoiseNeedsBFactors = true;
  static constexpr bool kSplitSlots = true;
  static constexpr bool kTileGeometrySlots = false;
};

// CMP 170HX: 128-deep K steps in two stages; tiles grouped 16 rows deep.
struct Cmp170hxFamily {
  static constexpr const char* kName = "cmp170hx";
  static constexpr int kTileM = 128;
  static constexpr int kTileN = 128;
  static constexpr int kTileK = 128;
  static constexpr int kStages = 2;
  static constexpr int kThreads = 128;
  static constexpr int kGroup = 16;
  static constexpr int kDynamicSmem = 65536;
  static constexpr int kStaticSmem = 0;
  static constexpr bool kReportsThreadCount = false;
  static constexpr bool kAsyncCopy = true;
  static constexpr bool kSingleMiningInstance = false;
  static constexpr int kSparseBandCols = 512;
  static constexpr int kNoiseRanks[] = {64, 128, 256};
  static constexpr bool kNoiseNeedsBFactors = true;
  static constexpr bool kSplitSlots = false;
  static constexpr bool kTileGeometrySlots = false;
};

// Turing: one synchronous stage; the 8,192 bytes of static shared memory hold the 128
// candidates' transcripts, which leaves the registers to the accumulators. Its one mining
// kernel also serves the jackpot dump.
struct TuringFamily {
  static constexpr const char* kName = "turing";
  static constexpr int kTileM = 128;
  static constexpr int kTileN = 128;
  static constexpr int kTileK = 64;
  static constexpr int kStages = 1;
  static constexpr int kThreads = 128;
  static constexpr int kGroup = 8;
  static constexpr int kDynamicSmem = 16384;
  static constexpr int kStaticSmem = 8192;
  static constexpr bool kReportsThreadCount = true;
  static constexpr bool kAsyncCopy = false;
  static constexpr bool kSingleMiningInstance = true;
  static constexpr int kSparseBandCols = 512;
  static constexpr int kNoiseRanks[] = {64, 128};
  static constexpr bool kNoiseNeedsBFactors = true;
  static constexpr bool kSplitSlots = true;
  static constexpr bool kTileGeometrySlots = true;
};

// Blackwell native (12.x): the Ada tile, loaded by TMA into 128-byte-swizzled stages. The
// 32 bytes past the stages hold the stages' transaction barriers. It states its tile
// geometry and candidate width (slots 10..13), and has a rank-128 instance of its own.
struct BlackwellNativeFamily {
  static constexpr const char* kName = "blackwell_native";
  static constexpr int kTileM = 128;
  static constexpr int kTileN = 256;
  static constexpr int kTileK = 128;
  static constexpr int kStages = 2;
  static constexpr int kThreads = 256;
  static constexpr int kGroup = 64;
  static constexpr int kStageBytes = 98304;     // A and B stages; the debug tile's shared memory
  static constexpr int kTmaBarrierBytes = 32;   // one 8-byte transaction barrier per stage, padded
  static constexpr int kDynamicSmem = kStageBytes + kTmaBarrierBytes;  // 98336
  static constexpr int kStaticSmem = 0;
  static constexpr bool kReportsThreadCount = true;
  static constexpr bool kAsyncCopy = true;
  static constexpr bool kSingleMiningInstance = false;
  static constexpr int kSparseBandCols = 4096;
  static constexpr int kNoiseRanks[] = {64, 128, 256, 512};
  static constexpr bool kNoiseNeedsBFactors = false;
  static constexpr bool kSplitSlots = true;
  static constexpr bool kTileGeometrySlots = true;
  static constexpr bool kCandidateColsSlot = true;
};

// Members only some families have, with their defaults for the others.
template <class F, class = void>
struct TmaOf {
  static constexpr bool kTma = false;
  static constexpr int kStageBytes = F::kDynamicSmem;
};
template <class F>
struct TmaOf<F, std::void_t<decltype(F::kTmaBarrierBytes)>> {
  static constexpr bool kTma = true;
  static constexpr int kStageBytes = F::kStageBytes;
};
template <class F, class = void>
struct CandidateColsSlotOf {
  static constexpr bool kValue = false;
};
template <class F>
struct CandidateColsSlotOf<F, std::void_t<decltype(F::kCandidateColsSlot)>> {
  static constexpr bool kValue = F::kCandidateColsSlot;
};

}  // namespace kovra::tc
