#pragma once
// One expectation for an emulated kernel's hit report against its CPU reference: the whole
// HostSignalHeader byte for byte, the done flag equal and the lock released.
#include <gtest/gtest.h>

#include <cstring>

#include "backends/backend_table.h"

namespace kovra {

inline void expect_same_hit_report(const HostSignalHeader& got, const HostSignalSync& got_sync,
                                   const HostSignalHeader& want, const HostSignalSync& want_sync) {
  EXPECT_EQ(got.found, want.found);
  EXPECT_EQ(std::memcmp(&got, &want, sizeof(HostSignalHeader)), 0)
      << "tile " << got.tile_row << "," << got.tile_col << " candidate " << got.subtile_hint
      << " (reference " << want.tile_row << "," << want.tile_col << " candidate "
      << want.subtile_hint << ")";
  EXPECT_EQ(got_sync.done, want_sync.done);
  EXPECT_EQ(got_sync.lock, 0u);
}

}  // namespace kovra
