// Opened rows and columns of a reported hit.

#include <gtest/gtest.h>

#include <cstring>

#include "backends/opening_indices.h"

namespace kovra {
namespace {

HostSignalHeader header_with(uint32_t tile_row, uint32_t tile_col, int32_t tile_rows, int32_t tile_cols,
                             std::vector<std::pair<uint16_t, uint16_t>> cells) {
  HostSignalHeader h;
  // Clears the whole struct, so list entries past count and fields not set below read as zero.
  std::memset(&h, 0, sizeof h);
  h.found = 1;
  h.tile_row = tile_row;
  h.tile_col = tile_col;
  h.tile_rows = tile_rows;
  h.tile_cols = tile_cols;
  h.count = static_cast<uint16_t>(cells.size());
  // The cells are (row, column) pairs inside the tile, stored in the order given. There must be no
  // more of them than the header's lists can hold.
  for (size_t i = 0; i < cells.size(); ++i) {
    h.rows[i] = cells[i].first;
    h.cols[i] = cells[i].second;
  }
  return h;
}

TEST(JackpotOpeningIndices, Table) {
  struct Case {
    HostSignalHeader header;
    std::vector<uint64_t> rows, cols;
  };
  // In the second case the tile starts at row 3 * 128 = 384 and column 1 * 256 = 256, so rows {0,
  // 32} become {384, 416} and columns {5, 4} come back sorted as {260, 261}.
  const Case cases[] = {
      {header_with(0, 0, 128, 256, {}), {}, {}},
      // tile row 3 of 128 rows, rows {0, 32}; a repeated row with other columns appears once
      {header_with(3, 1, 128, 256, {{32, 5}, {0, 5}, {32, 4}}), {384, 416}, {260, 261}},
      // indices above 2^31 - 1 stay unsigned
      {header_with(0x80000000u, 0, 128, 128, {{1, 2}}), {(uint64_t(0x80000000u) << 7) + 1}, {2}},
  };
  for (const auto& c : cases) {
    const RowColIndices got = jackpot_opening_indices(c.header);
    EXPECT_EQ(c.rows, got.rows);
    EXPECT_EQ(c.cols, got.cols);
  }
}

TEST(JackpotOpeningIndices, CountBeyondTheListsReadsOnlyTheLists) {
  HostSignalHeader h = header_with(0, 0, 128, 256, {});
  for (int i = 0; i < kSignalRowColEntries; ++i) {
    h.rows[i] = static_cast<uint16_t>(i % 4);
    h.cols[i] = static_cast<uint16_t>(i % 8);
  }
  h.count = 0xffff;  // a corrupt count must not read the bytes after the lists
  h.tile_rows = 128;
  const RowColIndices got = jackpot_opening_indices(h);
  EXPECT_EQ((std::vector<uint64_t>{0, 1, 2, 3}), got.rows);
  EXPECT_EQ(8u, got.cols.size());
}

TEST(SubtileHintOpening, BlocksOfTwoRowsBySixtyFourColumns) {
  struct Case {
    int32_t hint;
    uint64_t row0, col0;
  };
  // Each 64 x 64 block holds 32 hints, and hints go down the rows before moving right. Hint 63 is
  // 63 - 32 = 31 rows into the second block, row 64 + 31 = 95. Hint 255 is 3 * 64 + 63, so column
  // 3 * 64 = 192 and row 95 again.
  const Case cases[] = {{0, 0, 0}, {31, 31, 0}, {32, 64, 0}, {63, 95, 0}, {64, 0, 64}, {255, 95, 192}};
  for (const auto& c : cases) {
    HostSignalHeader h = header_with(2, 1, 128, 256, {});
    h.subtile_hint = c.hint;
    const RowColIndices got = subtile_hint_opening(h);
    EXPECT_EQ((std::vector<uint64_t>{256 + c.row0, 256 + c.row0 + 32}), got.rows) << c.hint;
    ASSERT_EQ(64u, got.cols.size());
    EXPECT_EQ(256 + c.col0, got.cols.front());
    EXPECT_EQ(256 + c.col0 + 63, got.cols.back());
  }
}

}  // namespace
}  // namespace kovra
