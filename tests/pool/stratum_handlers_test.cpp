// The client's message layer and notification handlers without a pool: lines are handed to
// the handlers directly, or written into one end of a socket pair whose other end the client
// holds.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "pool/client_harness.h"
#include "pool/test_certs.h"
#include "common/error_text.h"

namespace kovra::testing {
namespace {

// Drives a StratumClient one message at a time and checks its state, its error texts and its log
// lines. Tests on the first fixture hand JSON lines straight to a handler, which throws on bad
// input, or to dispatch_notification, which drops a bad line with a warning. The second fixture
// gives the client one end of a socket pair and plays the pool on the other, for replies,
// challenge answers and job waits. Order matters in most of it: mining parameters must come before
// a job, because the job's target is scaled by the profile. The last tests cover connect and TLS
// time limits and text escaping.
constexpr const char* kSeed = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The arguments are raw JSON text, quotes included, so a test can pass a bare number, a quoted
// string or something malformed. element5 is the compact share target and element6 the clean flag.
// The fixed "p", "a" and "b" only fill the other positions of the seven-element array.
std::string notify(const std::string& element5, const std::string& element6 = "true",
                   const std::string& header = "\"0a0b\"", const std::string& id = "\"j\"") {
  return R"({"id":null,"method":"mining.notify","params":[)" + id + ",\"p\"," + header + ",\"a\",\"b\"," +
         element5 + "," + element6 + "]}";
}

// Holds a client that has never connected, so handlers run on the test's own thread with no socket
// behind them. Tests reach into the client's fields directly, both to prepare a state and to check
// it.
class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    client = std::make_unique<StratumClient>(h.config, h.services());
  }
  // The default profile received on this connection.
  void default_params() { client->dispatch_notification(params_line()); }
  // Declared before the client, so it is destroyed after it: the client is built from this
  // harness's config and services.
  ClientHarness h;
  std::unique_ptr<StratumClient> client;
};

// The override replaces the pool's rank only where it is positive and divides a positive k;
// otherwise the pool's rank stays. The second half follows what a profile does to the job: the
// same profile keeps it, a different one drops it.
TEST_F(Handlers, SetMiningParamsRankOverrideAndProfileChanges) {
  struct Case {
    int k, rank, override_rank, expected_rank;
  };
  // 4096 is a multiple of 256, so 256 replaces 128. 4000 leaves a remainder of 160 when divided by
  // 256, so 128 stays. A k of 0, an override of 0, and an override of 3 (4096 leaves 1) also keep
  // the pool's rank.
  for (const Case& c : {Case{4096, 128, 256, 256}, Case{4000, 128, 256, 128}, Case{0, 128, 256, 128},
                        Case{4096, 128, 0, 128}, Case{4096, 64, 3, 64}}) {
    h.config.rank_override = c.override_rank;
    // A new client for each case, built after the override is set, so no earlier profile can turn
    // the line into a profile change.
    StratumClient fresh(h.config, h.services());
    fresh.handle_set_mining_params(params_line(1, 2, c.k, c.rank));
    EXPECT_EQ(fresh.rank, c.expected_rank) << c.k << " " << c.override_rank;
  }
  // Where the override replaced the pool's rank, the line shows both and a warning says what
  // a pool that takes only its own rank does with the shares.
  const auto params = h.lines_starting("mining_params");
  // One line for each case, in the order of the cases. pool_rank appears only where the override
  // took effect, so the second line has none.
  ASSERT_EQ(params.size(), 5u);
  EXPECT_EQ(params[0], "mining_params m=1 n=2 k=4096 rank=256 pool_rank=128 h=2 w=64");
  EXPECT_EQ(params[1], "mining_params m=1 n=2 k=4000 rank=128 h=2 w=64");
  const auto warned = h.lines_starting("rank_override");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0],
            "rank_override pool_rank=128 mined_rank=256: a pool that accepts only its own rank rejects these shares; "
            "--rank 128 mines the pool's rank");
  for (const auto& [level, message] : h.logs) {
    if (message.rfind("rank_override", 0) == 0) EXPECT_EQ(level, LogLevel::kWarn);
  }
  // Cleared so that the indexes below count from here: two lines for the default profile, then the
  // changed one.
  h.logs.clear();
  default_params();
  client->handle_mining_notify(notify("\"1d00ffff\""));
  ASSERT_TRUE(client->has_job);
  default_params();  // the same profile again keeps the job
  EXPECT_TRUE(client->has_job);
  // Only the column pattern differs from the default (2 columns in place of 64). That is enough to
  // drop the job, since its target was computed for the old pattern.
  client->handle_set_mining_params(params_line(131072, 131072, 4096, 128, "[0,32]", "[0,1]"));
  EXPECT_FALSE(client->has_job);
  const auto lines = h.lines_starting("mining_params");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "mining_params m=131072 n=131072 k=4096 rank=128 h=2 w=64");
  EXPECT_EQ(lines[2], "mining_params m=131072 n=131072 k=4096 rank=128 h=2 w=2 profile_changed=true");
  // A new connection's first parameters never count as a change.
  client->reset_connection_state();
  client->handle_set_mining_params(params_line(5, 5, 8, 8));
  EXPECT_EQ(h.lines_starting("mining_params").back(), "mining_params m=5 n=5 k=8 rank=8 h=2 w=64");
}

