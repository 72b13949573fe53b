// One unit of work: the incomplete block header, its identity at the pool, the mining profile
// and the 256-bit share target. A plain value: every holder owns its copy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pool/target.h"

namespace kovra {

// Column offsets {0, 1, ..., 63} of every default tile profile.
std::vector<int32_t> default_cols_pattern();

struct MiningJob {
  std::vector<uint8_t> header;      // incomplete block header; input of the job key
  std::string header_b64;           // standard Base64 of header
  std::string target_text;          // decimal target from the local gateway; empty for pool jobs
  std::string job_id;               // the pool's job id, sent back with every share
  uint64_t generation = 0;          // 1.. for pool jobs; 0 = not from the pool / no job
  uint64_t target_epoch = 0;        // raised by every re-target of the same job (new difficulty)
  bool clean = true;                // clean-jobs flag of the notification
  std::string share_nbits;          // compact target the target came from, as hex text
  double difficulty = 0.0;          // pool difficulty of share_nbits (before the factor)
  int32_t m = 131072;               // rows of A
  int32_t n = 131072;               // rows of B (B is n x k)
  int32_t k = 4096;                 // inner dimension
  int32_t rank = 128;               // noise rank, also the transcript chunk length
  std::vector<int32_t> rows_pattern{0, 32};
  std::vector<int32_t> cols_pattern = default_cols_pattern();
  Uint256 target;                   // share target: pool target * difficulty factor
};

}  // namespace kovra
