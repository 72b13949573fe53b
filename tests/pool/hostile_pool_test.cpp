// The pool client against pools that misbehave on purpose: challenge chains deeper than any
// stack, replies held back while the submitting thread owns the socket, a pool that is down
// while the run ends, a profile the miner cannot mine sent mid-connection.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "common/error_text.h"
#include "pool/client_harness.h"
#include "pool/json_fields.h"

namespace kovra::testing {
namespace {

constexpr const char* kSeed = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string reply(int id, const std::string& rest = R"("result":true,"error":null)") {
  return "{\"id\":" + std::to_string(id) + "," + rest + "}";
}

std::string challenge_line(uint32_t bits) {
  return std::string(R"({"id":null,"method":"vorex.challenge","params":{"seed":")") + kSeed +
         "\",\"difficulty\":" + std::to_string(bits) + "}}";
}

std::string submit_request(int id, const std::string& job, const std::string& share) {
  return "{\"id\":" + std::to_string(id) + R"(,"method":"mining.submit","params":["wallet.rig",")" + job +
         "\",\"" + share + "\"]}";
}

int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
      .count();
}

// The handshake of a reconnect whose request ids the test cannot know in advance.
void handshake_any_ids(PoolConnection& c) {
  const std::string configure = c.read_line();
  c.send_line(reply(std::stoi(json_integer_field(configure, "id")), R"("result":{"vorex/v1":true},"error":null)"));
  const std::string subscribe = c.read_line();
  c.send_line(reply(std::stoi(json_integer_field(subscribe, "id")), R"("result":[[],"00",4],"error":null)"));
  const std::string authorize = c.read_line();
  c.send_line(reply(std::stoi(json_integer_field(authorize, "id"))));
  c.send_line(params_line());
  c.send_line(notify_line("job-2"));
}

void expect_no_failures(ScriptedPool& pool) {
  EXPECT_TRUE(pool.wait_idle(20000));
  for (const std::string& f : pool.failures()) ADD_FAILURE() << "pool: " << f;
}

// The pool answers every challenge answer with the next challenge before the answer's reply,
// 20,000 times, in the middle of a submission. Answered one after the other, the chain costs
// no stack; answered inside each other's wait, it needs 20,000 nested frames.
TEST(HostilePool, ChallengeChainFarDeeperThanAnyStack) {
  constexpr int kChain = 20000;
  ScriptedPool pool;
  pool.add([&](PoolConnection& c) {
    c.handshake(1, "wallet.rig", "x");
    c.expect(submit_request(4, "job-1", "QUJD"));
    c.send_line(challenge_line(1));
    for (int i = 0; i < kChain; ++i) {
      const std::string answer = c.read_line();
      const std::string head = "{\"id\":" + std::to_string(5 + i) + ",\"method\":\"vorex.challenge_response\"";
      if (answer.rfind(head, 0) != 0) throw ScriptAbort{"unexpected line " + answer};
      // The next challenge first, the reply held behind it (one write: no delayed-ACK stall).
      c.send_raw((i + 1 < kChain ? challenge_line(1) + "\n" : std::string()) + reply(5 + i) + "\n");
    }
    c.send_line(reply(4));
    c.wait_closed();
  });
  ClientHarness h;
  h.config.stratum_port = pool.port();
  StratumServices services = h.services();
  std::atomic<int> solved{0};
  uintptr_t lowest = UINTPTR_MAX, highest = 0;
  services.solve_challenge = [&](const std::array<uint8_t, 32>& seed, uint32_t bits, const std::function<bool()>&) {
    const uintptr_t here = reinterpret_cast<uintptr_t>(&seed);
    lowest = std::min(lowest, here);
    highest = std::max(highest, here);
    ++solved;
    return solve_challenge_on_cpu(seed.data(), bits);
  };
  services.log = [](LogLevel, const std::string&) {};
  StratumClient client(h.config, services);
  client.connect();
  const MiningJob job = client.wait_job();
  EXPECT_EQ(client.submit_share("QUJD", job), reply(4));
  EXPECT_EQ(solved.load(), kChain);
  // Every answer was computed at the same depth of the submitting thread's stack.
  EXPECT_LT(highest - lowest, 4096u);
  client.disconnect();
  expect_no_failures(pool);
}