// The handler must read every field before it stores one. The line with the bad cols_pattern shows
// why: its m of 1 is readable, yet the client's m has to stay 131072, or a half-applied profile
// would be left behind.
TEST_F(Handlers, SetMiningParamsErrorsLeaveTheProfile) {
  default_params();
  const std::string good = params_line();
  // The two "stoi" texts are what the standard library's conversion throws: 2147483648 is one more
  // than a 32-bit int holds, and x is no number. A minus sign is refused earlier, by the field
  // reader, which names the field.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"method":"vorex.set_mining_params","params":[{"m":-1,"n":1,"k":1,"rank":1,"rows_pattern":[0],"cols_pattern":[0]}]})",
       "malformed JSON integer field: m"},
      {R"({"method":"vorex.set_mining_params","params":[{"m":2147483648,"n":1,"k":1,"rank":1,"rows_pattern":[0],"cols_pattern":[0]}]})",
       "stoi"},
      {R"({"method":"vorex.set_mining_params","params":[{"m":1,"n":1,"k":1,"rank":1,"cols_pattern":[0]}]})",
       "missing JSON array field: rows_pattern"},
      {R"({"method":"vorex.set_mining_params","params":[{"m":1,"n":1,"k":1,"rank":1,"rows_pattern":[0],"cols_pattern":[x]}]})",
       "stoi"},
      {R"({"method":"vorex.set_mining_params","params":[{"m":1,"k":1,"rank":1,"rows_pattern":[0],"cols_pattern":[0]}]})",
       "missing JSON field: n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(error_of([&] { client->handle_set_mining_params(c.first); }), c.second);
    EXPECT_EQ(client->m, 131072);
    EXPECT_EQ(client->rows_pattern, (std::vector<int32_t>{0, 32}));
    // Routed, the same line is dropped with a warning and nothing else happens.
    EXPECT_EQ(error_of([&] { client->dispatch_notification(c.first); }), "(no error)");
    EXPECT_EQ(client->m, 131072);
  }
  const auto dropped = h.lines_starting("notification_dropped method=vorex.set_mining_params");
  // Every case was handled twice, directly and routed, but there is one line for each: the warning
  // comes from the routing, while a direct call lets the exception out.
  ASSERT_EQ(dropped.size(), std::size(cases));
  // The offending line is quoted inside the log line, so its own quotes are escaped.
  EXPECT_EQ(dropped[0],
            "notification_dropped method=vorex.set_mining_params error=\"malformed JSON integer field: m\" "
            "line=\"{\\\"method\\\":\\\"vorex.set_mining_params\\\",\\\"params\\\":[{\\\"m\\\":-1,\\\"n\\\":1,"
            "\\\"k\\\":1,\\\"rank\\\":1,\\\"rows_pattern\\\":[0],\\\"cols_pattern\\\":[0]}]}\"");
}

// With a finder profile the pool's numbers are parsed and then set aside. Parsing still has to
// happen, so that a malformed message is reported as it would be without a finder.
TEST_F(Handlers, FinderProfileReplacesThePoolsButThePoolsIsStillRead) {
  std::optional<FinderProfile> finder = xk_finder_profile(100, 20224);
  StratumServices services = h.services();
  // Captures finder by reference: the assignment further down changes what the client gets at its
  // next parameters, without a new client.
  services.finder_profile = [&] { return finder; };
  StratumClient xk(h.config, services);
  xk.handle_set_mining_params(params_line(1, 2, 3, 4, "[7]", "[8]"));
  const std::vector<int32_t> sixteen = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(xk.m, 15104);
  EXPECT_EQ(xk.n, 20224);
  EXPECT_EQ(xk.k, 4096);
  EXPECT_EQ(xk.rank, 256);
  EXPECT_EQ(xk.rows_pattern, sixteen);
  EXPECT_EQ(xk.cols_pattern, sixteen);
  EXPECT_EQ(error_of([&] {
              xk.handle_set_mining_params(R"({"params":[{"m":1,"n":1,"k":1,"rank":1,"cols_pattern":[0]}]})");
            }),
            "missing JSON array field: rows_pattern");
  EXPECT_EQ(error_of([&] { xk.handle_set_mining_params(R"({"params":[{"m":-5}]})"); }),
            "malformed JSON integer field: m");
  finder = xp_finder_profile(4096, 217088, 8192, 512);
  xk.handle_set_mining_params(params_line());
  EXPECT_EQ(xk.k, 8192);
  EXPECT_EQ(xk.rank, 512);
  EXPECT_EQ(xk.n, 217088);
  // A job on the finder's profile gets the finder's factor: 16 * 16 * 8192.
  xk.handle_mining_notify(notify("\"1d00ffff\""));
  // The factor is 2^21, so 0xffff, whose lowest bit is bit 208 in the target 1d00ffff, moves up to
  // bit 229 and the leading 32 bits read 001fffe0. The default profile's factor is 2 * 64 * 4096 =
  // 2^19, which gives 0007fff8 in the tests below.
  EXPECT_EQ(hex_msb(xk.job.target), "001fffe0" + std::string(56, '0'));
}

