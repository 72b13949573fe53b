/*
 * Checks a hit reported by a mining kernel against a CPU replay of the same noised rows. One entry
 * point walks the kernel's per-step dump to the first rank step that departs from the replay and,
 * if there is one, prints what helps to place the fault: the first wrong cell, a candidate whose
 * values fit, and the backend's own one-tile product. The other compares the final hash and the
 * reported transcript state, then searches the tile for the block that yields this state. Header
 * fields are range-checked before device rows are read with them, and a bad field throws, while a
 * mismatch is returned to the caller.
 */
#include "orchestration/jackpot_debug.h"

#include <cuda_runtime_api.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "backends/opening_indices.h"
#include "contract/mining_epilogue.h"
#include "frame/cuda_util.h"
#include "frame/log.h"
#include "frame/util.h"
#include "orchestration/workspace.h"
#include "pool/stratum_client.h"
#include "pow/hopper_dump_order.h"
#include "pow/transcript.h"

namespace kovra {
namespace {

// Throwing, rather than reporting a mismatch, keeps a bad header field from reaching the index
// arithmetic that follows the check.
[[noreturn]] void kernel_fault(const std::string& field, int64_t value, const std::string& allowed) {
  throw std::runtime_error("kernel fault: signal header " + field + "=" + std::to_string(value) +
                           " outside " + allowed);
}

// The caller guarantees that first + count stays within v. The leading space lets several lists be
// appended to one line: name x with values 1 and 2 gives " x=1,2".
std::string int_list(const char* name, const std::vector<int32_t>& v, std::size_t first, std::size_t count) {
  std::string out = std::string(" ") + name + "=";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    out += std::to_string(v[first + i]);
  }
  return out;
}

// Bytes are read as signed, so 0xff becomes -1. Given several packed rows, this takes the start of
// the first one.
std::vector<int32_t> first8(const std::vector<uint8_t>& row) {
  std::vector<int32_t> out;
  for (std::size_t i = 0; i < 8 && i < row.size(); ++i) out.push_back(static_cast<int8_t>(row[i]));
  return out;
}

// Gives neither prefix nor leading zeros; callers add the 0x. Eight digits and the terminator fit
// the buffer.
std::string hex_word(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

Digest32 copy_seed(const uint8_t* device_seed, const char* label) {
  Digest32 out{};
  check_cuda(cudaMemcpy(out.data(), device_seed, 32, cudaMemcpyDeviceToHost), label);
  return out;
}

// A count of zero returns an empty vector without calling CUDA, since data() of an empty vector
// may be null.
template <class T>
std::vector<T> copy_from_device(const T* src, uint64_t count, const char* label) {
  std::vector<T> out(static_cast<std::size_t>(count));
  if (count > 0) check_cuda(cudaMemcpy(out.data(), src, count * sizeof(T), cudaMemcpyDeviceToHost), label);
  return out;
}

// Wrapping int32 dot product of two k-byte rows over [k0, k1).
uint32_t dot(const uint8_t* a, const uint8_t* b, int64_t k0, int64_t k1) {
  // The sum is unsigned because unsigned overflow wraps by definition, while signed overflow is
  // undefined. Cast back to int32 it gives the value of a wrapping int32 accumulator. A single
  // product cannot overflow: its largest magnitude is 128 * 128 = 16384.
  uint32_t s = 0;
  for (int64_t i = k0; i < k1; ++i) {
    s += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(a[i])) *
                               static_cast<int32_t>(static_cast<int8_t>(b[i])));
  }
  return s;
}

// The fields of the hit that the replay indexes with, all bounded.
struct JackpotGeometry {
  // count is the number of opened cells, two rows of half columns each. candidates is the number
  // of sub-tiles in one tile, and candidate is the winner's number among them.
  int count = 0, half = 0, steps = 0, candidates = 0, candidate = 0;
  int row_group = 0, col_group = 0, row_offset = 0;
  // first_entry counts dump entries, one per step; the matching values and counts start at
  // first_entry * count.
  uint64_t block_linear = 0, first_entry = 0;
};

