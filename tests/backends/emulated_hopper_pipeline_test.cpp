// The Hopper GEMM's stage ring (hopper_gemm_pipeline.h) on emulated clusters of other shapes
// than the kernel's 1 x 8: in a 2 x 4 cluster every block loads a part of A multicast along its
// cluster column and a part of B multicast along its cluster row, as a GEMM that shares both
// operands does; the ring must fill every block's stages, release each stage to every block
// that wrote into it, and wrap its phases, with every byte checked where the consumers read it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "emulator/cluster_emulation.h"
#include "emulator/sm90_emulation.h"
#include "vorex-gemm/csrc/gemm/hopper_gemm_pipeline.h"

namespace kovra {
namespace {

using P = emu::EmulatedSm90Primitives;

constexpr int kStages = 2;
constexpr int kRounds = 5;        // more than the stages: the ring wraps
constexpr int kPartRows = 8;      // rows of 32 bytes per multicast part
constexpr uint32_t kRow = 32;

template <int CM, int CN>
struct Ring {
  // A block's stage: A (one part from each of the CN blocks of its cluster column), then B (one
  // part from each of the CM blocks of its cluster row).
  static constexpr uint32_t kABytes = CN * kPartRows * kRow, kBBytes = CM * kPartRows * kRow;
  static constexpr uint32_t kStageBytes = kABytes + kBBytes;

  std::vector<uint8_t> a, b;  // per round and cluster column (row) of blocks, the whole operand
  emu::TensorMap2d map_a, map_b;

  Ring() : a(size_t(kRounds) * CM * kABytes), b(size_t(kRounds) * CN * kBBytes) {
    for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i * 13 + 5);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 7 + 3);
    map_a = map(a, CM * kRounds * CN);
    map_b = map(b, CN * kRounds * CM);
  }
  static emu::TensorMap2d map(const std::vector<uint8_t>& v, uint32_t parts) {
    emu::TensorMap2d m;
    m.address = v.data();
    m.element_bytes = 1;
    m.dims[0] = kRow;
    m.dims[1] = parts * kPartRows;
    m.row_stride_bytes = kRow;
    m.box[0] = kRow;
    m.box[1] = kPartRows;
    return m;
  }

  // Threads 0..127: the producer warp group (thread 0 loads); 128..255: the consumers.
  void body() const {
    using Pipe = vorex::hopper_gemm::StagePipeline<P, kStages, CM, CN>;
    using Stage = vorex::hopper_gemm::StageState<kStages>;
    auto* storage = reinterpret_cast<vorex::hopper_gemm::PipelineStorage<kStages>*>(P::dynamic_smem() +
                                                                                    kStages * kStageBytes);
    const uint32_t rank = P::block_rank_in_cluster(), bx = rank % CM, by = rank / CM;
    Pipe pipe(*storage, kStageBytes, P::thread_index() == 0, 128);
    P::cluster_sync();
    char* stages = P::dynamic_smem();
    if (P::warp_group() == 0) {
      if (P::thread_index() != 0) return;
      uint16_t column = 0, row = 0;  // blocks with this block's bx / by
      for (uint32_t r = 0; r < CM * CN; ++r) {
        if (r % CM == bx) column = uint16_t(column | 1u << r);
        if (r / CM == by) row = uint16_t(row | 1u << r);
      }
      Stage s = Stage::producer_start();
      for (int k = 0; k < kRounds; ++k) {
        pipe.producer_acquire(s);
        char* stage = stages + s.index * kStageBytes;
        uint64_t* full = pipe.producer_barrier(s);
        emu::Cluster& c = emu::Cluster::current();
        c.tma_load(map_a, full, stage + by * kPartRows * kRow, 0, ((k * CM + bx) * CN + by) * kPartRows, column);
        c.tma_load(map_b, full, stage + kABytes + bx * kPartRows * kRow, 0, ((k * CN + by) * CM + bx) * kPartRows,
                   row);
        ++s;
      }
      pipe.producer_tail(s);
      return;
    }
    Stage s;
    for (int k = 0; k < kRounds; ++k) {
      pipe.consumer_wait(s);
      const char* stage = stages + s.index * kStageBytes;
      const uint8_t* want_a = a.data() + (size_t(k) * CM + bx) * kABytes;
      const uint8_t* want_b = b.data() + (size_t(k) * CN + by) * kBBytes;
      for (uint32_t i = P::thread_index() - 128; i < kStageBytes; i += 128) {
        const uint8_t got = uint8_t(P::load(stage + i));
        EXPECT_EQ(got, i < kABytes ? want_a[i] : want_b[i - kABytes]) << "round " << k << " byte " << i;
      }
      // Only a few consumer threads arrive on the empty barriers, and each arrival releases
      // the stage for all 128: their reads are ordered before it by a barrier of the warp
      // group (the GEMM's MMAs read through the warp group instead, and each signalling
      // thread's own wgmma wait orders them).
      emu::Block::current().named_barrier(1, 128);
      pipe.consumer_release(s);
      ++s;
    }
  }
};

template <int CM, int CN>
void run_ring() {
  const Ring<CM, CN> ring;
  emu::Cluster cluster(emu::Dim3{CM, CN, 1}, emu::Dim3{0, 0, 0}, emu::Dim3{CM, CN, 1}, 256,
                       kStages * Ring<CM, CN>::kStageBytes + 64, 0);
  const emu::Report& r = cluster.run([&ring] { ring.body(); });
  EXPECT_TRUE(r.clean()) << r.text();
}

TEST(EmulatedHopperPipeline, StagesFillReleaseAndWrapInOtherClusterShapes) {
  run_ring<2, 4>();
  run_ring<1, 8>();
  run_ring<4, 1>();
}

}  // namespace
}  // namespace kovra