TEST_F(Handlers, XkParamsEnvironmentEchoesThePoolsValues) {
  // Set only around the one call and removed before the check, because the environment is shared
  // by every test in the process.
  setenv("VOREX_XK_RESP", "", 1);
  ::testing::internal::CaptureStderr();
  client->handle_set_mining_params(params_line(1, 2, 4096, 128, "[0,32]", "[5]"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  unsetenv("VOREX_XK_RESP");
  // The number in brackets is the pattern's length, and each element is followed by a comma, the
  // last one too.
  EXPECT_EQ(err, "[xk-params] pool raw: m=1 n=2 k=4096 rank=128 rows_pattern[2]={0,32,} cols_pattern[1]={5,}\n");
}

// Follows each element of the notification into the job's fields, then the accepted spellings of
// the target and of the clean flag.
TEST_F(Handlers, NotifyBuildsTheJob) {
  default_params();
  // The id is a bare number and the header mixes upper and lower case; both are accepted. The job
  // keeps the id as the text 123 and the header as the bytes 0a 0b, whose base64 form is Cgs=.
  client->handle_mining_notify(notify("\"1b00ffff\"", "true", "\"0A0b\"", "123"));
  const MiningJob& job = client->job;
  EXPECT_EQ(job.job_id, "123");
  EXPECT_EQ(job.header, (std::vector<uint8_t>{0x0a, 0x0b}));
  EXPECT_EQ(job.header_b64, "Cgs=");
  EXPECT_EQ(job.share_nbits, "1b00ffff");
  // Difficulty is measured against 1d00ffff. The exponent 1b is two bytes lower, so the target is
  // 2^16 times smaller and the difficulty 65536.
  EXPECT_EQ(job.difficulty, 65536.0);
  EXPECT_EQ(job.generation, 1u);
  EXPECT_EQ(job.profile.m, 131072);
  EXPECT_EQ(job.target_text, "");
  EXPECT_EQ(h.lines_starting("job id="),
            std::vector<std::string>{"job id=123 generation=1 clean=true share_nbits=1b00ffff difficulty=65536.00"});
  // A leading blank and a 0x prefix are accepted in the target, and an empty header gives a job
  // with no header bytes.
  client->handle_mining_notify(notify("\" 0x1d00ffff\"", "true", "\"\""));
  EXPECT_TRUE(client->job.header.empty());
  EXPECT_EQ(client->job.difficulty, 1.0);

  struct Clean {
    const char* text;
    bool clean;
  };
  int id = 0;
  // The flag counts as set for true, 1 and yes, quoted or not as listed. The comparison is by
  // exact text: "True" with a capital is not clean.
  for (const Clean& c : {Clean{"false", false}, Clean{"\"True\"", false}, Clean{"0", false}, Clean{"null", false},
                         Clean{"true", true}, Clean{"\"true\"", true}, Clean{"1", true}, Clean{"\"1\"", true},
                         Clean{"\"yes\"", true}}) {
    // A job of its own each time: the same job announced again is not a clean job (below).
    client->handle_mining_notify(notify("\"1d00ffff\"", c.text, "\"0a0b\"", "\"c" + std::to_string(++id) + "\""));
    EXPECT_EQ(client->job.clean, c.clean) << c.text;
  }
}

// A pool announces the job it has again (same id, header and profile), with the clean flag set:
// after every reconnect, and sometimes on the same connection. It is the same work: it takes
// a new generation like every job, but it makes nothing obsolete. A job that differs in id,
// header or profile is a new job, and its clean flag counts.
TEST_F(Handlers, AJobAnnouncedAgainIsNotACleanJob) {
  // The table runs on one client from top to bottom, so each row is compared with the job the row
  // before it left. clean_generation is the generation of the latest clean job and stays where it
  // is while jobs are not clean.
  default_params();
  struct Step {
    const char* what;
    std::string line;
    bool reconnect;  // the connection was rebuilt before the line (state reset, params again)
    std::string params;
    bool clean;
    uint64_t clean_generation;
  };
  const std::string rank64 = params_line(131072, 131072, 4096, 64);
  // Another target alone does not make a new job (row four), since the target is not part of a
  // job's identity. Row five is the fifth job and clean, so the mark jumps from 1 to 5. The last
  // row has a new id and header but no clean flag: it becomes generation 8 while the mark stays at
  // 7.
  const Step steps[] = {
      {"first job", notify("\"1d00ffff\"", "true", "\"0a0b\"", "\"j\""), false, "", true, 1},
      {"the same job again", notify("\"1d00ffff\"", "true", "\"0a0b\"", "\"j\""), false, "", false, 1},
      {"again after a reconnect", notify("\"1d00ffff\"", "true", "\"0a0b\"", "\"j\""), true, params_line(), false, 1},
      {"again, other target", notify("\"1c00ffff\"", "true", "\"0a0b\"", "\"j\""), false, "", false, 1},
      {"another id", notify("\"1d00ffff\"", "true", "\"0a0b\"", "\"j2\""), false, "", true, 5},
      {"another header", notify("\"1d00ffff\"", "true", "\"0a0c\"", "\"j2\""), false, "", true, 6},
      {"another profile", notify("\"1d00ffff\"", "true", "\"0a0c\"", "\"j2\""), true, rank64, true, 7},
      {"not clean", notify("\"1d00ffff\"", "false", "\"0a0d\"", "\"j3\""), false, "", false, 7},
  };
  uint64_t generation = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.reconnect) {
      // Resetting the connection must not forget which job came last or how far the generations
      // have counted; otherwise the same job after a reconnect would look clean and numbers would
      // repeat.
      client->reset_connection_state();
      // The reset cleared the profile, so the parameters have to come again before the job line.
      client->dispatch_notification(step.params);
    }
    client->handle_mining_notify(step.line);
    EXPECT_EQ(client->job.generation, ++generation);
    EXPECT_EQ(client->job.clean, step.clean);
    EXPECT_EQ(client->clean_generation, step.clean_generation);
  }
  EXPECT_EQ(h.lines_starting("job id=j generation=2 clean=false repeated=true ").size(), 1u);
}

