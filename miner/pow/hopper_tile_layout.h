#pragma once
// Where the Hopper GEMM's transcripts lie in its 128 x 256 tile: the one definition that the
// kernel's report, its CPU twin, the coordinate dump and the replay check follow.
//
// The two consumer warp groups each run a 64 x 256 warpgroup MMA; in it a thread holds 128
// int32 accumulators, rows {r, r + 8} by columns {c + e + 8j : e in {0, 1}, j < 32}. Those
// 2 x 64 cells are the thread's transcript (the job key's Hopper tile pattern), so a tile has
// one transcript per consumer thread, 256 in all. Consumer thread t (0..255):
//   warp group g = t / 128, warp w = (t / 32) % 4, lane l = t % 32;
//   origin row r = 64 g + 16 w + l / 4, origin column c = 2 (l % 4).
// Cell `slot` (0..127) of a transcript is the thread's accumulator value `slot` in the MMA's
// own order: row r + 8 ((slot / 2) % 2), column c + (slot % 2) + 8 (slot / 4). The header's
// row and column lists and the coordinate dump name the cells in this order.

#include <cstdint>

#include "pow/transcript_core.h"  // KOVRA_TRANSCRIPT_HD

namespace kovra {
namespace hopper_layout {

constexpr int kTileRows = 128;
constexpr int kTileCols = 256;
constexpr int kTranscripts = 256;       // one per consumer thread
constexpr int kCellsPerTranscript = 128;
constexpr int kRowStride = 8;           // the second row lies 8 below the first
constexpr int kPairStride = 8;          // column pairs 8 apart

KOVRA_TRANSCRIPT_HD int origin_row(int t) {
  return 64 * (t / 128) + 16 * ((t / 32) % 4) + (t % 32) / 4;
}
KOVRA_TRANSCRIPT_HD int origin_col(int t) { return 2 * (t % 4); }

KOVRA_TRANSCRIPT_HD int cell_row(int t, int slot) {
  return origin_row(t) + kRowStride * ((slot / 2) % 2);
}
KOVRA_TRANSCRIPT_HD int cell_col(int t, int slot) {
  return origin_col(t) + (slot % 2) + kPairStride * (slot / 4);
}
// Whether cell `slot` lies in the transcript's first row (each column appears once there).
KOVRA_TRANSCRIPT_HD bool first_row_cell(int slot) { return (slot / 2) % 2 == 0; }

// The replay check's enumeration of a 128 x 256 dump: row group g (0..1), column pair c
// (0..3) and row offset o (0..31) name consumer thread t.
KOVRA_TRANSCRIPT_HD int transcript_of_replay(int g, int c, int o) {
  return 128 * g + 32 * (o / 8) + 4 * (o % 8) + c;
}

}  // namespace hopper_layout
}  // namespace kovra