JackpotGeometry jackpot_geometry(const HitReplaySource& hit, const RowColIndices& opening) {
  const HostSignalHeader& h = hit.header;
  JackpotGeometry g;
  g.count = h.count;
  // The tests run left to right, so a count below 2 ends the expression before the modulo could
  // divide by zero.
  if (g.count < 2 || g.count % 2 != 0 || h.tile_cols % (g.count / 2) != 0) {
    throw std::runtime_error("invalid jackpot debug transcript geometry");
  }
  // From here on the tile sizes are known to be positive and the tile to lie inside the profile,
  // which the divisions and the dump index below rely on.
  check_hit_cells(h, hit.m, hit.n);
  // Together with tile_rows > 0 this makes row_groups at least 1, so dividing by it below is
  // defined.
  if (h.tile_rows % 64 != 0) kernel_fault("tile_rows", h.tile_rows, "multiples of 64");
  g.half = g.count / 2;
  // The replay and the dump place value i at row i / half and column i % half, so the opening has
  // to be exactly two rows by half columns.
  if (opening.rows.size() != 2 || opening.cols.size() != static_cast<std::size_t>(g.half)) {
    kernel_fault("count", g.count, "2 distinct rows by count/2 distinct columns");
  }
  g.steps = hit.k / hit.rank;
  const int row_groups = h.tile_rows / 64;
  g.candidates = (h.tile_cols / g.half) * row_groups * 32;
  if (h.subtile_hint < 0 || h.subtile_hint >= g.candidates) {
    kernel_fault("subtile_hint", h.subtile_hint, "0.." + std::to_string(g.candidates - 1));
  }
  // The number splits into a row offset (lowest 32 steps), then a row group, then a column group.
  // For a 128 x 128 tile with half = 64 there are 2 * 2 * 32 = 128 candidates; candidate 101 has
  // row offset 5, and 101 / 32 = 3 gives row group 1 and column group 1.
  g.candidate = h.subtile_hint;
  g.row_offset = g.candidate % 32;
  g.row_group = (g.candidate / 32) % row_groups;
  g.col_group = (g.candidate / 32) / row_groups;
  // The slot of the candidate's first step, by the function the kernels write the dump with.
  const uint32_t tiles_m = static_cast<uint32_t>(hit.m / h.tile_rows);
  // Tiles with the same tile_col are numbered consecutively: with tiles_m = 4, tile row 1 and tile
  // column 2 give 4 * 2 + 1 = 9.
  g.block_linear = static_cast<uint64_t>(tiles_m) * h.tile_col + h.tile_row;
  g.first_entry = epilogue::jackpot_entry_index(g.steps, g.candidates, tiles_m, h.tile_row, h.tile_col, g.candidate, 0);
  // The whole run of steps must fit both buffers, because it is copied straight out of device
  // memory. With first_entry 100, 8 steps and count 128, this needs 108 entries and 108 * 128 =
  // 13824 values.
  const uint64_t end_entry = g.first_entry + static_cast<uint64_t>(g.steps);
  if (end_entry > hit.entry_capacity || end_entry * static_cast<uint64_t>(g.count) > hit.value_capacity) {
    kernel_fault("subtile_hint", h.subtile_hint, "the jackpot dump allocated for this profile");
  }
  return g;
}

// Tile-local row and column of slot i of the winning candidate.
int slot_row(const JackpotGeometry& g, int i) {
  // The first half of the slots lies on the upper row, the second half 32 rows below. With half =
  // 64, row group 1 and row offset 5, slot 0 is on row 69 and slot 64 on row 101.
  return g.row_group * 64 + g.row_offset + (i / g.half) * 32;
}
int slot_col(const JackpotGeometry& g, int i) { return g.col_group * g.half + i % g.half; }

}  // namespace

// Throws on the first field out of range. The order matters: the tile sizes are bounded before
// they divide m and n, and being no larger than m and n they leave at least one tile each way, so
// tiles_m - 1 cannot wrap. The count is bounded before it limits the loop over rows and cols. With
// m = 256 and tile_rows = 64, tile_row may be 0 to 3.
void check_hit_cells(const HostSignalHeader& h, int m, int n) {
  if (h.count > kSignalRowColEntries) kernel_fault("count", h.count, "0.." + std::to_string(kSignalRowColEntries));
  if (h.tile_rows <= 0 || h.tile_rows > m) kernel_fault("tile_rows", h.tile_rows, "1.." + std::to_string(m));
  if (h.tile_cols <= 0 || h.tile_cols > n) kernel_fault("tile_cols", h.tile_cols, "1.." + std::to_string(n));
  const uint32_t tiles_m = static_cast<uint32_t>(m / h.tile_rows);
  const uint32_t tiles_n = static_cast<uint32_t>(n / h.tile_cols);
  if (h.tile_row >= tiles_m) kernel_fault("tile_row", h.tile_row, "0.." + std::to_string(tiles_m - 1));
  if (h.tile_col >= tiles_n) kernel_fault("tile_col", h.tile_col, "0.." + std::to_string(tiles_n - 1));
  for (int i = 0; i < h.count; ++i) {
    if (h.rows[i] >= h.tile_rows) {
      kernel_fault("rows[" + std::to_string(i) + "]", h.rows[i], "0.." + std::to_string(h.tile_rows - 1));
    }
    if (h.cols[i] >= h.tile_cols) {
      kernel_fault("cols[" + std::to_string(i) + "]", h.cols[i], "0.." + std::to_string(h.tile_cols - 1));
    }
  }
}

