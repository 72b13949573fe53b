/*
 * Turns a signal header's tile position into the matrix-wide rows and columns to open, taken from
 * the subtile hint when extgemm_path_noted() is true and from the recorded row and column entries
 * otherwise.
 */
#include "backends/opening_indices.h"

#include "backends/extgemm.h"

#include <set>

namespace kovra {

namespace {

// Bases in 64 bits: the tile indices widened without sign, the tile sizes with sign.
int64_t row_base(const HostSignalHeader& h) {
  return static_cast<int64_t>(static_cast<uint64_t>(h.tile_row)) * static_cast<int64_t>(h.tile_rows);
}
int64_t col_base(const HostSignalHeader& h) {
  return static_cast<int64_t>(static_cast<uint64_t>(h.tile_col)) * static_cast<int64_t>(h.tile_cols);
}

}  // namespace

RowColIndices subtile_hint_opening(const HostSignalHeader& header) {
  // For a hint of 101, r = 64 + 5 = 69 and c0 = 64, giving tile rows 69 and 101 and columns 64 to
  // 127.
  const int32_t d = header.subtile_hint;  // C++ division truncates toward zero
  const int64_t r = static_cast<int64_t>(((d / 32) % 2) * 64 + d % 32);
  const int64_t c0 = static_cast<int64_t>(64) * (d / 64);
  RowColIndices out;
  out.rows = {static_cast<uint64_t>(row_base(header) + r), static_cast<uint64_t>(row_base(header) + r + 32)};
  for (int64_t c = 0; c < 64; ++c) out.cols.push_back(static_cast<uint64_t>(col_base(header) + c0 + c));
  return out;
}

RowColIndices jackpot_opening_indices(const HostSignalHeader& header) {
  if (extgemm_path_noted()) return subtile_hint_opening(header);
  const int entries = header.count < kSignalRowColEntries ? header.count : kSignalRowColEntries;
  // The sets drop duplicates and sort ascending. A count of zero or less leaves both lists empty.
  std::set<uint16_t> rows, cols;
  for (int i = 0; i < entries; ++i) {
    rows.insert(header.rows[i]);
    cols.insert(header.cols[i]);
  }
  RowColIndices out;
  for (uint16_t r : rows) out.rows.push_back(static_cast<uint64_t>(row_base(header) + r));
  for (uint16_t c : cols) out.cols.push_back(static_cast<uint64_t>(col_base(header) + c));
  return out;
}

}  // namespace kovra
