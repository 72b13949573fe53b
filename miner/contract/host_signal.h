#pragma once
// The records a mining kernel writes for the host: the report of a hit (HostSignalHeader),
// the device area through which one block of a launch reports (HostSignalSync), and the
// jackpot debug dump. Their byte layouts are fixed: the host, the kernels and the debug
// tooling read them by offset.

#include <cstddef>
#include <cstdint>

#include "pow/transcript_core.h"  // kTranscriptWords

namespace kovra {

constexpr int kSignalRowColEntries = 256;

// Result of one mining launch, 1280 bytes, cleared by the host before every attempt and
// read after the attempt's stream has been synchronised. A kernel writes every byte it
// owns before it sets `found`, so the record is complete whenever `found` is 1.
struct HostSignalHeader {
  uint32_t found;                                  // 0: 1 when a tile met the target
  uint8_t kernel_bytes0[36];                       // 4
  uint32_t tile_row;                               // 40: in units of tile_rows
  uint32_t tile_col;                               // 44: in units of tile_cols
  uint8_t kernel_bytes1[4];                        // 48
  int32_t subtile_hint;                            // 52: winning candidate inside the tile
  uint8_t kernel_bytes2[8];                        // 56
  uint16_t count;                                  // 64: cells listed in rows/cols
  uint16_t rows[kSignalRowColEntries];             // 66: row offset of cell i inside the tile
  uint16_t cols[kSignalRowColEntries];             // 578: column offset of cell i
  uint8_t kernel_bytes3[14];                       // 1090
  int32_t tile_rows;                               // 1104
  int32_t tile_cols;                               // 1108
  uint8_t kernel_bytes4[4];                        // 1112
  uint32_t transcript_state[kTranscriptWords];     // 1116: the winner's 16-word state
  uint8_t kernel_hash[32];                         // 1180: keyed hash of that state
  uint8_t kernel_bytes5[68];                       // 1212
};
static_assert(sizeof(HostSignalHeader) == 1280, "HostSignalHeader is 1280 bytes");
static_assert(offsetof(HostSignalHeader, found) == 0, "found");
static_assert(offsetof(HostSignalHeader, tile_row) == 40, "tile_row");
static_assert(offsetof(HostSignalHeader, tile_col) == 44, "tile_col");
static_assert(offsetof(HostSignalHeader, subtile_hint) == 52, "subtile_hint");
static_assert(offsetof(HostSignalHeader, count) == 64, "count");
static_assert(offsetof(HostSignalHeader, rows) == 66, "rows");
static_assert(offsetof(HostSignalHeader, cols) == 578, "cols");
static_assert(offsetof(HostSignalHeader, tile_rows) == 1104, "tile_rows");
static_assert(offsetof(HostSignalHeader, tile_cols) == 1108, "tile_cols");
static_assert(offsetof(HostSignalHeader, transcript_state) == 1116, "transcript_state");
static_assert(offsetof(HostSignalHeader, kernel_hash) == 1180, "kernel_hash");

// Device area that lets exactly one thread block of a launch report: word 0 is the report
// lock (compare-and-swap 0 -> 1), word 1 the done flag (blocks end once it is 1). Cleared
// by the host before every attempt, never read by it.
struct HostSignalSync {
  uint32_t lock;
  uint32_t done;
};
static_assert(sizeof(HostSignalSync) == 8, "HostSignalSync is 8 bytes");
static_assert(offsetof(HostSignalSync, lock) == 0, "lock");
static_assert(offsetof(HostSignalSync, done) == 4, "done");

// One entry of the jackpot debug dump: one candidate at one rank step. Entry e owns value
// slots e * count .. e * count + count - 1 of the parallel `values` and `value_counts`
// arrays (count = the header's cell count).
struct VorexHeadlessJackpotDumpEntry {
  uint32_t block_x;          // tile row index
  uint32_t block_y;          // tile column index
  uint32_t k_tile;           // last 64-wide K block of the step
  uint32_t transcript_idx;   // state word folded at this step
  uint32_t xored_tile;       // XOR of the candidate's accumulators after the step
  uint32_t transcript_word;  // the state word after folding
  uint32_t ll;               // K steps done
};
static_assert(sizeof(VorexHeadlessJackpotDumpEntry) == 28, "dump entry is 28 bytes");
static_assert(offsetof(VorexHeadlessJackpotDumpEntry, block_x) == 0, "block_x");
static_assert(offsetof(VorexHeadlessJackpotDumpEntry, block_y) == 4, "block_y");
static_assert(offsetof(VorexHeadlessJackpotDumpEntry, k_tile) == 8, "k_tile");
static_assert(offsetof(VorexHeadlessJackpotDumpEntry, transcript_idx) == 12, "transcript_idx");
static_assert(offsetof(VorexHeadlessJackpotDumpEntry, xored_tile) == 16, "xored_tile");
static_assert(offsetof(VorexHeadlessJackpotDumpEntry, transcript_word) == 20, "transcript_word");
static_assert(offsetof(VorexHeadlessJackpotDumpEntry, ll) == 24, "ll");

constexpr uint64_t kSignalHeaderBytes = sizeof(HostSignalHeader);
constexpr uint64_t kSignalSyncBytes = sizeof(HostSignalSync);

// The jackpot dump a debug launch fills (a backend's slot 5): the entries, their value runs
// and value counts, and the transcript steps per candidate.
struct JackpotDumpArgs {
  VorexHeadlessJackpotDumpEntry* entries;
  int32_t* values;
  uint32_t* value_counts;
  int steps;
};

}  // namespace kovra