void print_int_list(const char* name, const std::vector<int32_t>& values, std::size_t first,
                    std::size_t count) {
  // No newline is added; the caller ends the line.
  const std::string text = int_list(name, values, first, count);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------
// Jackpot debug
// ---------------------------------------------------------------------------------------

bool run_jackpot_debug(const HitReplaySource& hit) {
  const Digest32 a_seed = copy_seed(hit.a_noise_seed, "copy debug GPU A noise seed");
  const Digest32 b_seed = copy_seed(hit.b_noise_seed, "copy debug GPU B noise seed");
  // With no dump there is nothing to compare, and returning true keeps the caller from counting a
  // failure.
  if (hit.entries == nullptr || hit.values == nullptr || hit.value_counts == nullptr) return true;

  const HostSignalHeader& h = hit.header;
  // Tested ahead of the geometry check because the opening is derived from the header first.
  if (h.count > kSignalRowColEntries) kernel_fault("count", h.count, "0.." + std::to_string(kSignalRowColEntries));
  const RowColIndices opening = jackpot_opening_indices(h);
  const JackpotGeometry g = jackpot_geometry(hit, opening);
  const int k = hit.k, rank = hit.rank, steps = g.steps, count = g.count;
  const std::size_t cells = static_cast<std::size_t>(count);

  // The winner's steps lie one after another in the dump, so a single copy per buffer fetches them
  // all; jackpot_geometry has already bounded the end of the range.
  const auto gpu = copy_from_device(hit.entries + g.first_entry, static_cast<uint64_t>(steps),
                                    "copy jackpot debug entries");
  const auto gpu_values = copy_from_device(hit.values + g.first_entry * cells, steps * cells,
                                           "copy jackpot debug values");
  const auto gpu_counts = copy_from_device(hit.value_counts + g.first_entry * cells, steps * cells,
                                           "copy jackpot debug value counts");

  const auto a_rows = gather_device_rows(hit.a_noised, opening.rows, k, "copy debug A' rows");
  // B' is stored with k consecutive bytes per column, so its columns are fetched exactly like the
  // rows of A'.
  const auto b_cols = gather_device_rows(hit.b_noised, opening.cols, k, "copy debug B' rows");
  // Rows of A' ahead of this tile: tile row 3 with 64 rows per tile starts at row 192. The factors
  // are widened first so the product is formed in 64 bits.
  const uint64_t row_base = static_cast<uint64_t>(h.tile_row) * static_cast<uint64_t>(h.tile_rows);
  const uint64_t col_base = static_cast<uint64_t>(h.tile_col) * static_cast<uint64_t>(h.tile_cols);
  const auto a_tile = copy_device_rows_to_host(hit.a_noised, row_base, static_cast<uint64_t>(h.tile_rows), k,
                                               "copy debug A' tile rows");
  const auto b_tile = copy_device_rows_to_host(hit.b_noised, col_base, static_cast<uint64_t>(h.tile_cols), k,
                                               "copy debug B' tile rows");
  const auto a_raw = copy_device_rows_to_host(hit.a_raw, opening.rows[0], 1, k, "copy debug raw A row");
  const auto b_raw = copy_device_rows_to_host(hit.b_raw, opening.cols[0], 1, k, "copy debug raw B row");

  // CPU replay: the opened cells' accumulators after every rank step and the entry of each.
  const std::size_t C = opening.cols.size();
  // Laid out like the dumped values, with cell i of step s at s * cells + i, so both can be
  // compared index by index.
  std::vector<int32_t> cpu_acc(static_cast<std::size_t>(steps) * cells);
  std::vector<VorexHeadlessJackpotDumpEntry> cpu(static_cast<std::size_t>(steps));
  {
    // These accumulators are not cleared between steps: the XOR of a step covers everything summed
    // so far. rank_local_hash below is the variant that starts anew at each step.
    std::vector<uint32_t> acc(cells, 0);
    uint32_t state[kTranscriptWords] = {};
    for (int s = 0; s < steps; ++s) {
      const int64_t k0 = static_cast<int64_t>(s) * rank, k1 = k0 + rank;
      uint32_t x = 0;
      for (std::size_t i = 0; i < cells; ++i) {
        acc[i] += dot(&a_rows[(i / C) * k], &b_cols[(i % C) * k], k0, k1);
        x ^= acc[i];
        cpu_acc[s * cells + i] = static_cast<int32_t>(acc[i]);
      }
      transcript_fold(state, static_cast<uint32_t>(s + 1), x);
      VorexHeadlessJackpotDumpEntry& e = cpu[static_cast<std::size_t>(s)];
      e = VorexHeadlessJackpotDumpEntry{};
      // Both k_tile and ll describe the end of the step. With rank 128, step 2 ends at byte 384,
      // which gives ll = 384 and k_tile = 384 / 64 - 1 = 5.
      e.k_tile = static_cast<uint32_t>((s + 1) * rank / 64 - 1);
      e.transcript_idx = static_cast<uint32_t>(s % kTranscriptWords);
      e.xored_tile = x;
      // Read after the fold, so this is the word as the step left it.
      e.transcript_word = state[s % kTranscriptWords];
      e.ll = static_cast<uint32_t>((s + 1) * rank);
    }
  }

  int diverged = -1;
  const char* reason = "none";
  // Stops at the first bad step, since accumulators and state carry an error on into later ones.
  // The tests go from cause to effect: a wrong value spoils the XOR, which in turn spoils the
  // transcript word, so the reason names the earliest stage that fails.
  for (int s = 0; s < steps && diverged < 0; ++s) {
    const VorexHeadlessJackpotDumpEntry& ge = gpu[s];
    const VorexHeadlessJackpotDumpEntry& ce = cpu[s];
    uint32_t values_xor = 0;
    bool counts_ok = true;
    for (std::size_t i = 0; i < cells; ++i) {
      // The dumped values are XORed anew, so a kernel that reports the right XOR beside values
      // that do not yield it is still caught.
      values_xor ^= static_cast<uint32_t>(gpu_values[s * cells + i]);
      // A count other than exactly 1 makes the step diverge even when the value itself is right.
      counts_ok = counts_ok && gpu_counts[s * cells + i] == 1;
    }
    if (ge.transcript_idx != ce.transcript_idx || ge.ll != ce.ll) {
      reason = "ll_or_transcript_idx";
    } else if (!counts_ok) {
      reason = "gpu_value_count";
    } else if (ge.xored_tile != ce.xored_tile || values_xor != ce.xored_tile) {
      reason = "xored_tile";
    } else if (ge.transcript_word != ce.transcript_word) {
      reason = "transcript_word";
    } else {
      // A clean step skips the assignment below, so diverged is set only after one of the branches
      // has chosen a reason.
      continue;
    }
    diverged = s;
  }

  std::string out = "jackpot_debug block=(" + std::to_string(h.tile_row) + "," + std::to_string(h.tile_col) +
                    ") candidate_thread=" + std::to_string(g.candidate) +
                    " global_block_linear=" + std::to_string(g.block_linear) + " steps=" + std::to_string(steps) +
                    " first_divergence=" + std::to_string(diverged) + " reason=" + reason +
                    " a_noise_seed=" + hex32(a_seed) + " b_noise_seed=" + hex32(b_seed) +
                    int_list("secret_a0_first8", first8(a_raw), 0, 8) +
                    int_list("secret_b0_first8", first8(b_raw), 0, 8) +
                    int_list("noised_a0_first8", first8(a_rows), 0, 8) +
                    int_list("noised_b0_first8", first8(b_cols), 0, 8) + "\n";
  if (diverged < 0) {
    out += "jackpot_debug_result all GPU per-step jackpot entries match CPU replay for the winning candidate\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return true;
  }

  const int s = diverged;
  const std::size_t at = static_cast<std::size_t>(s) * cells;
  // Stays -1 when all values and counts agree and only an index, the XOR or the word is off; the
  // report on the first cell is then left out.
  int first_cell = -1;
  uint32_t values_xor = 0;
  for (std::size_t i = 0; i < cells; ++i) {
    values_xor ^= static_cast<uint32_t>(gpu_values[at + i]);
    if (first_cell < 0 && (gpu_values[at + i] != cpu_acc[at + i] || gpu_counts[at + i] != 1)) {
      first_cell = static_cast<int>(i);
    }
  }

  // The whole tile's accumulators after step s, to find a candidate whose cells hold what
  // the GPU dumped (a kernel that wrote another candidate's values).
  const int TR = h.tile_rows, TC = h.tile_cols;
  const int64_t k_end = static_cast<int64_t>(s + 1) * rank;
  // Summed from byte 0, because the dumped values are running totals: for step 2 with rank 128 the
  // dot product covers bytes 0 to 383. This takes TR * TC dot products, spent only after a
  // divergence.
  std::vector<int32_t> tile_acc(static_cast<std::size_t>(TR) * static_cast<std::size_t>(TC));
  for (int r = 0; r < TR; ++r) {
    for (int c = 0; c < TC; ++c) {
      tile_acc[static_cast<std::size_t>(r) * TC + c] =
          static_cast<int32_t>(dot(&a_tile[static_cast<std::size_t>(r) * k], &b_tile[static_cast<std::size_t>(c) * k], 0, k_end));
    }
  }
  // Candidates are enumerated in the winner's own layout: Hopper's GEMM opens two rows 8 apart
  // (its transcripts are the interleaved cells of its MMA fragments, numbered by consumer
  // thread), the other kernels two rows 32 apart and 64 adjacent columns.
  const bool interleaved = TR == hopper_layout::kTileRows && TC == hopper_layout::kTileCols && g.half == 64 &&
                           opening.rows[1] - opening.rows[0] == static_cast<uint64_t>(hopper_layout::kRowStride);
  std::vector<int> slot_at(interleaved ? cells : 0);  // the cell of each value of a Hopper run
  for (std::size_t slot = 0; slot < slot_at.size(); ++slot) {
    // Builds the inverse of dump_slot, which gives a cell's place in the dump. If cell 5 is dumped
    // at place 9, slot_at[9] is 5, so value i can be traced back to its cell.
    slot_at[static_cast<std::size_t>(hopper_layout::dump_slot(static_cast<int>(slot)))] = static_cast<int>(slot);
  }
  // The lowest candidate whose cells all equal the dumped values, or -1 if none does. It can be
  // the winner itself when the values are right and only the XOR or the word is wrong.
  int matching = -1;
  const int row_groups = TR / 64;
  for (int t = 0; t < g.candidates && matching < 0; ++t) {
    // Copies the winner's geometry and changes only its place in the tile, split from t in the
    // same way as in jackpot_geometry; half stays as it is.
    JackpotGeometry other = g;
    other.row_offset = t % 32;
    other.row_group = (t / 32) % row_groups;
    other.col_group = (t / 32) / row_groups;
    bool same = true;
    for (int i = 0; i < count && same; ++i) {
      const int slot = interleaved ? slot_at[static_cast<std::size_t>(i)] : 0;
      const int row = interleaved ? hopper_layout::cell_row(t, slot) : slot_row(other, i);
      const int col = interleaved ? hopper_layout::cell_col(t, slot) : slot_col(other, i);
      same = tile_acc[static_cast<std::size_t>(row) * TC + col] == gpu_values[at + static_cast<std::size_t>(i)];
    }
    if (same) matching = t;
  }

  const VorexHeadlessJackpotDumpEntry& ge = gpu[s];
  const VorexHeadlessJackpotDumpEntry& ce = cpu[s];
  out += "jackpot_debug_divergence gpu_block=(" + std::to_string(ge.block_x) + "," + std::to_string(ge.block_y) +
         ") gpu_k_tile=" + std::to_string(ge.k_tile) + " gpu_transcript_idx=" + std::to_string(ge.transcript_idx) +
         " gpu_ll=" + std::to_string(ge.ll) + " cpu_ll=" + std::to_string(ce.ll) +
         " gpu_xored_tile=0x" + hex_word(ge.xored_tile) + " gpu_values_xor=0x" + hex_word(values_xor) +
         " cpu_xored_tile=0x" + hex_word(ce.xored_tile) + " gpu_word=0x" + hex_word(ge.transcript_word) +
         " cpu_word=0x" + hex_word(ce.transcript_word) + " first_cell_diff=" + std::to_string(first_cell) +
         " matching_candidate_in_tile=" + std::to_string(matching) + "\n";

  const int64_t k0 = static_cast<int64_t>(s) * rank;
  if (first_cell >= 0) {
    // Splits the cell number into its opened row and column: with half = 64, cell 70 is row 1,
    // column 6.
    const int rr = first_cell / g.half, col = first_cell % g.half;
    out += "jackpot_debug_first_cell rr=" + std::to_string(rr) + " col=" + std::to_string(col) +
           " gpu_accum=" + std::to_string(gpu_values[at + first_cell]) +
           " cpu_accum=" + std::to_string(cpu_acc[at + first_cell]) +
           " gpu_count=" + std::to_string(gpu_counts[at + first_cell]) + "\n";
    // Covers the bytes of step s alone, so the products add up to what this step should
    // contribute, not to the accumulator printed above. The list has rank entries, whatever number
    // its label carries.
    std::vector<int32_t> products;
    for (int64_t kk = k0; kk < k0 + rank; ++kk) {
      products.push_back(static_cast<int32_t>(static_cast<int8_t>(a_rows[static_cast<std::size_t>(rr) * k + kk])) *
                         static_cast<int32_t>(static_cast<int8_t>(b_cols[static_cast<std::size_t>(col) * k + kk])));
    }
    out += int_list("cpu_products128", products, 0, products.size()) + "\n";
  }

  // Rank oracle: the backend's own one-tile GEMM over step s's k window. Its product is what
  // the step added to each accumulator, so it is compared with the dump's increase over the
  // step (the values themselves at step 0).
  std::vector<int8_t> a_win(static_cast<std::size_t>(TR) * rank), b_win(static_cast<std::size_t>(TC) * rank);
  for (int r = 0; r < TR; ++r) {
    // The window is packed: row r starts at r * rank here but at r * k + k0 in the tile. With rank
    // 128, step 2 takes bytes 256 to 383 of each row.
    std::memcpy(&a_win[static_cast<std::size_t>(r) * rank], &a_tile[static_cast<std::size_t>(r) * k + k0], rank);
  }
  for (int c = 0; c < TC; ++c) {
    std::memcpy(&b_win[static_cast<std::size_t>(c) * rank], &b_tile[static_cast<std::size_t>(c) * k + k0], rank);
  }
  const std::size_t tile_cells = static_cast<std::size_t>(TR) * TC;
  DeviceBuffer da, db, dc, dcounts;
  da = allocate_device(a_win.size());
  db = allocate_device(b_win.size());
  dc = allocate_device(tile_cells * sizeof(int32_t));
  dcounts = allocate_device(tile_cells * sizeof(int32_t));
  check_cuda(cudaMemcpy(da.as<void>(), a_win.data(), a_win.size(), cudaMemcpyHostToDevice), "copy rank A tile");
  check_cuda(cudaMemcpy(db.as<void>(), b_win.data(), b_win.size(), cudaMemcpyHostToDevice), "copy rank B tile");
  // Newly allocated device memory has no defined content, so both outputs start from zero; the
  // test below expects a count of exactly 1 per opened cell.
  check_cuda(cudaMemset(dc.as<void>(), 0, dc.bytes()), "clear rank C tile");
  check_cuda(cudaMemset(dcounts.as<void>(), 0, dcounts.bytes()), "clear rank count tile");
  if (hit.backend == nullptr || hit.backend->debug_gemm_tile == nullptr) {
    throw std::runtime_error("debug rank gemm tile: the backend has no GEMM tile check");
  }
  check_cuda(static_cast<cudaError_t>(hit.backend->debug_gemm_tile(da.as<int8_t>(), db.as<int8_t>(),
                                                                   dc.as<int32_t>(), dcounts.as<int32_t>(),
                                                                   TR, TC, rank, nullptr)),
             "debug rank gemm tile");
  // Waits for the whole device, so the results are finished whichever stream the backend used.
  check_cuda(cudaDeviceSynchronize(), "debug rank gemm synchronize");
  std::vector<int32_t> oracle(tile_cells), oracle_counts(tile_cells);
  check_cuda(cudaMemcpy(oracle.data(), dc.as<void>(), dc.bytes(), cudaMemcpyDeviceToHost), "copy rank C tile");
  check_cuda(cudaMemcpy(oracle_counts.data(), dcounts.as<void>(), dcounts.bytes(), cudaMemcpyDeviceToHost),
             "copy rank count tile");
  // The winner's cells are the opened rows and columns (value i: row i / C, column i % C),
  // whatever the kernel's candidate layout.
  int oracle_mismatches = 0, oracle_bad_counts = 0;
  for (int i = 0; i < count; ++i) {
    // The opening holds indices into the full operands, so the tile's base is taken off: row 200
    // in a tile that starts at row 192 is local row 8.
    const std::size_t cell = static_cast<std::size_t>(opening.rows[static_cast<std::size_t>(i) / C] - row_base) * TC +
                             static_cast<std::size_t>(opening.cols[static_cast<std::size_t>(i) % C] - col_base);
    // The same cell of the previous step lies `cells` places earlier. Subtracting as unsigned
    // undoes a wrapped accumulator: going from 2147483640 to -2147483640 gives a gain of 16.
    const uint32_t before = s > 0 ? static_cast<uint32_t>(gpu_values[at - cells + i]) : 0u;
    const int32_t step_gain = static_cast<int32_t>(static_cast<uint32_t>(gpu_values[at + i]) - before);
    if (oracle[cell] != step_gain) ++oracle_mismatches;
    if (oracle_counts[cell] != 1) ++oracle_bad_counts;
  }
  std::vector<int32_t> step_counts(cells);
  for (std::size_t i = 0; i < cells; ++i) step_counts[i] = static_cast<int32_t>(gpu_counts[at + i]);
  // Zero mismatches mean that the dump's gain in this step equals the backend's own tile product,
  // even where the CPU replay disagrees.
  out += "jackpot_debug_rank_oracle candidate_row_group=" + std::to_string(g.row_group) +
         " candidate_col_group=" + std::to_string(g.col_group) + " row_offset=" + std::to_string(g.row_offset) +
         " oracle_vs_dump_mismatches=" + std::to_string(oracle_mismatches) +
         " oracle_bad_counts=" + std::to_string(oracle_bad_counts) + "\n";
  out += int_list("gpu_accum128", gpu_values, at, cells) + "\n";
  out += int_list("gpu_accum128_counts", step_counts, 0, cells) + "\n";
  out += int_list("cpu_accum128", cpu_acc, at, cells) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return false;
}

// ---------------------------------------------------------------------------------------
// Transcript comparison
// ---------------------------------------------------------------------------------------

namespace {

// The keyed hash of a transcript whose every cell restarts at zero at each rank step.
Digest32 rank_local_hash(const std::vector<uint8_t>& a_rows, const std::vector<uint8_t>& b_cols, std::size_t R,
                         std::size_t C, int k, int rank, const Digest32& key) {
  // Folds like the cumulative replay, but each step's XOR is taken from that step's window alone.
  // A kernel that fails to carry its accumulators from step to step would end with this hash,
  // which is why it is logged beside the cumulative one.
  uint32_t state[kTranscriptWords] = {};
  for (int s = 0; s < k / rank; ++s) {
    uint32_t x = 0;
    for (std::size_t r = 0; r < R; ++r) {
      for (std::size_t c = 0; c < C; ++c) {
        x ^= dot(&a_rows[r * k], &b_cols[c * k], static_cast<int64_t>(s) * rank, static_cast<int64_t>(s + 1) * rank);
      }
    }
    transcript_fold(state, static_cast<uint32_t>(s + 1), x);
  }
  return transcript_state_hash(state, key);
}

// Whether the transcript of tile rows r1, r2 by the given tile columns ends in `state`.
bool block_state_is(const std::vector<uint8_t>& a_tile, const std::vector<uint8_t>& b_tile, int r1, int r2,
                    const std::vector<int>& cols, int k, int rank, const Digest32& key, const uint32_t* state) {
  // The chosen rows and columns are packed into buffers of their own, because the transcript
  // function is given consecutive k-byte rows.
  std::vector<uint8_t> a(2 * static_cast<std::size_t>(k)), b(cols.size() * static_cast<std::size_t>(k));
  std::memcpy(&a[0], &a_tile[static_cast<std::size_t>(r1) * k], k);
  std::memcpy(&a[k], &a_tile[static_cast<std::size_t>(r2) * k], k);
  for (std::size_t j = 0; j < cols.size(); ++j) {
    std::memcpy(&b[j * k], &b_tile[static_cast<std::size_t>(cols[j]) * k], k);
  }
  // Only the sizes are set and the indices stay zero, as the buffers already hold the chosen rows
  // and columns in order.
  RowColIndices shape;
  shape.rows.resize(2);
  shape.cols.resize(cols.size());
  uint32_t got[kTranscriptWords];
  tile_transcript_hash(a.data(), b.data(), shape, key, k, rank, got);
  // Compares the raw state and not the keyed hash; `state` must point to kTranscriptWords words.
  return std::memcmp(got, state, sizeof got) == 0;
}

// Where in the tile a two-row, 64-column block with the kernel's state lies: first in the
// interleaved layout of the MMA fragments, then in the candidate layout. Blocks that would
// reach past the tile are skipped.
std::string locate_state(const std::vector<uint8_t>& a_tile, const std::vector<uint8_t>& b_tile, int TR, int TC,
                         int k, int rank, const Digest32& key, const uint32_t* state) {
  auto text = [](const char* prefix, int rg, int cg, int ro, int r1, int r2, int c0) {
    return std::string(prefix) + "row_group=" + std::to_string(rg) + " col_group=" + std::to_string(cg) +
           " row_offset=" + std::to_string(ro) + " local_rows=" + std::to_string(r1) + "," + std::to_string(r2) +
           " local_col0=" + std::to_string(c0);
  };
  // Each test replays a full transcript, so the cost grows with the tile: 256 x 256 gives 4 * 4 *
  // 32 = 512 blocks per pass. The search ends at the first match, so the interleaved layout wins
  // if both would fit.
  for (int pass = 0; pass < 2; ++pass) {
    for (int rg = 0; rg < TR / 64; ++rg) {
      for (int cg = 0; cg < TC / 64; ++cg) {
        for (int ro = 0; ro < 32; ++ro) {
          int r1, r2;
          std::vector<int> cols;
          if (pass == 0) {
            // Offsets 0 to 31 run through the first 8 rows of each 16-row band, and the partner
            // row lies 8 below. With rg = 1 and ro = 13, r1 = 64 + 16 + 5 = 85 and r2 = 93.
            r1 = rg * 64 + (ro / 8) * 16 + ro % 8;
            r2 = r1 + 8;
            for (int j = 0; j < 32; ++j) {
              // Takes pairs of adjacent columns, 8 apart: cg = 1 gives 2, 3, 10, 11 and so on up
              // to 250, 251.
              cols.push_back(2 * cg + 8 * j);
              cols.push_back(2 * cg + 8 * j + 1);
            }
          } else {
            // The same placement as slot_row and slot_col with half = 64: rg = 1 and ro = 5 give
            // rows 69 and 101.
            r1 = rg * 64 + ro;
            r2 = r1 + 32;
            for (int j = 0; j < 64; ++j) cols.push_back(cg * 64 + j);
          }
          // The columns are in ascending order and r2 lies below r1, so testing these two bounds
          // the whole block.
          if (r2 >= TR || cols.back() >= TC) continue;
          if (block_state_is(a_tile, b_tile, r1, r2, cols, k, rank, key, state)) {
            // The "raw " prefix marks a match in the candidate layout, and an interleaved match
            // has none.
            return text(pass == 0 ? "" : "raw ", rg, cg, ro, r1, r2, cols.front());
          }
        }
      }
    }
  }
  return "none";
}

// Cuts the list at limit without marking that it was cut.
std::string joined(const std::vector<uint64_t>& v, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < v.size() && i < limit; ++i) out += (i ? "," : "") + std::to_string(v[i]);
  return out;
}

std::string signed_bytes(const std::vector<uint8_t>& row) {
  std::string out;
  const std::vector<int32_t> v = first8(row);
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
  return out;
}

}  // namespace

