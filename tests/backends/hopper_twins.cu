// CPU twins of the Hopper unit's kernels. Host code only, compiled by nvcc like the launcher:
// the GEMM's mainloop record holds CuTe TMA copies whose layout is the compiler's view of
// CUtensorMap, so the twin must see the record exactly as the launcher built it.
//
// The GEMM's twin is the CPU reference of what the kernel computes: per tile the int32
// products over K, every `rank` K steps each consumer thread's transcript (its 2 x 64 cells,
// pow/hopper_tile_layout.h) folded, then hashed, tested and reported through the shared
// epilogue. It finds A and B through the descriptors the launcher encoded (address, extents,
// row pitch), so a descriptor that names the wrong bytes gives the wrong transcripts. The
// done test is made once per cluster, as the kernel makes it. The debug instance's twin also
// writes the jackpot dump at every fold, each cell at the place the layout gives it.

#include <cstring>
#include <map>
#include <vector>

#include "backends/hopper_coords.h"
#include "backends/hopper_twins.h"
#include "backends/mining_epilogue.h"
#include "pow/hopper_dump_order.h"
#include "pow/hopper_tile_layout.h"
#include "common/emulated_launch.h"
#include "emulator/thread_emulation.h"
#include "standin/standin.h"
#include "vorex-gemm/csrc/gemm/vorex_gemm_host.h"

