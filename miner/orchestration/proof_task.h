// One hit on its way to the pool: the proof the GPU is filling and everything the share line
// and the submission need. Created by the mining thread, consumed by the proof worker (or by
// the mining thread itself in synchronous mode).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frame/cuda_owner.h"
#include "pool/mining_job.h"

namespace kovra {

struct PlainProofPlan;

struct ProofTask {
  // Receives the filled PlainProof; ready once proof_event has fired.
  std::shared_ptr<std::vector<uint8_t>> compact_proof;
  CudaEvent proof_event;
  // Template and copy jobs whose host bytes the queued copies read; kept until the task ends.
  std::shared_ptr<PlainProofPlan> plan;
  MiningJob job;
  std::string job_key_hex;
  std::array<uint8_t, 32> a_root{}, b_root{}, a_noise_seed{}, b_noise_seed{};
  std::array<uint8_t, 32> cpu_replay_kernel_hash{}, cpu_rank_local_hash{}, kernel_transcript_hash{};
  std::array<uint8_t, 64> cpu_transcript{}, kernel_transcript{};
  std::string kernel_transcript_match;
  int64_t proof_start_ns = 0;
  int64_t fill_issued_ns = 0;
  bool debug_transcript = false;

  ProofTask() = default;
  ProofTask(ProofTask&&) = default;
  ProofTask& operator=(ProofTask&&) = default;
  ProofTask(const ProofTask&) = delete;
  ProofTask& operator=(const ProofTask&) = delete;
};

// One encoded share waiting to be sent.
struct SubmitTask {
  std::string encoded_proof;
  MiningJob job;
};

// Obsolete work: the pool has replaced its job with a clean job (clean_generation, the
// newest clean job known, is newer). A job replaced without the clean flag still takes shares.
inline bool is_obsolete(uint64_t job_generation, uint64_t clean_generation) {
  return clean_generation != 0 && job_generation < clean_generation;
}

// The plainproof line's message (component "proof", DEBUG), without the debug-transcript tail.
struct PlainProofLine {
  std::size_t raw_bytes = 0;
  std::size_t b64_chars = 0;
  std::string job_key_hex;
  std::array<uint8_t, 32> a_root{}, b_root{}, a_noise_seed{}, b_noise_seed{};
  double compact_d2h_seconds = 0, gpu_proof_seconds = 0, b64_seconds = 0;
};
std::string plainproof_message(const PlainProofLine& p);

// The plainproof line of a finished proof task: its sizes, key, roots and seeds, and the times
// from the fill to the event wait (waited_ns), from the proof's start to the end of the
// encoding (encoded_ns) and of the encoding itself (from b64_start_ns).
PlainProofLine plainproof_line(const ProofTask& task, std::size_t b64_chars, int64_t waited_ns,
                               int64_t b64_start_ns, int64_t encoded_ns);

}  // namespace kovra
