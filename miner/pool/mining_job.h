// One unit of work: the incomplete block header, its identity at the pool, the mining profile
// and the 256-bit share target. A plain value: every holder owns its copy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pool/target.h"
#include "pow/mining_profile.h"

namespace kovra {

struct MiningJob {
  std::vector<uint8_t> header;      // incomplete block header; input of the job key
  std::string header_b64;           // standard Base64 of header
  std::string target_text;          // decimal target from the local gateway; empty for pool jobs
  std::string job_id;               // the pool's job id, sent back with every share
  uint64_t generation = 0;          // 1.. for pool jobs; 0 = not from the pool / no job
  uint64_t target_epoch = 0;        // raised by every re-target of the same job (new difficulty)
  // Clean-jobs flag of the notification: work of older jobs is obsolete. Cleared for a job the
  // pool announces again (the same id, header and profile as the job before it).
  bool clean = true;
  std::string share_nbits;          // compact target the target came from, as hex text
  double difficulty = 0.0;          // pool difficulty of share_nbits (before the factor)
  MiningProfile profile;            // the shape the job was issued for
  Uint256 target;                   // share target: pool target * difficulty factor
};

}  // namespace kovra