namespace kovra {
namespace hopper_twin {

std::vector<GemmLaunch>& launches() {
  static std::vector<GemmLaunch> list;
  return list;
}

namespace {

namespace hl = hopper_layout;
namespace hg = vorex::hopper_gemm;

// The bytes of a parameter block as the launch passed it (a copy need not keep padding).
template <class T>
std::vector<uint8_t> bytes_of(const void* arg) {
  const auto* p = static_cast<const uint8_t*>(arg);
  return std::vector<uint8_t>(p, p + sizeof(T));
}

struct Operand {
  const int8_t* data;
  uint64_t rows;
  uint64_t pitch;
  const int8_t* row(uint64_t r) const { return data + r * pitch; }
};

Operand operand_of(const standin::TensorMapDesc& d) {
  return Operand{static_cast<const int8_t*>(d.global_address), d.global_dim[1], d.global_strides[0]};
}

// One tile: the transcripts of its 256 consumer threads, reported like the kernel reports;
// with `dump` (steps > 0) each fold's entries and values as well.
void mine_tile(const vorex::CollectiveMainloop::Params& p, const JackpotDumpArgs& dump,
               const Operand& a, const Operand& b, int tile_row, int tile_col) {
  std::vector<int32_t> acc(size_t(hl::kTileRows) * hl::kTileCols, 0);
  std::vector<uint32_t> states(size_t(hl::kTranscripts) * kTranscriptWords, 0);
  for (int step = 0; step < p.K / p.rank; ++step) {
    for (int r = 0; r < hl::kTileRows; ++r) {
      const int8_t* ar = a.row(uint64_t(tile_row) * hl::kTileRows + r);
      for (int c = 0; c < hl::kTileCols; ++c) {
        const int8_t* bc = b.row(uint64_t(tile_col) * hl::kTileCols + c);
        uint32_t sum = static_cast<uint32_t>(acc[size_t(r) * hl::kTileCols + c]);
        for (int k = step * p.rank; k < (step + 1) * p.rank; ++k) {
          sum += static_cast<uint32_t>(int32_t(ar[k]) * int32_t(bc[k]));
        }
        acc[size_t(r) * hl::kTileCols + c] = static_cast<int32_t>(sum);
      }
    }
    for (int t = 0; t < hl::kTranscripts; ++t) {
      const auto cell = [&](int slot) {
        return static_cast<uint32_t>(
            acc[size_t(hl::cell_row(t, slot)) * hl::kTileCols + hl::cell_col(t, slot)]);
      };
      uint32_t v = 0;
      for (int slot = 0; slot < hl::kCellsPerTranscript; ++slot) v ^= cell(slot);
      const uint32_t word = epilogue::fold_step(&states[size_t(t) * kTranscriptWords], step, v);
      if (step >= dump.steps) continue;
      const uint64_t entry = epilogue::jackpot_entry_index(dump.steps, hl::kTranscripts, uint32_t(p.M / hl::kTileRows),
                                                           uint32_t(tile_row), uint32_t(tile_col), t, step);
      epilogue::write_jackpot_entry(dump.entries, entry, uint32_t(tile_row), uint32_t(tile_col), step,
                                    (step + 1) * p.rank, v, word);
      for (int slot = 0; slot < hl::kCellsPerTranscript; ++slot) {
        epilogue::write_jackpot_value(dump.values, dump.value_counts, entry, hl::dump_slot(slot), cell(slot));
      }
    }
  }
  if (epilogue::signal_done(p.sync)) return;
  for (int t = 0; t < hl::kTranscripts; ++t) {
    if (epilogue::finish_candidate<epilogue::HopperCells>(
            p.header, p.sync, p.key, p.target, &states[size_t(t) * kTranscriptWords],
            uint32_t(tile_row), uint32_t(tile_col), hl::kTileRows, hl::kTileCols, t)) {
      return;
    }
  }
}

// The mining instance (three parameter blocks) or the debug instance (a fourth: the dump).
standin::DeferredWork gemm_twin(const standin::LaunchCtx& ctx, void** args, bool debug) {
  const auto mainloop = *static_cast<const vorex::CollectiveMainloop::Params*>(args[0]);
  const auto epilogue = *static_cast<const vorex::CollectiveEpilogue::Params*>(args[1]);
  const auto scheduler = *static_cast<const vorex::SingleTileScheduler::Params*>(args[2]);
  GemmLaunch rec;
  rec.mainloop = bytes_of<vorex::CollectiveMainloop::Params>(args[0]);
  rec.epilogue = bytes_of<vorex::CollectiveEpilogue::Params>(args[1]);
  rec.scheduler = bytes_of<vorex::SingleTileScheduler::Params>(args[2]);
  rec.maps_decoded = standin::decode_tensor_map(mainloop.tma_a.get_tma_descriptor(), &rec.a) &&
                     standin::decode_tensor_map(mainloop.tma_b.get_tma_descriptor(), &rec.b);
  rec.grid = ctx.grid;
  rec.block = ctx.block;
  rec.shared_mem = ctx.shared_mem;
  rec.attributes = ctx.attributes;
  launches().push_back(rec);
  const JackpotDumpArgs dump = debug ? *static_cast<const JackpotDumpArgs*>(args[3]) : JackpotDumpArgs{};
  const bool decoded = rec.maps_decoded;
  const standin::TensorMapDesc map_a = rec.a, map_b = rec.b;
  return [=](const standin::LaunchCtx& run) {
    if (!decoded) return;  // the kernel cannot load through a descriptor it cannot read
    const Operand a = operand_of(map_a), b = operand_of(map_b);
    const int tiles_n = mainloop.N / hg::kTileN;
    std::map<int, bool> cluster_done;  // decided at the first block of each cluster
    standin::for_each_block(run, [&](const dim3& blk) {
      const int cluster = int(blk.x) + scheduler.tiles_m * int(blk.y / hg::kClusterN);
      auto decided = cluster_done.find(cluster);
      if (decided == cluster_done.end()) {
        decided = cluster_done.emplace(cluster, epilogue::signal_done(mainloop.sync)).first;
      }
      if (decided->second) return;
      const hg::BlockTile tile = hg::block_tile(scheduler, int(blk.x), int(blk.y));
      if (tile.tile_col >= tiles_n) return;
      mine_tile(mainloop, dump, a, b, tile.tile_row, tile.tile_col);
    });
  };
}

// The coordinate dump's own body on the block emulator (its partition of the GEMM's tiled
// MMA runs on the host); the backend test checks it against the one definition of the
// transcripts.
void coords_twin(const standin::LaunchCtx& ctx, unsigned short* rows, unsigned short* cols, int* meta) {
  emulated_launch::run_launch(ctx, "vorex_hopper::dump_headless_coords_kernel", {},
                              [&] { hopper_coords::dump_headless_coords<emu::EmulatedThreads>(rows, cols, meta); });
}

const bool kRegistered = [] {
  standin::register_raw_twin("vorex::hopper_gemm_ws",
                             [](const standin::LaunchCtx& ctx, void** args) { return gemm_twin(ctx, args, false); });
  standin::register_raw_twin("vorex::hopper_gemm_ws_debug",
                             [](const standin::LaunchCtx& ctx, void** args) { return gemm_twin(ctx, args, true); });
  standin::register_twin("vorex_hopper::dump_headless_coords_kernel", &coords_twin);
  return true;
}();

}  // namespace
}  // namespace hopper_twin
}  // namespace kovra