TranscriptComparison compare_hit_transcript(const HitReplaySource& hit, const std::string& job_id,
                                            const Digest32& a_root, const Digest32& b_root) {
  const HostSignalHeader& h = hit.header;
  // Throws on a bad header before any of its indices is used to read device rows.
  check_hit_cells(h, hit.m, hit.n);
  // The A noise seed is the key of every transcript hash computed here; the B seed is only logged.
  const Digest32 key = copy_seed(hit.a_noise_seed, "copy debug GPU A noise seed");
  const Digest32 b_seed = copy_seed(hit.b_noise_seed, "copy debug GPU B noise seed");
  const RowColIndices opening = jackpot_opening_indices(h);
  const int k = hit.k, rank = hit.rank;
  const auto a_rows = gather_device_rows(hit.a_noised, opening.rows, k, "copy A' debug rows");
  const auto b_cols = gather_device_rows(hit.b_noised, opening.cols, k, "copy B' debug rows");

  TranscriptComparison out;
  uint32_t cpu_state[kTranscriptWords] = {};
  out.cpu_cumulative = tile_transcript_hash(a_rows.data(), b_cols.data(), opening, key, k, rank, cpu_state);
  out.cpu_rank_local = rank_local_hash(a_rows, b_cols, opening.rows.size(), opening.cols.size(), k, rank, key);
  out.kernel_state_hash = transcript_state_hash(h.transcript_state, key);
  std::memcpy(out.cpu_state.data(), cpu_state, 64);
  std::memcpy(out.kernel_state.data(), h.transcript_state, 64);

  Digest32 gpu_hash{};
  std::memcpy(gpu_hash.data(), h.kernel_hash, 32);
  // The hash is tested first and the stored state only if the hash agrees, so one hit logs at most
  // one mismatch. Neither case throws: the caller sees the result in match.
  if (gpu_hash != out.cpu_cumulative) {
    out.match = false;
    log_line(LogLevel::kError, "jackpot_verify",
             "MISMATCH gpu=" + hex32(gpu_hash) + " cpu_replay=" + hex32(out.cpu_cumulative));
  } else if (out.kernel_state_hash != out.cpu_cumulative) {
    // The hash agrees but the state the kernel reports does not: the kernel hashed one state
    // and stored another.
    out.match = false;
    log_line(LogLevel::kError, "jackpot_verify",
             "MISMATCH kernel_transcript_hash=" + hex32(out.kernel_state_hash) +
                 " cpu_replay=" + hex32(out.cpu_cumulative));
  } else {
    log_line(LogLevel::kDebug, "jackpot_verify", "ok");
  }

  const uint64_t row_base = static_cast<uint64_t>(h.tile_row) * static_cast<uint64_t>(h.tile_rows);
  const uint64_t col_base = static_cast<uint64_t>(h.tile_col) * static_cast<uint64_t>(h.tile_cols);
  const auto a_tile = copy_device_rows_to_host(hit.a_noised, row_base, static_cast<uint64_t>(h.tile_rows), k,
                                               "copy A' debug tile");
  const auto b_tile = copy_device_rows_to_host(hit.b_noised, col_base, static_cast<uint64_t>(h.tile_cols), k,
                                               "copy B' debug tile");
  // Searches for the state the kernel reported, not the CPU's, so after a mismatch it can show
  // which block the kernel really computed. It runs on a match too, and its result does not change
  // match.
  out.where = locate_state(a_tile, b_tile, h.tile_rows, h.tile_cols, k, rank, key, h.transcript_state);

  log_line(LogLevel::kInfo, "transcmp",
           "TRANSCMP gpu_found_hash=" + hex32(gpu_hash) + " cpu_cumulative=" + hex32(out.cpu_cumulative) +
               " cpu_rank_local=" + hex32(out.cpu_rank_local) +
               " kernel_transcript_hash=" + hex32(out.kernel_state_hash) + " match=" + out.where +
               " h=" + std::to_string(opening.rows.size()) + " w=" + std::to_string(opening.cols.size()) +
               " job=" + escape_log_text(job_id) + " a_rows=" + joined(opening.rows, opening.rows.size()) +
               " b_cols=" + joined(opening.cols, 12) + " gpu_noised_a0=" + signed_bytes(a_rows) +
               " gpu_noised_b0=" + signed_bytes(b_cols) + " gpu_a_seed=" + hex32(key) +
               " gpu_b_seed=" + hex32(b_seed) + " gpu_a_root=" + hex32(a_root) + " gpu_b_root=" + hex32(b_root));
  return out;
}

}  // namespace kovra
