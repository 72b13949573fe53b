#pragma once
// The order in which the Hopper GEMM's debug instance and its CPU twin write a transcript's
// cells into the jackpot dump (the cells themselves are pow/hopper_tile_layout.h's).
//
// The jackpot replay opens the transcript's two rows and its 64 columns in ascending order
// and reads value 64 i + j of a step's run as row i, column j. Cell `slot` lies in row
// (slot / 2) % 2 of the two and in column 2 (slot / 4) + slot % 2 of the 64 (the columns
// c, c + 1, c + 8, c + 9, ... ascend), so the second row's values follow the whole first row.

#include "pow/hopper_tile_layout.h"

namespace kovra {
namespace hopper_layout {

KOVRA_TRANSCRIPT_HD int dump_slot(int slot) {
  return 64 * ((slot / 2) % 2) + 2 * (slot / 4) + slot % 2;
}

}  // namespace hopper_layout
}  // namespace kovra