// Challenges read while a share waits for its reply are answered inside that wait, each with
// the next id, whatever the pool does with their replies: held back until the chain's last
// answer (the submission does not wait for them), or held for more answers than the client
// leaves open, or a chain that never ends (both are a lost connection: the share is dropped
// and the client reconnects, in bounded time).
TEST(HostilePool, ChallengesDuringASubmissionAreAnsweredInsideItsWait) {
  const struct {
    const char* name;
    int chain;       // challenges the pool poses
    bool endless;    // each next challenge comes before the previous answer's reply, for ever
    bool lost;       // the connection ends up lost
    const char* logged;
  } cases[] = {
      {"three, replies held until the last answer", 3, false, false, "challenge_solved"},
      {"more held than the client leaves open", int(kMaxUnansweredChallenges) + 1, false, true,
       "pool holds the replies of 16 challenge answers"},
      {"a chain that never ends", 0, true, true, "stratum request deadline passed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPool pool;
    std::atomic<int> answers{0};
    pool.add([&](PoolConnection& conn) {
      conn.handshake(1, "wallet.rig", "x");
      conn.expect(submit_request(4, "job-1", "QUJD"));
      conn.send_line(challenge_line(1));
      std::vector<int> held;
      for (int i = 0; c.endless || i < c.chain; ++i) {
        std::string answer;
        try {
          answer = conn.read_line();
        } catch (const ScriptAbort&) {
          return;  // the client gave the connection up
        }
        const int id = std::stoi(json_integer_field(answer, "id"));
        if (id != 5 + i) throw ScriptAbort{"unexpected answer " + answer};
        ++answers;
        if (c.endless) {
          conn.send_raw(challenge_line(1) + "\n" + reply(id) + "\n");
          continue;
        }
        held.push_back(id);
        if (i + 1 < c.chain) conn.send_line(challenge_line(1));
      }
      if (c.lost) {
        conn.wait_closed();
        return;
      }
      for (auto it = held.rbegin(); it != held.rend(); ++it) conn.send_line(reply(*it));
      conn.send_line(reply(4));
      conn.wait_closed();
    });
    if (c.lost) {
      pool.add([&](PoolConnection& conn) {
        handshake_any_ids(conn);
        conn.wait_closed();
      });
    }
    ClientHarness h;
    h.config.stratum_port = pool.port();
    h.timeouts.challenge_chain_ms = 500;
    h.timeouts.submit_read_ms = 500;
    h.max_sleeps = 1;
    StratumClient client(h.config, h.services());
    client.connect();
    const MiningJob job = client.wait_job();
    const auto start = std::chrono::steady_clock::now();
    const std::string got = client.submit_share("QUJD", job);
    const int64_t waited = elapsed_ms(start);
    if (c.lost) {
      EXPECT_NE(got.find("\"dropped\":true"), std::string::npos) << got;
      EXPECT_FALSE(h.lines_starting("connection_lost phase=submit").empty());
      const auto lost = h.lines_starting("connection_lost phase=submit");
      ASSERT_FALSE(lost.empty());
      EXPECT_NE(lost.front().find(c.logged), std::string::npos) << lost.front();
    } else {
      EXPECT_EQ(got, reply(4));
      EXPECT_EQ(h.lines_starting("challenge_solved").size(), size_t(c.chain));
    }
    if (!c.endless) EXPECT_EQ(answers.load(), c.lost ? int(kMaxUnansweredChallenges) : c.chain);
    // Never a stall: a held chain costs its own answers, a lost one the chain's time bound.
    EXPECT_LT(waited, 3000);
    client.disconnect();
    if (!c.endless) expect_no_failures(pool);
  }
}

// The submitting thread holds the socket while the pool takes 0.5 s per reply; a job the
// pool announces meanwhile reaches the mining thread's poll before the reply comes.
TEST(HostilePool, NewJobReachesThePollWhileASlowSubmissionHoldsTheSocket) {
  ScriptedPool pool;
  pool.add([&](PoolConnection& c) {
    c.handshake(1, "wallet.rig", "x");
    c.expect(submit_request(4, "job-1", "QUJD"));
    c.send_line(notify_line("job-2"));
    c.sleep_ms(500);
    c.send_line(reply(4));
    c.wait_closed();
  });
  ClientHarness h;
  h.config.stratum_port = pool.port();
  StratumClient client(h.config, h.services());
  client.connect();
  const MiningJob first = client.wait_job();
  std::atomic<bool> submitted{false};
  std::thread submitter([&] {
    EXPECT_EQ(client.submit_share("QUJD", first), reply(4));
    submitted = true;
  });
  MiningJob polled;
  bool seen_during_submission = false;
  const auto start = std::chrono::steady_clock::now();
  while (elapsed_ms(start) < 3000) {
    if (client.poll_job(polled) && polled.generation == 2) {
      seen_during_submission = !submitted.load();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  submitter.join();
  EXPECT_EQ(polled.job_id, "job-2");
  EXPECT_TRUE(seen_during_submission);
  client.disconnect();
  expect_no_failures(pool);
}

// A stop request ends every kind of wait within a bound: the back-off against a pool that is
// down, and a submission the pool never answers.
TEST(HostilePool, StopEndsConnectBackOffAndSilentWaitsWithinTheBound) {
  constexpr int64_t kBoundMs = kStopCheckMs + 400;  // one wait slice, with room for a busy machine
  {
    ClientHarness h;
    h.config.stratum_port = closed_port();
    StratumServices services = h.services();
    services.sleep_ms = nullptr;  // the real back-off
    StratumClient client(h.config, services);
    std::string error;
    std::thread runner([&] { error = error_of([&] { client.connect(); }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto stop = std::chrono::steady_clock::now();
    client.request_stop(0);
    runner.join();
    EXPECT_LT(elapsed_ms(stop), kBoundMs);
    EXPECT_EQ(error, "pool client stopped");
    EXPECT_FALSE(h.lines_starting("reconnect_failed").empty());
  }
  {
    ScriptedPool pool;
    pool.add([&](PoolConnection& c) {
      c.handshake(1, "wallet.rig", "x");
      c.expect(submit_request(4, "job-1", "QUJD"));
      c.wait_closed(10000);  // never answers
    });
    ClientHarness h;
    h.timeouts.submit_read_ms = 30000;
    h.config.stratum_port = pool.port();
    StratumClient client(h.config, h.services());
    client.connect();
    const MiningJob job = client.wait_job();
    std::string error;
    std::thread runner([&] { error = error_of([&] { client.submit_share("QUJD", job); }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto stop = std::chrono::steady_clock::now();
    client.request_stop(0);
    runner.join();
    EXPECT_LT(elapsed_ms(stop), kBoundMs);
    EXPECT_EQ(error, "pool client stopped");
    client.disconnect();
    expect_no_failures(pool);
  }
}

// A profile the miner cannot mine, sent after the handshake, ends the connection; the client
// reconnects and mines the good profile the pool offers then.
TEST(HostilePool, UnminableProfileMidConnectionReconnects) {
  ScriptedPool pool;
  pool.add([&](PoolConnection& c) {
    c.handshake(1, "wallet.rig", "x");
    c.send_line(params_line(131072, 131072, 4096, 128, "[0,16]"));
    c.wait_closed();
  });
  pool.add([&](PoolConnection& c) {
    c.handshake(4, "wallet.rig", "x");
    c.wait_closed();
  });
  ClientHarness h;
  h.config.stratum_port = pool.port();
  StratumClient client(h.config, h.services());
  client.connect();
  MiningJob job;
  const auto start = std::chrono::steady_clock::now();
  while (elapsed_ms(start) < 3000 && !(client.poll_job(job) && job.job_id == "job-4"))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(job.job_id, "job-4");
  const auto lost = h.lines_starting("connection_lost phase=poll error=\"pool mining config uses unsupported");
  EXPECT_EQ(lost.size(), 1u);
  EXPECT_EQ(client.rows_pattern, (std::vector<int32_t>{0, 32}));
  client.disconnect();
  expect_no_failures(pool);
}

}  // namespace
}  // namespace kovra::testing
