// Reading and classifying the reply to one submitted share (a pool's "mining.submit" reply,
// one of the pool client's made-up replies, or a gateway's "submitPlainProof" reply), and the
// plainproof line written for every encoded proof.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kovra {

struct MiningJob;

// The raw text of the value of a top-level member of a one-object JSON line ("null", "true",
// "\"text\"", "{...}"), white space around it removed; nullopt when the member is absent or
// the line is not a well-formed object. Nested objects and strings are skipped, so a key
// inside a value never matches.
std::optional<std::string> json_member_value(const std::string& line, const std::string& key);

// True when the line is one well-formed JSON object.
bool json_is_object(const std::string& line);

// A reply carries an error: its "error" member is present and not null. A line that is not a
// well-formed object is read by its text: it has an error when it mentions an "error" member
// that is not followed by null.
bool reply_has_error(const std::string& reply);

// What a reply says, member by member.
struct SubmitReply {
  bool error = false;     // an "error" member that is not null
  bool result_true = false;
  bool result_false = false;
  bool rejected = false;  // "rejected": true (made up by the pool client for an error reply)
  bool dropped = false;   // "dropped": true (made up by the pool client for a lost connection)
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
