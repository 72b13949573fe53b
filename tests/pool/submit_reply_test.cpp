#include "pool/submit_reply.h"

#include <gtest/gtest.h>

#include "frame/capture.h"
#include "frame/log.h"
#include "pool/json_fields.h"
#include "pool/mining_job.h"

namespace kovra {
namespace {

using O = SubmitOutcome;

TEST(JsonMemberValue, ReadsTopLevelMembersOnly) {
  const std::string line = R"({"id":4, "result" : {"error":1,"x":"}"}, "error":  null ,"s":"a\"b"})";
  EXPECT_EQ(json_member_value(line, "error"), std::optional<std::string>("null"));
  EXPECT_EQ(json_member_value(line, "result"), std::optional<std::string>(R"({"error":1,"x":"}"})"));
  EXPECT_EQ(json_member_value(line, "s"), std::optional<std::string>(R"("a\"b")"));
  EXPECT_EQ(json_member_value(line, "missing"), std::nullopt);
  EXPECT_TRUE(json_is_object(line));
  for (const char* bad : {"", "{", R"({"a":1)", R"({"a":"x)", R"({"a" 1})", R"({"a":1}x)", "[1]",
                          R"({"a":1,})", R"({"a":[1,2})"}) {
    EXPECT_FALSE(json_is_object(bad)) << bad;
    EXPECT_EQ(json_member_value(bad, "a"), std::nullopt) << bad;
  }
}

TEST(ClassifyReply, StrictAndLenientRules) {
  const struct {
    const char* reply;
    O strict, lenient;
  } cases[] = {
      {R"({"id":2,"result":true,"error":null})", O::accepted, O::submitted},
      // A refusal without an error member text is a rejection under both rule sets.
      {R"({"id":2,"result":false,"error":null})", O::rejected, O::rejected},
      {R"({"id":2,"result":true,"error": null})", O::accepted, O::submitted},
      {R"({"id":2, "result" : true , "error" : null })", O::accepted, O::submitted},
      {R"({"id":2,"result":null,"error":[21,"Job not found",null]})", O::submission_error,
       O::submission_error},
      {R"({"id":2,"result":null,"error":{"code":-1}})", O::submission_error, O::submission_error},
      // The pool client's made-up replies: a lost connection, an error reply.
      {R"({"id":7,"result":null,"error":null,"dropped":true})", O::dropped, O::dropped},
      {R"({"id":7,"result":null,"error":null,"dropped":true,"rejected":true})", O::rejected,
       O::rejected},
      {R"({"id":null,"result":null,"error":null,"dropped":true,"reason":"obsolete_job"})", O::dropped, O::dropped},
      // A pool that calls a share stale without an error member has not accepted it.
      {R"({"id":2,"result":{"status":"stale"},"error":null})", O::rejected, O::submitted},
      {R"({"id":2,"result":null,"error":null})", O::rejected, O::submitted},
      // Text inside a value never counts as a member.
      {R"({"id":3,"result":{"note":"\"error\":1 \"dropped\":true"},"error":null})", O::rejected,
       O::submitted},
      // A gateway reply with its own result object.
      {R"({"jsonrpc":"2.0","id":4,"result":{"accepted":true}})", O::rejected, O::submitted},
      {"", O::rejected, O::submitted},
      // Not JSON: an "error" member text not followed by null still reads as an error.
      {R"(garbage "error":"boom")", O::submission_error, O::submission_error},
      {R"(garbage "error" : null)", O::rejected, O::submitted},
  };
  for (const auto& c : cases) {
    const SubmitReply r = read_submit_reply(c.reply);
    EXPECT_EQ(classify_reply(r, ReplyRules::strict), c.strict) << c.reply;
    EXPECT_EQ(classify_reply(r, ReplyRules::lenient), c.lenient) << c.reply;
  }
}

