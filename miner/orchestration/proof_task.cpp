/*
 * Builds the plainproof log line in two steps: plainproof_line gathers a task's values into a
 * plain struct and turns nanosecond stamps into seconds, and plainproof_message formats that
 * struct without needing the task.
 */
#include "orchestration/proof_task.h"

#include "frame/util.h"

namespace kovra {

std::string plainproof_message(const PlainProofLine& p) {
  return "plainproof backend=gpu raw_bytes=" + std::to_string(p.raw_bytes) +
         " b64_chars=" + std::to_string(p.b64_chars) + " job_key=" + p.job_key_hex +
         " gpu_a_root=" + hex32(p.a_root.data()) + " gpu_b_root=" + hex32(p.b_root.data()) +
         " gpu_a_noise_seed=" + hex32(p.a_noise_seed.data()) +
         " gpu_b_noise_seed=" + hex32(p.b_noise_seed.data()) +
         " compact_d2h_seconds=" + format_seconds_g(p.compact_d2h_seconds) +
         " gpu_proof_seconds=" + format_seconds_g(p.gpu_proof_seconds) +
         " b64_seconds=" + format_seconds_g(p.b64_seconds);
}

PlainProofLine plainproof_line(const ProofTask& task, std::size_t b64_chars, int64_t waited_ns,
                               int64_t b64_start_ns, int64_t encoded_ns) {
  PlainProofLine line;
  // A task without a proof buffer reports 0 bytes instead of dereferencing null.
  line.raw_bytes = task.compact_proof ? task.compact_proof->size() : 0;
  line.b64_chars = b64_chars;
  line.job_key_hex = task.job_key_hex;
  line.a_root = task.a_root;
  line.b_root = task.b_root;
  line.a_noise_seed = task.a_noise_seed;
  line.b_noise_seed = task.b_noise_seed;
  // The stamps are subtracted as integers before the conversion to double, so large clock values
  // lose no precision: 2500000000 - 1000000000 gives 1.5. All stamps must come from the same
  // clock.
  line.compact_d2h_seconds = static_cast<double>(waited_ns - task.fill_issued_ns) / 1e9;
  // Runs to the end of the encoding, so it includes b64_seconds; the two must not be added.
  line.gpu_proof_seconds = static_cast<double>(encoded_ns - task.proof_start_ns) / 1e9;
  line.b64_seconds = static_cast<double>(encoded_ns - b64_start_ns) / 1e9;
  return line;
}

}  // namespace kovra
