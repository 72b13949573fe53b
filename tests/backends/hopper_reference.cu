// The CPU reference of the Hopper GEMM (hopper_gemm_runs.h): per tile the int32 products over
// K, every `rank` K steps each consumer thread's transcript (its 2 x 64 cells,
// pow/hopper_tile_layout.h) folded, then hashed, tested and reported through the shared
// epilogue. It finds A and B through the descriptors the launcher encoded (address, extents,
// row pitch), so a descriptor that names the wrong bytes gives the wrong transcripts. The
// debug instance also writes the jackpot dump at every fold, each cell at the place the
// layout gives it.

#include <map>
#include <utility>
#include <vector>

#include "backends/hopper_gemm_runs.h"
#include "contract/mining_epilogue.h"
#include "pow/hopper_dump_order.h"
#include "pow/hopper_tile_layout.h"

namespace kovra {
namespace hopper_twin {

namespace {

namespace hl = hopper_layout;
namespace hg = vorex::hopper_gemm;

struct Operand {
  const int8_t* data;
  uint64_t pitch;
  const int8_t* row(uint64_t r) const { return data + r * pitch; }
};

Operand operand_of(const standin::TensorMapDesc& d) {
  return Operand{static_cast<const int8_t*>(d.global_address), d.global_strides[0]};
}

// One tile: the transcripts of its 256 consumer threads (16 words each); with `dump` (steps
// > 0) each fold's entries and values written as well.
std::vector<uint32_t> tile_transcripts(const vorex::CollectiveMainloop::Params& p, const JackpotDumpArgs& dump,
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
  return states;
}

// Transcript t's test against the target, reported as the kernel reports it.
bool report(const vorex::CollectiveMainloop::Params& p, HostSignalHeader* header, HostSignalSync* sync,
            const std::vector<uint32_t>& states, int tile_row, int tile_col, int t) {
  return epilogue::finish_candidate<epilogue::HopperCells>(header, sync, p.key, p.target,
                                                           &states[size_t(t) * kTranscriptWords], uint32_t(tile_row),
                                                           uint32_t(tile_col), hl::kTileRows, hl::kTileCols, t);
}

void mine_tile(const vorex::CollectiveMainloop::Params& p, const JackpotDumpArgs& dump, const Operand& a,
               const Operand& b, int tile_row, int tile_col) {
  const std::vector<uint32_t> states = tile_transcripts(p, dump, a, b, tile_row, tile_col);
  if (epilogue::signal_done(p.sync)) return;
  for (int t = 0; t < hl::kTranscripts; ++t) {
    if (report(p, p.header, p.sync, states, tile_row, tile_col, t)) return;
  }
}

}  // namespace

BlockVisitor row_major(dim3 grid) {
  return [grid](const std::function<void(const dim3&)>& fn) {
    for (unsigned z = 0; z < grid.z; ++z)
      for (unsigned y = 0; y < grid.y; ++y)
        for (unsigned x = 0; x < grid.x; ++x) fn(dim3(x, y, z));
  };
}

void run_reference(const GemmRun& run, const BlockVisitor& visit) {
  const Operand a = operand_of(run.a), b = operand_of(run.b);
  const JackpotDumpArgs dump = run.debug ? run.dump : JackpotDumpArgs{};
  const int tiles_n = run.mainloop.N / hg::kTileN;
  std::map<int, bool> cluster_done;  // decided at the first block of each cluster
  visit([&](const dim3& blk) {
    const int cluster = int(blk.x) + run.scheduler.tiles_m * int(blk.y / hg::kClusterN);
    auto decided = cluster_done.find(cluster);
    if (decided == cluster_done.end()) {
      decided = cluster_done.emplace(cluster, epilogue::signal_done(run.mainloop.sync)).first;
    }
    if (decided->second) return;
    const hg::BlockTile tile = hg::block_tile(run.scheduler, int(blk.x), int(blk.y));
    if (tile.tile_col >= tiles_n) return;
    mine_tile(run.mainloop, dump, a, b, tile.tile_row, tile.tile_col);
  });
}

void reference_report(const GemmRun& run, int tile_row, int tile_col, int transcript, HostSignalHeader* header,
                      HostSignalSync* sync) {
  const std::vector<uint32_t> states =
      tile_transcripts(run.mainloop, JackpotDumpArgs{}, operand_of(run.a), operand_of(run.b), tile_row, tile_col);
  report(run.mainloop, header, sync, states, tile_row, tile_col, transcript);
}

}  // namespace hopper_twin
}  // namespace kovra