// A failed notification leaves the current job alone but may use up a generation. Problems with
// the array or the header are found before a number is taken, problems with the target after it,
// so generations can have gaps but never go back.
TEST_F(Handlers, NotifyFailuresAndTheGenerationCounter) {
  default_params();
  client->handle_mining_notify(notify("\"1d00ffff\""));
  ASSERT_EQ(client->last_generation, 1u);
  struct Case {
    std::string line;
    std::string error;
    bool consumes_generation;
  };
  // The last two rows fail at different steps. 23000001 is 1 * 2^256, which is too large by
  // itself. 2100ffff is 0xffff * 2^240, which still fits in 256 bits, but not after it is
  // multiplied by the profile's factor of 2^19.
  const Case cases[] = {
      {R"({"method":"mining.notify","params":["a","b","c","d","e","f"]})", "malformed mining.notify", false},
      {R"({"method":"mining.notify"})", "missing JSON array field: params", false},
      {notify("\"1d00ffff\"", "true", "\"abc\""), "hex data has odd length", false},
      {notify("\"1d00ffff\"", "true", "\"zz\""), "invalid hex data", false},
      {notify("\"zz\""), "stoul", true},
      {notify("\"1ffffffffffffffff\""), "stoul", true},
      {notify("\"1d000000\""), "compact target has zero mantissa", true},
      {notify("\"23000001\""), "compact target exceeds uint256", true},
      {notify("\"2100ffff\""), "adjusted target exceeds uint256", true},
  };
  uint64_t generation = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(error_of([&] { client->handle_mining_notify(c.line); }), c.error);
    if (c.consumes_generation) ++generation;
    EXPECT_EQ(client->last_generation, generation);
    EXPECT_EQ(client->job.generation, 1u);  // the job stays
    EXPECT_TRUE(client->has_job);
  }
  client->handle_mining_notify(notify("\"1d00ffff\""));
  // Five of the cases used a number, so last_generation stands at 6 and this job is 7.
  EXPECT_EQ(client->job.generation, generation + 1);

  // Without parameters on this connection the patterns are empty: factor 0.
  client->reset_connection_state();
  // The factor is rows * columns * k. A factor of 0 would make a target that no share can meet, so
  // the job is refused instead.
  EXPECT_EQ(error_of([&] { client->handle_mining_notify(notify("\"1d00ffff\"")); }),
            "unsupported mining difficulty factor");
}

