#include "pool/submit_reply.h"


#include "frame/log.h"
#include "frame/util.h"
#include "pool/json_fields.h"
#include "pool/mining_job.h"
#include "pool/stratum_client.h"

namespace kovra {

SubmitReply read_submit_reply(const std::string& reply) {
  SubmitReply r;
  r.error = reply_has_error(reply);
  const auto result = json_member_value(reply, "result");
  r.result_true = result && *result == "true";
  r.result_false = result && *result == "false";
  if (result) r.result = *result;
  const auto rejected = json_member_value(reply, "rejected");
  r.rejected = rejected && *rejected == "true";
  const auto dropped = json_member_value(reply, "dropped");
  r.dropped = dropped && *dropped == "true";
  if (r.dropped) {
    if (const auto reason = json_member_value(reply, "reason")) r.reason = unquote_json_scalar(*reason);
  }
  return r;
}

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
      log_line(LogLevel::kError, "share", "submission_error response=" + escape_control_bytes(log_excerpt(reply)));
      break;
    case SubmitOutcome::accepted:
      log_line(LogLevel::kInfo, "share", "accepted job=" + escape_log_text(job.job_id));
      break;
    case SubmitOutcome::rejected: {
      // What the pool answered instead of true, so a rejection says why.
      constexpr size_t kShownResult = 64;
      const std::string result = r.rejected || r.result.empty()
                                     ? std::string()
                                     : " result=" + escape_control_bytes(log_excerpt(r.result, kShownResult));
      log_line(LogLevel::kWarn, "share",
               "rejected job=" + escape_log_text(job.job_id) +
                   (r.rejected ? " reason=pool" : " reason=no_result_true" + result));
      break;
    }
    case SubmitOutcome::dropped:
      if (r.reason == "obsolete_job") {
        // The pool replaced the share's job with a clean job before it could be sent.
        log_line(LogLevel::kDebug, "share",
                 "dropped reason=obsolete_job stage=send job=" + escape_log_text(job.job_id) +
                     " generation=" + std::to_string(job.generation));
      } else {
        log_line(LogLevel::kWarn, "share",
                 "dropped reason=" + (r.reason.empty() ? std::string("stratum_reconnect") : escape_log_text(r.reason)) +
                     " job=" + escape_log_text(job.job_id));
      }
      break;
    case SubmitOutcome::submitted:
      log_line(LogLevel::kInfo, "share", "submitted job=" + escape_log_text(job.job_id));
      break;
  }
  return outcome;
}

}  // namespace kovra
