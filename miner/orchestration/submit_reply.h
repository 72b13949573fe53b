// Reading and classifying the reply to one submitted share (a pool's "mining.submit" reply,
// one of the pool client's made-up replies, or a gateway's "submitPlainProof" reply), and the
// plainproof line written for every encoded proof.
#pragma once

#include <array>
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

// A time in seconds as the proof lines print it: six significant digits, %g style.
std::string format_seconds_g(double seconds);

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
struct ProofTask;
PlainProofLine plainproof_line(const ProofTask& task, std::size_t b64_chars, int64_t waited_ns,
                               int64_t b64_start_ns, int64_t encoded_ns);

}  // namespace kovra