// mining.set_difficulty sets an override that outlives the current job: it re-targets the job at
// hand and replaces the target of later notifications.
TEST_F(Handlers, SetDifficulty) {
  // Without a job only the override is stored.
  client->handle_set_difficulty(R"({"method":"mining.set_difficulty","params":[1]})");
  EXPECT_TRUE(client->has_share_nbits);
  EXPECT_EQ(client->share_nbits, "1d00ffff");
  EXPECT_EQ(h.lines_starting("difficulty_set"),
            std::vector<std::string>{"difficulty_set difficulty=1.00 share_nbits=1d00ffff"});
  default_params();
  client->handle_mining_notify(notify("\"1b00ffff\""));
  EXPECT_EQ(client->job.share_nbits, "1d00ffff");  // the override wins
  EXPECT_EQ(client->job.difficulty, 1.0);
  // The target follows the override, not the notification's 1b00ffff: 0xffff moved up by the 19
  // bits of the default factor.
  EXPECT_EQ(hex_msb(client->job.target), "0007fff8" + std::string(56, '0'));
  EXPECT_EQ(h.lines_starting("job id=").back(),
            "job id=j generation=1 clean=true share_nbits=1d00ffff difficulty=1.00");

  // The value may also be a quoted number. The job is changed in place: same generation, with a
  // target 2^16 times smaller than the one before.
  client->handle_set_difficulty(R"({"params":["65536"]})");
  EXPECT_EQ(client->job.share_nbits, "1b00ffff");
  EXPECT_EQ(client->job.generation, 1u);
  EXPECT_EQ(hex_msb(client->job.target), "00000007fff8" + std::string(52, '0'));

  // inf and nan convert without an error, so they need the explicit check that also refuses 0 and
  // negative values. 1e999 does not fit a double and already fails in the conversion.
  const std::pair<const char*, const char*> errors[] = {
      {R"({"params":[0]})", "invalid mining.set_difficulty value"},
      {R"({"params":[-1]})", "invalid mining.set_difficulty value"},
      {R"({"params":["inf"]})", "invalid mining.set_difficulty value"},
      {R"({"params":["nan"]})", "invalid mining.set_difficulty value"},
      {R"({"params":[abc]})", "stod"},
      {R"({"params":[1e999]})", "stod"},
      {R"({"params":[]})", "malformed mining.set_difficulty"},
      {R"({"params":1})", "malformed JSON array field: params"},
  };
  for (const auto& e : errors) {
    EXPECT_EQ(error_of([&] { client->handle_set_difficulty(e.first); }), e.second) << e.first;
    EXPECT_EQ(client->share_nbits, "1b00ffff");
  }
  // A difficulty whose target does not fit changes nothing: not the override, not the job.
  const Uint256 before = client->job.target;
  const uint64_t epoch = client->job.target_epoch;
  // Dividing by 1e-10 multiplies the difficulty-1 target, just under 2^224, by about 2^33. The
  // result passes 2^256, so it is refused before anything is stored.
  EXPECT_EQ(error_of([&] { client->handle_set_difficulty(R"({"params":[1e-10]})"); }),
            "compact target exceeds uint256");
  EXPECT_EQ(client->share_nbits, "1b00ffff");
  EXPECT_EQ(client->job.share_nbits, "1b00ffff");
  EXPECT_EQ(client->job.target, before);
  EXPECT_EQ(client->job.target_epoch, epoch);
  // A re-target moves the job's target epoch and reaches the job slot at once.
  client->handle_set_difficulty(R"({"params":[1]})");
  // Exactly one step: the refused values in between did not move the epoch. The epoch is how a
  // holder of the job learns of a new target, because the generation stays the same.
  EXPECT_EQ(client->job.target_epoch, epoch + 1);
  MiningJob polled;
  // There is no socket to read here, so the job comes from the slot, which the handler must have
  // updated itself.
  ASSERT_TRUE(client->poll_job(polled));
  EXPECT_EQ(polled.target_epoch, epoch + 1);
  EXPECT_EQ(hex_msb(polled.target), "0007fff8" + std::string(56, '0'));
}

// handle_challenge only checks and records the challenge; solving and answering it happen when the
// line is routed through dispatch_notification.
TEST_F(Handlers, Challenge) {
  // The leading zeros check the number's base: 0040 is 40 in decimal, while an octal reading would
  // give 32. 40 is also the highest difficulty accepted.
  const std::string line = std::string(R"({"method":"vorex.challenge","params":{"seed":")") + kSeed +
                           R"(","difficulty":0040}})";
  client->handle_challenge(line);
  EXPECT_TRUE(client->has_challenge);
  EXPECT_EQ(client->challenge_seed, kSeed);
  EXPECT_EQ(client->challenge_difficulty, 40u);
  // Only the first eight digits of the seed go into the log.
  EXPECT_EQ(h.lines_starting("challenge_received"),
            std::vector<std::string>{"challenge_received difficulty=40 seed=00112233"});
  const std::string seed63 = std::string(kSeed).substr(1);
  // A seed is exactly 64 hex digits. The first three rows have 63 digits, 65 digits, and 64
  // characters that end in a g; the length is checked before the digits.
  const std::pair<std::string, std::string> errors[] = {
      {R"({"params":{"seed":")" + seed63 + R"(","difficulty":8}})", "malformed vorex.challenge seed"},
      {R"({"params":{"seed":")" + std::string(kSeed) + R"(0","difficulty":8}})", "malformed vorex.challenge seed"},
      {R"({"params":{"seed":")" + std::string(63, '0') + R"(g","difficulty":8}})", "invalid hex data"},
      // Judged before any narrowing: 2^32 + 1 is not 1.
      {R"({"params":{"seed":")" + std::string(kSeed) + R"(","difficulty":41}})", "vorex.challenge difficulty above 40 bits"},
      {R"({"params":{"seed":")" + std::string(kSeed) + R"(","difficulty":4294967297}})", "vorex.challenge difficulty above 40 bits"},
      {R"({"params":{"seed":")" + std::string(kSeed) + R"(","difficulty":99999999999999999999}})", "vorex.challenge difficulty above 40 bits"},
      {R"({"params":{"seed":")" + std::string(kSeed) + R"(","difficulty":-1}})", "malformed JSON integer field: difficulty"},
      {R"({"params":{"difficulty":8}})", "missing JSON field: seed"},
  };
  for (const auto& e : errors) {
    EXPECT_EQ(error_of([&] { client->handle_challenge(e.first); }), e.second) << e.first;
    EXPECT_EQ(client->challenge_difficulty, 40u);  // the pending challenge stays
  }
}