TEST(ClassifySubmitReply, WritesTheShareLines) {
  log_color_mode = ColorMode::kNever;
  log_debug_enabled = true;
  MiningJob job;
  job.job_id = "j9";
  job.generation = 5;
  const struct {
    const char* reply;
    ReplyRules rules;
    const char* out;
    const char* err;
  } cases[] = {
      {R"({"result":true,"error":null})", ReplyRules::strict, "component=share accepted job=j9\n", ""},
      {R"({"result":null,"error":null,"dropped":true,"rejected":true})", ReplyRules::strict, "",
       "component=share rejected job=j9 reason=pool\n"},
      // Only "result": true is an acceptance; anything else is a rejection that shows it.
      {R"({"result":false,"error":null})", ReplyRules::strict, "",
       "component=share rejected job=j9 reason=no_result_true result=false\n"},
      {R"({"id":3,"result":null,"error":null})", ReplyRules::strict, "",
       "component=share rejected job=j9 reason=no_result_true result=null\n"},
      {R"({"id":3,"result":{"status":"stale"},"error":null})", ReplyRules::strict, "",
       "component=share rejected job=j9 reason=no_result_true result={\"status\":\"stale\"}\n"},
      {R"({"id":3,"error":null})", ReplyRules::strict, "", "component=share rejected job=j9 reason=no_result_true\n"},
      {R"({"result":false,"error":null})", ReplyRules::lenient, "",
       "component=share rejected job=j9 reason=no_result_true result=false\n"},
      {R"({"result":null,"error":null,"dropped":true})", ReplyRules::lenient, "",
       "component=share dropped reason=stratum_reconnect job=j9\n"},
      // The pool client's reasons for a share the pool never judged.
      {R"({"id":4,"result":null,"error":null,"dropped":true,"reason":"pool_silent"})", ReplyRules::strict, "",
       "component=share dropped reason=pool_silent job=j9\n"},
      {R"({"id":null,"result":null,"error":null,"dropped":true,"reason":"obsolete_job"})", ReplyRules::strict,
       "component=share dropped reason=obsolete_job stage=send job=j9 generation=5\n", ""},
      {R"({"result":true,"error":null})", ReplyRules::lenient, "component=share submitted job=j9\n", ""},
      {R"({"error":"bad"})", ReplyRules::lenient, "",
       "component=share submission_error response={\"error\":\"bad\"}\n"},
  };
  for (const auto& c : cases) {
    const auto cap = testing::capture_output([&] { classify_submit_reply(c.reply, job, c.rules); });
    SCOPED_TRACE(c.reply);
    if (*c.out) {
      EXPECT_NE(cap.out.find(c.out), std::string::npos) << c.reply << "\n" << cap.out;
    } else {
      EXPECT_EQ(cap.out, "") << c.reply;
    }
    if (*c.err) {
      EXPECT_NE(cap.err.find(c.err), std::string::npos) << c.reply << "\n" << cap.err;
    } else {
      EXPECT_EQ(cap.err, "") << c.reply;
    }
  }
  log_debug_enabled = false;
}

// An error reply of any length is one bounded log line: its text is cut, and what is kept is
// escaped.
TEST(ClassifySubmitReply, CutsALongErrorReplyInTheLog) {
  log_color_mode = ColorMode::kNever;
  const std::string prefix = "{\"error\":{\"message\":\"\x1b[2J";
  const std::string reply = prefix + std::string(100000, 'x') + "\"}}";
  const auto cap = testing::capture_output([&] { classify_submit_reply(reply, MiningJob{}, ReplyRules::lenient); });
  const std::string logged =
      "component=share submission_error response={\"error\":{\"message\":\"\\x1b[2J" +
      std::string(kLogExcerptBytes - prefix.size(), 'x') + "...(100028 bytes)\n";
  EXPECT_NE(cap.err.find(logged), std::string::npos) << cap.err.substr(0, 300);
  EXPECT_LT(cap.err.size(), 700u);
}

}  // namespace
}  // namespace kovra
