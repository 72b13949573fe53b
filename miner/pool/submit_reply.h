// Reading and classifying the reply to one submitted share (a pool's "mining.submit" reply,
// one of the pool client's made-up replies, or a gateway's "submitPlainProof" reply).
#pragma once

#include <cstdint>
#include <string>

namespace kovra {

struct MiningJob;

// What a reply says, member by member.
struct SubmitReply {
  bool error = false;     // an "error" member that is not null
  bool result_true = false;
  bool result_false = false;
  bool rejected = false;  // "rejected": true (made up by the pool client for an error reply)
  bool dropped = false;   // "dropped": true (made up by the pool client for a lost connection)
  // Why a made-up dropped reply dropped the share ("obsolete_job", "pool_silent",
  // "pool_unreachable"); empty for a lost connection.
  std::string reason;
  std::string result;     // the "result" member's value as written (empty when absent)
};
SubmitReply read_submit_reply(const std::string& reply);

enum class SubmitOutcome { accepted, rejected, dropped, submitted, submission_error };

// Strict: the pool pipeline and the submit worker count accepted/rejected/dropped.
// Lenient: the general loop, for a pool or the gateway, which keeps no counters.
enum class ReplyRules { strict, lenient };

// Outcome of a reply without side effects.
SubmitOutcome classify_reply(const SubmitReply& reply, ReplyRules rules);

// Classifies the reply and writes its share line (component "share"). Accepted and submitted
// shares are the ones whose work the caller credits.
SubmitOutcome classify_submit_reply(const std::string& reply, const MiningJob& job,
                                    ReplyRules rules);

}  // namespace kovra