// Routing looks for the method's text anywhere in the line, so a line can match more than one
// method, and the order of the checks decides.
TEST_F(Handlers, RoutingTakesTheFirstMatchingMethod) {
  default_params();
  // Both texts: only the parameters are handled (no job appears).
  client->dispatch_notification(params_line().substr(0, params_line().size() - 1) +
                                R"(,"x":{"method":"mining.notify","params":["j","p","00","a","b","1d00ffff",true]}})");
  EXPECT_FALSE(client->has_job);
  // None of these may throw or make a job: an unknown method, an empty line, text that is not
  // JSON, and a reply, which is not for the notification handlers.
  for (const char* ignored : {R"({"id":null,"method":"mining.ping","params":[]})",
                              R"({"id":null,"method": "mining.notify","params":[]})", "", "garbage",
                              R"({"id":5,"result":true,"error":null})"}) {
    EXPECT_EQ(error_of([&] { client->dispatch_notification(ignored); }), "(no error)") << ignored;
  }
  EXPECT_FALSE(client->has_job);
}

// Checks the suffix that error texts carry. Before a connection was made it has no connected_ms
// part.
TEST_F(Handlers, ErrorContextSuffix) {
  h.config.pool_host = "pool.example";
  h.config.stratum_port = 3333;
  StratumClient c(h.config, h.services());
  EXPECT_EQ(c.error_context("boom", 5, 7),
            "boom phase=disconnected endpoint=pool.example:3333 fd=-1 timeout_ms=5 partial_line_bytes=7 "
            "has_job=false has_mining_params=false has_challenge=false pending_responses=0");
  c.connected_at = h.now_ns.load();
  // One nanosecond short of 1501 ms: the time is cut to whole milliseconds, so 1500 is printed.
  h.now_ns += 1500999999;
  c.has_challenge = true;
  c.pending_responses[3] = "x";
  // A phase can contain a job id chosen by the pool, so the quote and the line break must come out
  // escaped, or one error could spread over two log lines.
  c.phase = "submit.\"j\n";
  EXPECT_EQ(c.error_context("boom", 5, 0),
            "boom phase=submit.\\\"j\\x0a endpoint=pool.example:3333 fd=-1 timeout_ms=5 partial_line_bytes=0 "
            "has_job=false has_mining_params=false has_challenge=true pending_responses=1 connected_ms=1500");
}

// --- with a socket pair ---------------------------------------------------------------------

class Exchange : public Handlers {
 protected:
  // The base set-up runs first because it creates the client that receives the socket.
  void SetUp() override {
    Handlers::SetUp();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    client->fd = sv[0];
    // Only the client's end is non-blocking. The peer's end stays blocking, so the helpers below
    // can wait for room or for data without a loop.
    set_socket_nonblocking(sv[0], true);
    peer = sv[1];
  }
  // Closes only the test's end; the other one was handed to the client.
  void TearDown() override { ::close(peer); }
  // Blocks when the socket's buffer is full, so a large text has to be written from another thread
  // while the client reads.
  void pool_says(const std::string& text) { ASSERT_EQ(::write(peer, text.data(), text.size()), ssize_t(text.size())); }
  // Reads one byte at a time so that nothing after the line break is consumed; a later call starts
  // at the next line. It blocks until a whole line or the end of the stream comes.
  std::string client_said() {
    std::string s;
    char c;
    while (::read(peer, &c, 1) == 1 && c != '\n') s.push_back(c);
    return s;
  }
  int peer = -1;
};

TEST_F(Exchange, RepliesAreMatchedByIdAndStored) {
  // Only a reply to a request awaited further out is kept (here 8, as a submission's would be
  // while a challenge answer waits); replies to ids nobody awaits are dropped.
  pool_says("{\"id\":8,\"result\":8}\n{\"id\":5,\"result\":5}\n{\"id\": 7,\"result\":true,\"error\":null}\n");
  client->phase = "rpc.x";
  // awaited_ids names the requests still open further out. Entering 8 by hand stands for such a
  // request; 5 is left out, so its reply is dropped.
  client->awaited_ids.push_back(8);
  EXPECT_EQ(client->wait_response(7, 1000), R"({"id": 7,"result":true,"error":null})");
  client->awaited_ids.clear();
  // The wait changes the phase while it runs and must put it back when it succeeds.
  EXPECT_EQ(client->phase, "rpc.x");
  ASSERT_EQ(client->pending_responses.count(8), 1u);
  EXPECT_EQ(client->pending_responses.count(5), 0u);
  // Taken from the store without reading.
  EXPECT_EQ(client->wait_response(8, 1000), R"({"id":8,"result":8})");
  EXPECT_TRUE(client->pending_responses.empty());
  // A pool that floods replies to ids never sent fills nothing.
  std::string flood;
  for (int id = 100; id < 2100; ++id) flood += "{\"id\":" + std::to_string(id) + ",\"result\":true}\n";
  // About 50 KB of replies: written from a thread of its own, since the write may not finish until
  // the client has read part of it.
  std::thread writer([&] { pool_says(flood + "{\"id\":9,\"result\":true}\n"); });
  EXPECT_EQ(client->wait_response(9, 1000), R"({"id":9,"result":true})");
  writer.join();
  EXPECT_TRUE(client->pending_responses.empty());

  // A notification with a numeric id is a reply while one is awaited; null ids are not.
  default_params();
  // Id 0 is awaited, so the first line is stored as a reply and makes no job. The other two, with
  // a null id and with none, are notifications and become generations 1 and 2.
  pool_says(R"({"id":0,"method":"mining.notify","params":["a","p","00","a","b","1d00ffff",true]})"
            "\n" R"({"id":null,"method":"mining.notify","params":["b","p","00","a","b","1d00ffff",true]})"
            "\n" R"({"method":"mining.notify","params":["c","p","00","a","b","1d00ffff",true]})"
            "\n{\"id\":9,\"result\":true}\n");
  client->awaited_ids.push_back(0);
  EXPECT_EQ(client->wait_response(9, 1000), R"({"id":9,"result":true})");
  client->awaited_ids.clear();
  EXPECT_EQ(client->pending_responses.count(0), 1u);
  EXPECT_EQ(client->job.job_id, "c");
  EXPECT_EQ(client->job.generation, 2u);
}

