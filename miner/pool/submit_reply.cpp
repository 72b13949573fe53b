#include "pool/submit_reply.h"


#include "frame/log.h"
#include "frame/util.h"
#include "pool/mining_job.h"

namespace kovra {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void skip_ws(const std::string& s, std::size_t& i) {
  while (i < s.size() && is_ws(s[i])) ++i;
}

// Skips a JSON string starting at the opening quote; false when it is unterminated.
bool skip_string(const std::string& s, std::size_t& i, std::string* raw) {
  if (i >= s.size() || s[i] != '"') return false;
  const std::size_t start = ++i;
  while (i < s.size()) {
    if (s[i] == '\\') {
      i += 2;
      continue;
    }
    if (s[i] == '"') {
      if (raw) *raw = s.substr(start, i - start);
      ++i;
      return true;
    }
    ++i;
  }
  return false;
}

// Skips one JSON value of any kind; false when it is malformed or unterminated.
bool skip_value(const std::string& s, std::size_t& i) {
  skip_ws(s, i);
  if (i >= s.size()) return false;
  const char c = s[i];
  if (c == '"') return skip_string(s, i, nullptr);
  if (c == '{' || c == '[') {
    // Nesting is tracked by depth only; strings inside are skipped whole.
    int depth = 0;
    while (i < s.size()) {
      const char d = s[i];
      if (d == '"') {
        if (!skip_string(s, i, nullptr)) return false;
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) {
          ++i;
          return true;
        }
      }
      ++i;
    }
    return false;
  }
  // A literal or a number: up to the next delimiter.
  const std::size_t start = i;
  while (i < s.size() && !is_ws(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i > start;
}

// Walks the members of a one-object line; records the first value of key in *found. False
// when the line is not one well-formed object (trailing bytes other than white space included).
bool walk_object(const std::string& line, const std::string& key, std::optional<std::string>* found) {
  std::size_t i = 0;
  skip_ws(line, i);
  if (i >= line.size() || line[i] != '{') return false;
  ++i;
  skip_ws(line, i);
  bool closed = false;
  if (i < line.size() && line[i] == '}') {
    ++i;
    closed = true;
  }
  while (!closed && i < line.size()) {
    skip_ws(line, i);
    std::string name;
    if (!skip_string(line, i, &name)) return false;
    skip_ws(line, i);
    if (i >= line.size() || line[i] != ':') return false;
    ++i;
    skip_ws(line, i);
    const std::size_t value_start = i;
    if (!skip_value(line, i)) return false;
    if (found && !*found && name == key) *found = line.substr(value_start, i - value_start);
    skip_ws(line, i);
    if (i < line.size() && line[i] == ',') {
      ++i;
      continue;
    }
    if (i < line.size() && line[i] == '}') {
      ++i;
      closed = true;
      break;
    }
    return false;
  }
  if (!closed) return false;
  skip_ws(line, i);
  return i == line.size();
}

}  // namespace

std::optional<std::string> json_member_value(const std::string& line, const std::string& key) {
  std::optional<std::string> found;
  if (!walk_object(line, key, &found)) return std::nullopt;
  return found;
}

bool json_is_object(const std::string& line) { return walk_object(line, std::string(), nullptr); }

bool reply_has_error(const std::string& reply) {
  if (json_is_object(reply)) {
    const auto error = json_member_value(reply, "error");
    return error && *error != "null";
  }
  const std::size_t at = reply.find("\"error\"");
  if (at == std::string::npos) return false;
  std::size_t i = at + 7;
  skip_ws(reply, i);
  if (i < reply.size() && reply[i] == ':') ++i;
  skip_ws(reply, i);
  return reply.compare(i, 4, "null") != 0;
}

SubmitReply read_submit_reply(const std::string& reply) {
  SubmitReply r;
  r.error = reply_has_error(reply);
  const auto result = json_member_value(reply, "result");
  r.result_true = result && *result == "true";
  r.result_false = result && *result == "false";
  const auto rejected = json_member_value(reply, "rejected");
  r.rejected = rejected && *rejected == "true";
  const auto dropped = json_member_value(reply, "dropped");
  r.dropped = dropped && *dropped == "true";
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
      log_line(LogLevel::kError, "share", "submission_error response=" + reply);
      break;
    case SubmitOutcome::accepted:
      log_line(LogLevel::kInfo, "share", "accepted job=" + job.job_id);
      break;
    case SubmitOutcome::rejected:
      log_line(LogLevel::kWarn, "share",
               "rejected job=" + job.job_id +
                   (r.rejected && rules == ReplyRules::strict ? " reason=pool" : " reason=no_result_true"));
      break;
    case SubmitOutcome::dropped:
      log_line(LogLevel::kWarn, "share", "dropped reason=stratum_reconnect");
      break;
    case SubmitOutcome::submitted:
      log_line(LogLevel::kInfo, "share", "submitted job=" + job.job_id);
      break;
  }
  return outcome;
}

}  // namespace kovra
