/*
 * Turns the reply to a submitted share into one outcome and a log line, and formats the timing
 * line of an encoded proof. The share path runs from reply text to flags in read_submit_reply,
 * from flags to an outcome in classify_reply, and classify_submit_reply joins both and logs the
 * result. The proof path is separate: plainproof_line copies a finished task's data and derives
 * its durations, and plainproof_message renders them.
 */
#include "orchestration/submit_reply.h"

#include <cstdio>

#include "frame/log.h"
#include "frame/util.h"
#include "orchestration/proof_task.h"
#include "pool/json_fields.h"
#include "pool/mining_job.h"
#include "pool/stratum_client.h"

namespace kovra {

SubmitReply read_submit_reply(const std::string& reply) {
  SubmitReply r;
  r.error = reply_has_error(reply);
  // A missing result, or one that is neither true nor false such as null, leaves both flags false.
  // classify_reply depends on telling that case apart from an explicit false.
  const auto result = json_member_value(reply, "result");
  r.result_true = result && *result == "true";
  r.result_false = result && *result == "false";
  const auto rejected = json_member_value(reply, "rejected");
  r.rejected = rejected && *rejected == "true";
  const auto dropped = json_member_value(reply, "dropped");
  r.dropped = dropped && *dropped == "true";
  return r;
}

// The order of the tests decides replies that carry several flags: an error comes before
// everything, and rejected comes before dropped. A reply with a null result and no other flag
// shows the difference between the rules: strict ends in rejected, because only a true result
// counts as accepted, while lenient ends in submitted.
SubmitOutcome classify_reply(const SubmitReply& r, ReplyRules rules) {
  if (r.error) return SubmitOutcome::submission_error;
  if (rules == ReplyRules::strict) {
    if (r.result_true) return SubmitOutcome::accepted;
    if (r.rejected) return SubmitOutcome::rejected;
    if (r.dropped) return SubmitOutcome::dropped;
    return SubmitOutcome::rejected;
  }
  // The pool client marks a share the pool answered with an error as rejected (and dropped);
  // it is a rejection in every mode.
  if (r.rejected) return SubmitOutcome::rejected;
  if (r.dropped) return SubmitOutcome::dropped;
  // A pool that answers "result": false has refused the share, whatever its error member says.
  if (r.result_false) return SubmitOutcome::rejected;
  return SubmitOutcome::submitted;
}

SubmitOutcome classify_submit_reply(const std::string& reply, const MiningJob& job,
                                    ReplyRules rules) {
  const SubmitReply r = read_submit_reply(reply);
  const SubmitOutcome outcome = classify_reply(r, rules);
  switch (outcome) {
    case SubmitOutcome::submission_error:
      // The reply and the job id come from the other side of the connection, so they are escaped
      // before they enter a log line.
      log_line(LogLevel::kError, "share", "submission_error response=" + escape_control_bytes(reply));
      break;
    case SubmitOutcome::accepted:
      log_line(LogLevel::kInfo, "share", "accepted job=" + escape_log_text(job.job_id));
      break;
    case SubmitOutcome::rejected:
      log_line(LogLevel::kWarn, "share",
               "rejected job=" + escape_log_text(job.job_id) +
                   (r.rejected ? " reason=pool" : " reason=no_result_true"));
      break;
    case SubmitOutcome::dropped:
      log_line(LogLevel::kWarn, "share", "dropped reason=stratum_reconnect");
      break;
    case SubmitOutcome::submitted:
      log_line(LogLevel::kInfo, "share", "submitted job=" + escape_log_text(job.job_id));
      break;
  }
  return outcome;
}

std::string format_seconds_g(double seconds) {
  char buf[64];
  // %g switches to an exponent for small values: 0.00001234 prints as 1.234e-05, so a reader of
  // these lines must accept both forms.
  std::snprintf(buf, sizeof buf, "%g", seconds);
  return buf;
}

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
  // A task without a compact proof is reported with size 0 instead of being dereferenced.
  line.raw_bytes = task.compact_proof ? task.compact_proof->size() : 0;
  line.b64_chars = b64_chars;
  line.job_key_hex = task.job_key_hex;
  line.a_root = task.a_root;
  line.b_root = task.b_root;
  line.a_noise_seed = task.a_noise_seed;
  line.b_noise_seed = task.b_noise_seed;
  line.compact_d2h_seconds = static_cast<double>(waited_ns - task.fill_issued_ns) / 1e9;
  // This span ends at encoded_ns and so already contains the encoding; do not add b64_seconds to
  // it. The subtraction is done on integer nanoseconds before the conversion: 5,000,000,000 to
  // 5,002,500,000 gives 0.0025 s.
  line.gpu_proof_seconds = static_cast<double>(encoded_ns - task.proof_start_ns) / 1e9;
  line.b64_seconds = static_cast<double>(encoded_ns - b64_start_ns) / 1e9;
  return line;
}

}  // namespace kovra