// A reply is an error when its error field is present and not null. A missing field and a null,
// with or without a blank before it, both count as success.
TEST_F(Exchange, ErrorReplies) {
  struct Case {
    const char* line;
    bool error;
  };
  for (const Case& c : {Case{R"({"id":7,"result":true})", false}, Case{R"({"id":7,"result":null,"error":[21]})", true},
                        Case{R"({"id":7,"result":true,"error": null})", false},
                        Case{R"({"id": 7, "result": true, "error": null})", false},
                        Case{R"({"id":7,"result":true,"error":null})", false}}) {
    pool_says(std::string(c.line) + "\n");
    // Set anew on each pass: a failed wait leaves the phase at p.wait_response so that the error
    // can say where it happened.
    client->phase = "p";
    const std::string got = error_of([&] { client->wait_response(7, 1000); });
    if (c.error) {
      EXPECT_EQ(got, std::string("Stratum error response: ") + c.line);
      EXPECT_EQ(client->phase, "p.wait_response");
    } else {
      EXPECT_EQ(got, "(no error)") << c.line;
    }
  }
  // An id beyond 32 bits (or not a number) is no id: the line is not a reply, nothing escapes.
  pool_says("{\"id\":99999999999,\"result\":true}\n{\"id\":\"7\",\"result\":true}\n"
            "{\"id\":00000000007,\"result\":true}\n");
  // The first two lines are passed over. The third has as many digits as the first but its value
  // is 7, so it is the value that decides, not the length.
  EXPECT_EQ(client->wait_response(7, 1000), R"({"id":00000000007,"result":true})");
}

TEST_F(Exchange, ChallengeAnswerFormatsTheNonce) {
  StratumServices services = h.services();
  // A fixed answer in place of a real search: 31 is 1f in hex, which shows that the nonce is
  // padded to 16 digits.
  services.solve_challenge = [](const std::array<uint8_t, 32>&, uint32_t, const std::function<bool()>&) { return uint64_t(31); };
  StratumClient c(h.config, services);
  // The socket moves to a client with the changed services; the first client lets go of it so that
  // only one of them holds it.
  c.fd = client->fd;
  client->fd = -1;
  // The reply is written in advance because dispatch_notification sends the answer and waits for
  // its reply on this same thread.
  pool_says("{\"id\":1,\"result\":true,\"error\":null}\n");
  c.dispatch_notification(std::string(R"({"method":"vorex.challenge","params":{"seed":")") + kSeed +
                          R"(","difficulty":5}})");
  EXPECT_EQ(client_said(), std::string(R"({"id":1,"method":"vorex.challenge_response","params":{"seed":")") +
                               kSeed + R"(","nonce":"000000000000001f"}})");
  EXPECT_FALSE(c.has_challenge);
  EXPECT_EQ(c.challenge_difficulty, 0u);
  EXPECT_EQ(h.lines_starting("challenge_solved"),
            std::vector<std::string>{"challenge_solved difficulty=5 nonce=000000000000001f seconds=0.000"});
  // Without a solver the challenge fails with a warning; the operation in progress goes on.
  StratumServices none = h.services();
  none.solve_challenge = nullptr;
  StratumClient d(h.config, none);
  EXPECT_EQ(error_of([&] {
              d.dispatch_notification(std::string(R"({"params":{"seed":")") + kSeed +
                                      R"(","difficulty":5},"method":"vorex.challenge"})");
            }),
            "(no error)");
  // A failed challenge must not stay pending, and the exception must not reach whatever operation
  // happened to read the line.
  EXPECT_FALSE(d.has_challenge);
  EXPECT_EQ(h.lines_starting("challenge_failed"),
            std::vector<std::string>{
                "challenge_failed difficulty=5 error=\"no BLAKE3 challenge solver available\""});
}

// Covers the two ways to get a job: poll_job, which must not wait for another holder of the
// client, and wait_job.
TEST_F(Exchange, PollAndWaitForJobs) {
  default_params();
  client->handle_mining_notify(notify("\"1d00ffff\""));
  // Another holder of the client: poll returns at once with the latest job from the slot.
  MiningJob mine;
  mine.job_id = "mine";
  {
    // The handler runs with the mutex already held, so it must not lock it itself: a std::mutex
    // cannot be locked twice by one thread.
    std::lock_guard<std::mutex> busy(client->mutex);
    client->handle_mining_notify(notify("\"1d00ffff\"", "true", "\"00\"", "\"held\""));
    // Polled from another thread, because the thread that holds a std::mutex may not try to lock
    // it again. The join is inside the block, so the lock is held for the whole poll.
    std::thread t([&] { EXPECT_TRUE(client->poll_job(mine)); });
    t.join();
  }
  EXPECT_EQ(mine.job_id, "held");
  // With a job and nothing to read, wait_job returns it at once.
  EXPECT_EQ(client->wait_job().job_id, "held");
  // Every waiting line is handled by one poll.
  pool_says(notify("\"1d00ffff\"", "true", "\"00\"", "\"k\"") + "\n" +
            notify("\"1d00ffff\"", "true", "\"00\"", "\"l\"") + "\n");
  EXPECT_TRUE(client->poll_job(mine));
  EXPECT_EQ(mine.job_id, "l");
  // The fourth job on this client: j, held, k and l each took a generation. The poll returns only
  // the last one.
  EXPECT_EQ(mine.generation, 4u);
}

// The deadline has to hold even though the socket keeps becoming readable; a limit on silence
// alone would start over with each line.
TEST_F(Exchange, WaitJobTimesOutWhenLinesComeWithoutAJob) {
  default_params();
  h.step_ns = 1000000000;  // a second passes at every clock reading; the deadline is 2 s
  // Lines keep coming after the first drain, none of them a job.
  std::thread pool([&] {
    // Difficulty lines are valid and are handled, but they make no job. The real pauses keep data
    // arriving while the fake clock runs out.
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pool_says(R"({"id":null,"method":"mining.set_difficulty","params":[2]})" "\n");
    }
  });
  EXPECT_EQ(error_of([&] { client->wait_job(); }), "timed out waiting for Stratum job");
  // Joined before TearDown closes the descriptor the thread writes to.
  pool.join();
}

// Three ways a connect can fail, each with its own text: the name does not resolve, the port
// refuses, or nothing answers within the limit.
TEST(Transport, TcpConnectFailures) {
  // The top-level name invalid is reserved and never resolves.
  EXPECT_EQ(error_of([] { tcp_connect("no-such-host.invalid", 1, "stratum pool", 1000); }),
            "unable to resolve host: no-such-host.invalid");
  EXPECT_EQ(error_of([] { tcp_connect("127.0.0.1", closed_port(), "tcp gateway", 1000); }),
            "connect() failed for tcp gateway");
  // A listener whose backlog is full drops further connection attempts: the connect is bounded.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  // The bind used port 0, so the system chose a free port; this reads back which one.
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  std::vector<int> held;
  std::string error;
  // How many connections the system queues despite a backlog of 0 is its own choice, so the loop
  // goes on until one attempt times out. Those that succeeded stay open in held to keep the queue
  // full.
  for (int i = 0; i < 4 && error.empty(); ++i) {
    try {
      held.push_back(tcp_connect("127.0.0.1", port, "stratum pool", 150));
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  }
  EXPECT_EQ(error, "connect() timed out for stratum pool");
  for (const int fd : held) ::close(fd);
  ::close(listener);
}

TEST(Transport, TlsHandshakeIsBounded) {
  ScriptedPool silent;  // plain TCP: it never answers the client's TLS hello
  // Silent for longer than the 150 ms limit set below, so the limit, not a closed connection, ends
  // the handshake.
  silent.add([](PoolConnection& c) { c.sleep_ms(600); });
  ClientHarness h;
  h.timeouts.tls_handshake_ms = 150;
  h.config.stratum_port = silent.port();
  h.config.tls = true;
  // Its own CA file: loading the system's trust store can take longer than the silent pool
  // waits (under a sanitizer), and the bound under test is the handshake's.
  h.config.tls_ca_file = test_certificates().ca_file;
  StratumClient client(h.config, h.services());
  EXPECT_THROW(client.connect(), StopConnecting);
  // Takes the first entry, which belongs to the first attempt; the check does not depend on how
  // many attempts follow.
  EXPECT_EQ(h.lines_starting("reconnect_failed").at(0),
            "reconnect_failed error=\"TLS handshake timed out after 150 ms\" retry_ms=250 failures=1 endpoint=127.0.0.1:" +
                std::to_string(silent.port()));
}

// Two escapers with different duties. The JSON one changes only what JSON requires and passes 0x7f
// and UTF-8 bytes through. The log one writes everything outside printable ASCII as \xNN, so a
// pool's text cannot send control sequences to a terminal.
TEST(Text, EscapesForJsonAndLogs) {
  EXPECT_EQ(json_escape("a\"b\\c\n\r\t\b\f\x01\x7f\xc3\xa9"), "a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\x7f\xc3\xa9");
  EXPECT_EQ(escape_log_text("a\"b\\c\n\x1b[31m\x7f\xc3\xa9 ok"), "a\\\"b\\\\c\\x0a\\x1b[31m\\x7f\\xc3\\xa9 ok");
}

}  // namespace
}  // namespace kovra::testing
