// The pool client against the scripted pool on loopback: handshake, jobs, shares, challenges,
// broken pools, reconnects and failover, over plain TCP and TLS 1.2 / 1.3.

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "pool/client_harness.h"
#include "pool/test_certs.h"
#include "common/error_text.h"

namespace kovra::testing {
namespace {

constexpr const char* kSeed = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string reply(int id, const std::string& rest = R"("result":true,"error":null)") {
  return "{\"id\":" + std::to_string(id) + "," + rest + "}";
}

std::string submit_request(int id, const std::string& job, const std::string& share) {
  return "{\"id\":" + std::to_string(id) + R"(,"method":"mining.submit","params":["wallet.rig",")" + job +
         "\",\"" + share + "\"]}";
}

// Reads the challenge response with `id`, checks that its nonce solves the challenge and
// answers it.
void answer_challenge_request(PoolConnection& c, int id, uint32_t bits, ScriptedPool& pool) {
  const std::string line = c.read_line();
  const std::string head = "{\"id\":" + std::to_string(id) +
                           R"(,"method":"vorex.challenge_response","params":{"seed":")" + kSeed +
                           R"(","nonce":")";
  if (line.rfind(head, 0) != 0 || line.size() != head.size() + 16 + 3 || line.substr(line.size() - 3) != "\"}}")
    throw ScriptAbort{"bad challenge response: " + line};
  const uint64_t nonce = std::stoull(line.substr(head.size(), 16), nullptr, 16);
  if (!challenge_nonce_ok(kSeed, nonce, bits)) pool.fail("nonce does not solve the challenge: " + line);
}

std::string challenge_line(uint32_t bits) {
  return std::string(R"({"id":null,"method":"vorex.challenge","params":{"seed":")") + kSeed +
         "\",\"difficulty\":" + std::to_string(bits) + "}}";
}

int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

void expect_no_failures(ScriptedPool& pool) {
  EXPECT_TRUE(pool.wait_idle());
  for (const std::string& f : pool.failures()) ADD_FAILURE() << "pool: " << f;
}

// Polls until the client's job has the generation (or the time runs out).
MiningJob poll_for_generation(StratumClient& client, uint64_t generation) {
  MiningJob job;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end) {
    if (client.poll_job(job) && job.generation >= generation) return job;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ADD_FAILURE() << "no job of generation " << generation;
  return job;
}

// --- the main paths over every transport -------------------------------------------------------

struct Transport {
  const char* name;
  bool tls;
  int max_version;
};
void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }

class PoolTransportTest : public ::testing::TestWithParam<Transport> {
 protected:
  PoolOptions pool_options() const {
    PoolOptions o;
    o.tls = GetParam().tls;
    o.tls_max_version = GetParam().max_version;
    return o;
  }
  void aim(ClientHarness& h, const ScriptedPool& pool) {
    h.config.stratum_port = pool.port();
    h.config.tls = GetParam().tls;
    h.config.tls_ca_file = test_certificates().ca_file;
  }
};

TEST_P(PoolTransportTest, HandshakeJobAndShareOutcomes) {
  ScriptedPool pool(pool_options());
  pool.add([&](PoolConnection& c) {
    c.handshake(1, "wallet.rig", "x");
    c.expect(submit_request(4, "job-1", "QUJD"));
    c.send_line(reply(4));
    c.expect(submit_request(5, "job-1", "REVG"));
    c.send_line(reply(5, R"("result":null,"error":[23,"Low difficulty share",null])"));
    c.expect(submit_request(6, "job-1", "R0hJ"));
    c.send_line(reply(6, R"("result":false,"error":null)"));
    c.wait_closed();
  });
  ClientHarness h;
  aim(h, pool);
  StratumClient client(h.config, h.services());
  client.connect();
  EXPECT_EQ(client.phase, "idle");
  MiningJob job;
  ASSERT_TRUE(client.poll_job(job));
  EXPECT_EQ(job.job_id, "job-1");
  EXPECT_EQ(job.generation, 1u);
  EXPECT_EQ(job.header, (std::vector<uint8_t>{0x00, 0x11, 0x22, 0x33}));
  EXPECT_EQ(job.header_b64, "ABEiMw==");
  EXPECT_EQ(job.share_nbits, "1d00ffff");
  EXPECT_EQ(job.difficulty, 1.0);
  EXPECT_TRUE(job.clean);
  EXPECT_EQ(hex_msb(job.target), "0007fff8" + std::string(56, '0'));

  EXPECT_EQ(client.submit_share("QUJD", job), reply(4));
  EXPECT_EQ(client.submit_share("REVG", job),
            R"({"id":5,"result":null,"error":null,"dropped":true,"rejected":true})");
  EXPECT_EQ(client.submit_share("R0hJ", job), reply(6, R"("result":false,"error":null)"));
  EXPECT_EQ(client.next_id, 7u);
  EXPECT_EQ(h.lines_starting("submit_error"),
            std::vector<std::string>{
                R"(submit_error job=job-1 error="Stratum error response: {\"id\":5,\"result\":null,)"
                R"(\"error\":[23,\"Low difficulty share\",null]}" action=drop_share_keep_conn)"});
  const std::string tls = GetParam().tls ? "true" : "false";
  EXPECT_EQ(h.lines_starting("connected"),
            std::vector<std::string>{"connected host=127.0.0.1 port=" + std::to_string(pool.port()) + " tls=" + tls});
  EXPECT_TRUE(h.recorded_sleeps().empty());
  client.disconnect();
  expect_no_failures(pool);
}

// The pool ends the connection while a share waits for its reply, with an orderly close or
// with a reset (a crash, a firewall): the share is dropped, the lost connection's text says
// which (for a reset the socket's errno, also on TLS, where OpenSSL's error queue is empty
// and would say nothing), and the client reconnects with later ids.
TEST_P(PoolTransportTest, ShareDroppedByDisconnectReconnectsWithLaterIds) {
  const std::string reset = "errno=" + std::to_string(ECONNRESET) + " (" + std::strerror(ECONNRESET) + ")";
  const struct {
    bool reset;
    std::string error;  // how the lost connection's error text starts
  } endings[] = {
      {false, GetParam().tls ? "TLS connection closed by peer" : "stratum connection closed by peer"},
      {true, GetParam().tls ? "TLS read failed ssl_error=" + std::to_string(SSL_ERROR_SYSCALL) + " " + reset
                            : "stratum recv() failed " + reset},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.reset ? "reset" : "close");
    ScriptedPool pool(pool_options());
    pool.add([&](PoolConnection& c) {
      c.handshake(1, "wallet.rig", "x");
      c.expect(submit_request(4, "job-1", "QUJD"));
      if (ending.reset) {
        c.reset();
      } else {
        c.close(true);
      }
    });
    pool.add([&](PoolConnection& c) {
      c.handshake(5, "wallet.rig", "x");
      c.wait_closed();
    });
    ClientHarness h;
    aim(h, pool);
    StratumClient client(h.config, h.services());
    client.connect();
    const MiningJob job = client.wait_job();
    EXPECT_EQ(client.submit_share("QUJD", job), R"({"id":4,"result":null,"error":null,"dropped":true})");
    const auto lost = h.lines_starting("connection_lost");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].rfind("connection_lost phase=submit job=job-1 error=\"" + ending.error, 0), 0u) << lost[0];
    EXPECT_NE(lost[0].find(" phase=submit.job-1.wait_response endpoint=127.0.0.1:" + std::to_string(pool.port()) +
                           " fd="),
              std::string::npos)
        << lost[0];
    EXPECT_NE(lost[0].find(" timeout_ms=2000 partial_line_bytes=0 has_job=true has_mining_params=true "
                           "has_challenge=false pending_responses=0"),
              std::string::npos)
        << lost[0];
    EXPECT_NE(lost[0].find("action=reconnect_drop_ambiguous_share"), std::string::npos);
    // The first job of the new connection is newer than every job before the loss.
    MiningJob after;
    ASSERT_TRUE(client.poll_job(after));
    EXPECT_EQ(after.job_id, "job-5");
    EXPECT_EQ(after.generation, 2u);
    client.disconnect();
    expect_no_failures(pool);
  }
}

TEST_P(PoolTransportTest, ChallengeInHandshakeWindowAndDuringSubmission) {
  ScriptedPool pool(pool_options());
  pool.add([&](PoolConnection& c) {
    // Right after the connection is up, before any request: answered with id 1.
    c.send_line(challenge_line(8));
    answer_challenge_request(c, 1, 8, pool);
    c.send_line(reply(1));
    c.handshake(2, "wallet.rig", "x");
    // During a submission; the share's reply arrives before the challenge's.
    c.expect(submit_request(5, "job-2", "QUJD"));
    c.send_line(challenge_line(4));
    answer_challenge_request(c, 6, 4, pool);
    c.send_line(reply(5));
    c.send_line(reply(6));
    c.wait_closed();
  });
  ClientHarness h;
  h.timeouts.initial_challenge_ms = 3000;  // the pool speaks at once; nothing waits this long
  aim(h, pool);
  StratumClient client(h.config, h.services());
  client.connect();
  const MiningJob job = client.wait_job();
  std::string answer;
  std::thread::id submitter;
  std::thread t([&] {
    submitter = std::this_thread::get_id();
    answer = client.submit_share("QUJD", job);
  });
  t.join();
  EXPECT_EQ(answer, reply(5));
  EXPECT_FALSE(client.has_challenge);
  EXPECT_TRUE(client.pending_responses.empty());
  ASSERT_EQ(h.solver_threads.size(), 2u);
  EXPECT_EQ(h.solver_threads[1], submitter);  // solved by the thread that met it
  const auto solved = h.lines_starting("challenge_solved");
  ASSERT_EQ(solved.size(), 2u);
  EXPECT_EQ(solved[0].rfind("challenge_solved difficulty=8 nonce=", 0), 0u);
  EXPECT_EQ(h.lines_starting("challenge_received difficulty=4 seed=00112233").size(), 1u);
  client.disconnect();
  expect_no_failures(pool);
}

TEST_P(PoolTransportTest, NotificationUpdatesAndGenerations) {
  ScriptedPool pool(pool_options());
  std::mutex step_mutex;
  std::condition_variable step_cv;
  int step = 0;
  auto wait_step = [&](int s) {
    std::unique_lock<std::mutex> lock(step_mutex);
    step_cv.wait_for(lock, std::chrono::seconds(5), [&] { return step >= s; });
  };
  pool.add([&](PoolConnection& c) {
    c.handshake(1, "wallet.rig", "x");
    c.send_line(R"({"id":null,"method":"mining.set_difficulty","params":[2]})");
    wait_step(1);
    c.send_line(notify_line("job-b", "aabb", "1d00ffff", "false"));
    c.send_line(params_line());  // unchanged profile: the job stays
    wait_step(2);
    c.send_line(params_line(131072, 131072, 8192));  // changed: the job is dropped
    wait_step(3);
    c.send_line(notify_line("job-c", "cc", "1b00ffff", "\"yes\""));
    c.wait_closed();
  });
  ClientHarness h;
  aim(h, pool);
  StratumClient client(h.config, h.services());
  client.connect();
  auto advance = [&](int s) {
    std::lock_guard<std::mutex> lock(step_mutex);
    step = s;
    step_cv.notify_all();
  };
  // Re-targeted in place: same generation, difficulty 2.
  MiningJob job;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end && !(client.poll_job(job) && job.share_nbits == "1c7fff80"))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(job.generation, 1u);
  EXPECT_EQ(job.share_nbits, "1c7fff80");
  EXPECT_EQ(job.difficulty, 2.0);
  EXPECT_EQ(hex_msb(job.target), "0003fffc" + std::string(56, '0'));
  advance(1);
  job = poll_for_generation(client, 2);
  EXPECT_EQ(job.job_id, "job-b");
  EXPECT_EQ(job.share_nbits, "1c7fff80");  // the override wins over the notify's own target
  EXPECT_FALSE(job.clean);
  advance(2);
  const auto params_end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < params_end && client.poll_job(job))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(client.has_job);
  EXPECT_EQ(client.k, 8192);
  advance(3);
  job = poll_for_generation(client, 3);
  EXPECT_EQ(job.job_id, "job-c");
  EXPECT_EQ(job.profile.k, 8192);
  EXPECT_TRUE(job.clean);
  EXPECT_EQ(job.share_nbits, "1c7fff80");
  const auto params = h.lines_starting("mining_params");
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[1], "mining_params m=131072 n=131072 k=4096 rank=128 h=2 w=64");
  EXPECT_EQ(params[2], "mining_params m=131072 n=131072 k=8192 rank=128 h=2 w=64 profile_changed=true");
  EXPECT_EQ(h.lines_starting("difficulty_set"),
            std::vector<std::string>{"difficulty_set difficulty=2.00 share_nbits=1c7fff80"});
  client.disconnect();
  expect_no_failures(pool);
}

INSTANTIATE_TEST_SUITE_P(Transports, PoolTransportTest,
                         ::testing::Values(Transport{"tcp", false, 0}, Transport{"tls12", true, TLS1_2_VERSION},
                                           Transport{"tls13", true, TLS1_3_VERSION}),
                         [](const ::testing::TestParamInfo<Transport>& info) { return info.param.name; });

// --- broken pools --------------------------------------------------------------------------------

// Just before a share is written, the newest job the client has read decides: a share of a
// job the pool replaced with a clean job is not sent (the made-up reply says why, and no
// request id is spent); a job replaced without the clean flag still takes it.
TEST(PoolScenarios, AShareOfAJobReplacedByACleanJobIsNotSent) {
  for (const bool clean : {true, false}) {
    SCOPED_TRACE(clean ? "clean" : "not clean");
    ScriptedPool pool;
    pool.add([&](PoolConnection& c) {
      c.handshake(1, "wallet.rig", "x");
      c.sleep_ms(200);  // the miner has job-1 by now
      c.send_line(notify_line("job-2", "00112233", "1d00ffff", clean ? "true" : "false"));
      c.expect(submit_request(4, clean ? "job-2" : "job-1", "QUJD"));
      c.send_line(reply(4));
      c.wait_closed();
    });
    ClientHarness h;
    h.config.stratum_port = pool.port();
    StratumClient client(h.config, h.services());
    client.connect();
    const MiningJob first = client.wait_job();
    ASSERT_EQ(first.job_id, "job-1");
    // The notification waits unread in the socket when the share goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const std::string got = client.submit_share("QUJD", first);
    if (clean) {
      EXPECT_EQ(got, made_up_submit_reply(-1, false, "obsolete_job"));
      MiningJob second;
      ASSERT_TRUE(client.poll_job(second));
      EXPECT_EQ(second.job_id, "job-2");
      EXPECT_EQ(client.submit_share("QUJD", second), reply(4));
    } else {
      EXPECT_EQ(got, reply(4));
    }
    client.disconnect();
    expect_no_failures(pool);
  }
}

// While draining, only a pool that stays silent past a share's deadline, or cannot be reached
// again within the drain's reconnect time, ends the drain: the share in flight and every later
// one come back at once as dropped with that reason. A pool that is back at once gets the
// rest of the shares on the new connection.
TEST(PoolScenarios, ADrainEndsOnlyOnASilentOrUnreachablePool) {
  const struct {
    const char* name;
    bool answers_again;  // a second connection completes its handshake
    bool close;          // the pool closes the connection (else it stays silent)
    const char* reason;  // of the drain's end; empty: the drain goes on
    std::vector<int64_t> sleeps;
  } cases[] = {
      {"silent", false, false, "pool_silent", {}},
      // Tried until the bound's mark, not given up before it: 0, 250, 750 and 1000 ms.
      {"unreachable", false, true, "pool_unreachable", {250, 500, 250}},
      {"back at once", true, true, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPool pool;
    pool.add([&](PoolConnection& conn) {
      conn.handshake(1, "wallet.rig", "x");
      conn.expect(submit_request(4, "job-1", "QUJD"));
      if (c.close) {
        conn.close();
        return;
      }
      conn.wait_closed();
    });
    if (c.answers_again) {
      pool.add([&](PoolConnection& conn) {
        conn.handshake(5, "wallet.rig", "x");
        conn.expect(submit_request(8, "job-1", "QUJD"));
        conn.send_line(reply(8));
        conn.wait_closed();
      });
    }
    ClientHarness h;
    h.config.stratum_port = pool.port();
    h.timeouts.submit_read_ms = 300;
    h.timeouts.drain_reconnect_ms = 1000;
    h.max_sleeps = 100;
    StratumClient client(h.config, h.services());
    client.connect();
    MiningJob job = client.wait_job();
    // Generation 0: the share is judged by the drain alone, not by the reconnect's clean job.
    job.generation = 0;
    client.begin_drain();
    const std::string first = client.submit_share("QUJD", job);
    const auto second_start = std::chrono::steady_clock::now();
    const std::string second = client.submit_share("QUJD", job);
    if (*c.reason != '\0') {
      EXPECT_EQ(first, made_up_submit_reply(4, false, c.reason));
      EXPECT_EQ(second, made_up_submit_reply(-1, false, c.reason));
      EXPECT_LT(elapsed_ms(second_start), 50);  // nothing is sent or awaited any more
      EXPECT_EQ(h.lines_starting(std::string("drain_ended reason=") + c.reason).size(), 1u);
      // The line says how long the pool was tried.
      if (std::string(c.reason) == "pool_unreachable")
        EXPECT_EQ(h.lines_starting("drain_ended reason=pool_unreachable error=\"pool unreachable for 1000 ms ").size(),
                  1u);
    } else {
      EXPECT_EQ(first, made_up_submit_reply(4, false));
      EXPECT_EQ(second, reply(8));
    }
    EXPECT_EQ(h.recorded_sleeps(), c.sleeps);
    client.disconnect();
    expect_no_failures(pool);
  }
}

// Mining stops (a signal): the mining thread's connect and its wait for a job end within a
// wait slice; a share still goes out and gets its reply.
TEST(PoolScenarios, AStopOfMiningEndsJobWaitsButNotSubmissions) {
  std::atomic<bool> stopped{false};
  {
    ClientHarness h;
    h.config.stratum_port = closed_port();
    StratumServices services = h.services();
    services.sleep_ms = nullptr;  // the real back-off
    services.mining_stopped = [&] { return stopped.load(); };
    StratumClient client(h.config, services);
    std::string error;
    std::thread runner([&] { error = error_of([&] { client.connect(); }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto stop = std::chrono::steady_clock::now();
    stopped = true;
    runner.join();
    EXPECT_LT(elapsed_ms(stop), kStopCheckMs + 400);
    EXPECT_EQ(error, "pool client stopped");
  }
  ScriptedPool pool;
  pool.add([&](PoolConnection& c) {
    c.handshake(1, "wallet.rig", "x");
    c.expect(submit_request(4, "job-1", "QUJD"));
    c.sleep_ms(300);
    c.send_line(reply(4));
    c.wait_closed();
  });
  ClientHarness h;
  h.config.stratum_port = pool.port();
  StratumServices services = h.services();
  services.mining_stopped = [&] { return stopped.load(); };
  int begun = 0;
  services.drain_begun = [&] { ++begun; };
  StratumClient client(h.config, services);
  stopped = false;
  client.connect();
  const MiningJob job = client.wait_job();
  stopped = true;
  EXPECT_EQ(client.submit_share("QUJD", job), reply(4));
  // The share's wait heard the stop: from then on it went out as part of the drain.
  EXPECT_TRUE(client.draining());
  EXPECT_EQ(begun, 1);
  client.disconnect();
  expect_no_failures(pool);
}

// Mining stops while a share's connection is being rebuilt and the pool does not come back:
// the stop begins the drain there, and the pool is tried for the drain's bound from then on
// (the last attempt at its mark) before the share is given up as unreachable.
TEST(PoolScenarios, AStopDuringASharesReconnectBeginsTheDrain) {
  ScriptedPool pool;  // later connections find no script and are closed at once
  pool.add([&](PoolConnection& c) {
    c.handshake(1, "wallet.rig", "x");
    c.expect(submit_request(4, "job-1", "QUJD"));
    c.close();
  });
  ClientHarness h;
  h.config.stratum_port = pool.port();
  h.timeouts.drain_reconnect_ms = 1000;
  h.max_sleeps = 100;
  bool stopped = false;
  int begun = 0;
  StratumServices services = h.services();
  const auto sleep = services.sleep_ms;
  services.sleep_ms = [&](int64_t ms) {
    sleep(ms);
    if (h.recorded_sleeps().size() == 2) stopped = true;  // during the second back-off
  };
  services.mining_stopped = [&] { return stopped; };
  services.drain_begun = [&] { ++begun; };
  StratumClient client(h.config, services);
  client.connect();
  const MiningJob job = client.wait_job();
  EXPECT_EQ(client.submit_share("QUJD", job), made_up_submit_reply(4, false, "pool_unreachable"));
  EXPECT_EQ(begun, 1);
  // 250 and 500 ms while mining; then the drain's 1000 ms, counted from the stop.
  EXPECT_EQ(h.recorded_sleeps(), (std::vector<int64_t>{250, 500, 1000}));
  EXPECT_EQ(h.lines_starting("drain_ended reason=pool_unreachable error=\"pool unreachable for 1000 ms ").size(), 1u);
  EXPECT_EQ(client.submit_share("QUJD", job), made_up_submit_reply(-1, false, "pool_unreachable"));
  client.disconnect();
  expect_no_failures(pool);
}

// Mining has stopped and the pool has a whole line waiting: the mining thread's poll reads it
// (a look at what is ready never throws) and the connection stays. Only a stop that meets a
// line cut in the middle, part of it read, gives the connection up.
TEST(PoolScenarios, AStopLeavesAWholeWaitingLineReadableAndTheConnectionUp) {
  std::atomic<int> step{0};
  // The two sides take turns; a side whose turn does not come within 10 s goes on (and fails).
  const auto wait_step = [&step](int n) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (step.load() < n && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  ScriptedPool pool;
  pool.add([&](PoolConnection& c) {
    c.handshake(1, "wallet.rig", "x");
    wait_step(1);
    c.send_line(R"({"id":null,"method":"client.show_message","params":["hello"]})");
    step = 2;
    wait_step(3);
    c.send_raw(R"({"id":null,"method":"client.show)");
    step = 4;
    c.wait_closed();
  });
  ClientHarness h;
  h.config.stratum_port = pool.port();
  std::atomic<bool> stopped{false};
  StratumServices services = h.services();
  services.mining_stopped = [&] { return stopped.load(); };
  StratumClient client(h.config, services);
  client.connect();
  client.wait_job();
  step = 1;
  wait_step(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the line is in the socket
  stopped = true;
  MiningJob out;
  EXPECT_TRUE(client.poll_job(out));  // throws when the stop cuts the waiting line
  EXPECT_GE(client.fd, 0);
  // Mining again; the pool sends half a line, the poll reads it and waits for the rest, and
  // the stop comes then.
  stopped = false;
  step = 3;
  wait_step(4);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stopped = true;
  });
  EXPECT_THROW(client.poll_job(out), StratumStopped);
  stopper.join();
  EXPECT_LT(client.fd, 0);
  expect_no_failures(pool);
}

// While draining, a pool that answers nothing but keeps sending lines cannot stretch a share's
// wait: the share's deadline (300 ms here) ends it as silent, long before the pool stops.
TEST(PoolScenarios, ASharesDeadlineHoldsWhileThePoolKeepsSendingLines) {
  ScriptedPool pool;
  pool.add([&](PoolConnection& c) {
    c.handshake(1, "wallet.rig", "x");
    c.expect(submit_request(4, "job-1", "QUJD"));
    std::string burst;
    for (int i = 0; i < 64; ++i) burst += R"({"id":null,"method":"client.show_message","params":["busy"]})" "\n";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    try {
      while (std::chrono::steady_clock::now() < end) c.send_raw(burst);
    } catch (const ScriptAbort&) {
    }
  });
  ClientHarness h;
  h.config.stratum_port = pool.port();
  h.timeouts.submit_read_ms = 300;
  StratumClient client(h.config, h.services());
  client.connect();
  const MiningJob job = client.wait_job();
  client.begin_drain();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.submit_share("QUJD", job), made_up_submit_reply(4, false, "pool_silent"));
  EXPECT_LT(elapsed_ms(start), 10000);
  EXPECT_EQ(h.lines_starting("drain_ended reason=pool_silent").size(), 1u);
  client.disconnect();
}

TEST(PoolScenarios, TlsPoolThatSpeaksOnlyAfterConfigure) {
  // TLS 1.3 session tickets make the socket readable after the handshake although no line is
  // there; the pool says nothing until it has read mining.configure.
  PoolOptions options;
  options.tls = true;
  options.tls_max_version = TLS1_3_VERSION;
  ScriptedPool pool(options);
  pool.add([&](PoolConnection& c) {
    c.handshake(1, "wallet.rig", "x");
    c.wait_closed();
  });
  ClientHarness h;
  h.timeouts.initial_challenge_ms = 300;
  h.timeouts.handshake_read_ms = 5000;
  h.timeouts.rpc_read_ms = 5000;
  h.config.stratum_port = pool.port();
  h.config.tls = true;
  h.config.tls_ca_file = test_certificates().ca_file;
  StratumClient client(h.config, h.services());
  const auto start = std::chrono::steady_clock::now();
  client.connect();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(h.lines_starting("reconnect_failed").empty());
  // Nothing waiting: a poll returns at once with the job.
  MiningJob job;
  EXPECT_TRUE(client.poll_job(job));
  EXPECT_EQ(job.job_id, "job-1");
  client.disconnect();
  expect_no_failures(pool);
}

TEST(PoolScenarios, ServerNameOnlyForHostNamesButBothVerified) {
  PoolOptions options;
  options.tls = true;
  ScriptedPool pool(options);
  for (int first : {1, 4}) {
    pool.add([first](PoolConnection& c) {
      c.handshake(first, "wallet.rig", "x");
      c.wait_closed();
    });
  }
  ClientHarness h;
  h.config.stratum_port = pool.port();
  h.config.tls = true;
  h.config.tls_ca_file = test_certificates().ca_file;
  for (const char* host : {"localhost", "127.0.0.1"}) {
    h.config.pool_host = host;
    StratumClient client(h.config, h.services());
    client.next_id = host[0] == 'l' ? 1 : 4;
    client.connect();
  }
  EXPECT_EQ(pool.server_names(), (std::vector<std::string>{"localhost", ""}));
  EXPECT_TRUE(h.lines_starting("reconnect_failed").empty());
  expect_no_failures(pool);
}

TEST(PoolScenarios, GarbageAndPartialLines) {
  ScriptedPool pool;
  std::atomic<bool> go{false};
  pool.add([&](PoolConnection& c) {
    c.handshake(1, "wallet.rig", "x");
    for (const char* garbage : {"", "not json", "{", "}", "[1,2", "\r", "{\"id\":", "{\"id\":99,\"result\":1}",
                                "{\"method\":\"client.show_message\",\"params\":[\"hi\"]}",
                                "{\"id\":null,\"method\":\"mining.nudge\"", "\x01\x02\xff\xfe"})
      c.send_line(garbage);
    // A job line in three pieces.
    const std::string line = notify_line("job-2");
    c.send_raw(line.substr(0, 10));
    c.sleep_ms(30);
    c.send_raw(line.substr(10, 40));
    c.sleep_ms(30);
    c.send_line(line.substr(50));
    while (!go) c.sleep_ms(2);
    // A malformed notification is dropped with a warning; the connection and the job stay.
    c.send_line(R"({"id":null,"method":"mining.notify","params":["only","two"]})");
    c.send_line(notify_line("job-3"));
    c.wait_closed();
  });
  ClientHarness h;
  h.config.stratum_port = pool.port();
  StratumClient client(h.config, h.services());
  client.connect();
  MiningJob job = poll_for_generation(client, 2);
  EXPECT_EQ(job.job_id, "job-2");
  EXPECT_EQ(client.pending_responses.size(), 0u);  // the drain ignores replies
  go = true;
  job = poll_for_generation(client, 3);
  EXPECT_EQ(job.job_id, "job-3");
  EXPECT_EQ(h.lines_starting("notification_dropped"),
            std::vector<std::string>{
                "notification_dropped method=mining.notify error=\"malformed mining.notify\" "
                "line=\"{\\\"id\\\":null,\\\"method\\\":\\\"mining.notify\\\",\\\"params\\\":[\\\"only\\\",\\\"two\\\"]}\""});
  EXPECT_TRUE(h.lines_starting("connection_lost").empty());
  client.disconnect();
  expect_no_failures(pool);
}

struct LostCase {
  const char* name;
  std::function<void(PoolConnection&)> after_submit;  // what the pool does after the share
  std::string error_start;                          // start of the error text
  std::string error_part;                           // also in the error text
};

TEST(PoolScenarios, StallCloseMidLineAndOverlongLineLoseTheConnection) {
  const LostCase cases[] = {
      {"stall", [](PoolConnection& c) { c.send_raw(R"({"id":4,"resu)"); c.sleep_ms(600); },
       "stratum request deadline passed phase=submit.job-1.wait_response", " timeout_ms=300 partial_line_bytes=13 "},
      // One byte every 50 ms never lets a per-byte time-out pass; the request's deadline ends it.
      {"trickle",
       [](PoolConnection& c) {
         for (char ch : std::string(R"({"id":4,"result":true,"error":null})")) {
           c.send_raw(std::string(1, ch));
           if (c.wait_closed(50)) return;
         }
       },
       "stratum request deadline passed phase=submit.job-1.wait_response", " timeout_ms=300 "},
      {"close mid-line", [](PoolConnection& c) { c.send_raw(R"({"id":4,"res)"); c.close(); },
       "stratum connection closed by peer phase=submit.job-1.wait_response", " partial_line_bytes=12 "},
      {"over-long line",
       [](PoolConnection& c) {
         c.send_raw(std::string(kMaxStratumLineBytes + 10, 'a'));
         c.wait_closed();
       },
       "stratum line exceeds 1048576 bytes phase=submit.job-1.wait_response", " partial_line_bytes=1048577 "},
  };
  for (const LostCase& lc : cases) {
    SCOPED_TRACE(lc.name);
    ScriptedPool pool;
    pool.add([&](PoolConnection& c) {
      c.handshake(1, "wallet.rig", "x");
      c.expect(submit_request(4, "job-1", "QUJD"));
      lc.after_submit(c);
    });
    pool.add([&](PoolConnection& c) {
      c.handshake(5, "wallet.rig", "x");
      c.wait_closed();
    });
    ClientHarness h;
    h.timeouts.submit_read_ms = 300;
    h.config.stratum_port = pool.port();
    StratumClient client(h.config, h.services());
    client.connect();
    const MiningJob job = client.wait_job();
    EXPECT_EQ(client.submit_share("QUJD", job), R"({"id":4,"result":null,"error":null,"dropped":true})");
    const auto lost = h.lines_starting("connection_lost phase=submit job=job-1 error=\"");
    ASSERT_EQ(lost.size(), 1u);
    const std::string text = lost[0].substr(std::string("connection_lost phase=submit job=job-1 error=\"").size());
    EXPECT_EQ(text.rfind(lc.error_start, 0), 0u) << text;
    EXPECT_NE(text.find(lc.error_part), std::string::npos) << text;
    EXPECT_TRUE(client.has_job);
    EXPECT_EQ(client.job.job_id, "job-5");
    client.disconnect();
    expect_no_failures(pool);
  }
}

TEST(PoolScenarios, SilentPoolDuringPollReconnects) {
  ScriptedPool pool;
  const std::string half = R"({"id":null,"method":"mining.notify","params":["half)";
  pool.add([&](PoolConnection& c) {
    c.handshake(1, "wallet.rig", "x");
    c.send_raw(half);  // and never more
    c.sleep_ms(500);
  });
  pool.add([&](PoolConnection& c) {
    c.handshake(4, "wallet.rig", "x");
    c.wait_closed();
  });
  ClientHarness h;
  h.timeouts.handshake_read_ms = 200;
  h.config.stratum_port = pool.port();
  StratumClient client(h.config, h.services());
  client.connect();
  MiningJob job = poll_for_generation(client, 2);
  EXPECT_EQ(job.job_id, "job-4");
  const auto lost = h.lines_starting("connection_lost phase=poll error=\"stratum recv timeout phase=poll ");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_NE(lost[0].find(" timeout_ms=200 partial_line_bytes=" + std::to_string(half.size()) + " "),
            std::string::npos)
      << lost[0];
  EXPECT_NE(lost[0].find("\" action=reconnect"), std::string::npos);
  client.disconnect();
  expect_no_failures(pool);
}

// Each row: a first connection that fails the handshake, then a good one.
struct HandshakeFailure {
  const char* name;
  std::function<void(PoolConnection&)> script;
  std::string error;  // the reconnect_failed error text (a prefix when `prefix`)
  bool prefix;
  int next_id;        // first id of the good connection
};

void configure_ok(PoolConnection& c) {
  c.expect_request(1, "mining.configure", R"([["vorex/v1"],{}])");
  c.send_line(reply(1, R"("result":{"vorex/v1":true},"error":null)"));
  c.expect_request(2, "mining.subscribe", R"(["kovra-miner/1.8.6"])");
  c.send_line(reply(2));
  c.expect_request(3, "mining.authorize", R"(["wallet.rig","x"])");
  c.send_line(reply(3));
}

TEST(PoolScenarios, HandshakeFailuresBackOffAndRetry) {
  const HandshakeFailure cases[] = {
      {"no vorex/v1",
       [](PoolConnection& c) {
         c.expect_request(1, "mining.configure", R"([["vorex/v1"],{}])");
         c.send_line(reply(1, R"("result":{"vorex/v1": true},"error":null)"));
       },
       R"(Stratum pool did not accept vorex/v1: {\"id\":1,\"result\":{\"vorex/v1\": true},\"error\":null})", false, 2},
      {"authorize refused",
       [](PoolConnection& c) {
         c.expect_request(1, "mining.configure", R"([["vorex/v1"],{}])");
         c.send_line(reply(1, R"("result":{"vorex/v1":true},"error":null)"));
         c.expect_request(2, "mining.subscribe", R"(["kovra-miner/1.8.6"])");
         c.send_line(reply(2));
         c.expect_request(3, "mining.authorize", R"(["wallet.rig","x"])");
         c.send_line(reply(3, R"("result":null,"error":[24,"unauthorized\u001b[31m",null])"));
       },
       R"(Stratum error response: {\"id\":3,\"result\":null,\"error\":[24,\"unauthorized\\u001b[31m\",null]})",
       false, 4},
      {"authorize answered false",
       [](PoolConnection& c) {
         c.expect_request(1, "mining.configure", R"([["vorex/v1"],{}])");
         c.send_line(reply(1, R"("result":{"vorex/v1":true},"error":null)"));
         c.expect_request(2, "mining.subscribe", R"(["kovra-miner/1.8.6"])");
         c.send_line(reply(2));
         c.expect_request(3, "mining.authorize", R"(["wallet.rig","x"])");
         c.send_line(reply(3, R"("result":false,"error":null,"reason":"bad wallet")"));
         c.wait_closed();
       },
       R"(pool refused the login: {\"id\":3,\"result\":false,\"error\":null,\"reason\":\"bad wallet\"})", false, 4},
      // The early job is one dropped line; the pool then hangs up.
      {"job before params",
       [](PoolConnection& c) {
         configure_ok(c);
         c.send_line(notify_line("early"));
       },
       "stratum connection closed by peer phase=handshake.wait_job", true, 4},
      {"foreign profile",
       [](PoolConnection& c) {
         configure_ok(c);
         c.send_line(params_line(131072, 131072, 4096, 128, "[0,16]"));
         c.send_line(notify_line("j"));
       },
       // Both profiles and the options that set ours: the client retries for ever on this line.
       "pool mining config uses unsupported m/n/rank/row/col profile: pool m=131072 n=131072 k=4096 rank=128 "
       "rows=0,16 cols=0-63; configured m=131072 n=131072 k=4096 rank=128 rows=0,32 cols=0-63 (--m, --n and "
       "--rank must equal the pool's m, n and rank; the pool's k is mined; the row and column patterns are fixed)",
       false, 4},
      {"k not a multiple of rank",
       [](PoolConnection& c) {
         configure_ok(c);
         c.send_line(params_line(131072, 131072, 4000, 128));
         c.send_line(notify_line("j"));
       },
       "pool mining config uses unsupported k/rank shape: pool m=131072 n=131072 k=4000 rank=128 rows=0,32 "
       "cols=0-63 (k must be a positive multiple of rank)",
       false, 4},
      {"silent after authorize",
       [](PoolConnection& c) {
         configure_ok(c);
         c.sleep_ms(800);
       },
       "timed out waiting for Stratum job phase=handshake.wait_job endpoint=127.0.0.1:", true, 4},
      {"chatter without params",
       [](PoolConnection& c) {
         configure_ok(c);
         for (int i = 0; i < 40; ++i) c.send_line(R"({"id":null,"method":"mining.ping","params":[]})");
         c.wait_closed();
       },
       "timed out waiting for vorex.set_mining_params", false, 4},
      {"params but no job",
       [](PoolConnection& c) {
         configure_ok(c);
         c.send_line(params_line());
         for (int i = 0; i < 40; ++i) c.send_line(R"({"id":null,"method":"mining.ping","params":[]})");
         c.wait_closed();
       },
       "timed out waiting for mining.notify", false, 4},
  };
  for (const HandshakeFailure& hf : cases) {
    SCOPED_TRACE(hf.name);
    ScriptedPool pool;
    pool.add(hf.script);
    pool.add([&](PoolConnection& c) {
      c.handshake(hf.next_id, "wallet.rig", "x");
      c.wait_closed();
    });
    ClientHarness h;
    h.max_sleeps = 1;
    if (std::string(hf.name).rfind("silent", 0) == 0) h.timeouts.wait_job_ms = 500;
    if (std::string(hf.name).rfind("chatter", 0) == 0 || std::string(hf.name).rfind("params but", 0) == 0) {
      h.timeouts.wait_job_ms = 30000;  // only the fake clock runs out: 1 s passes per reading
      h.step_ns = 1000000000;
    }
    h.config.stratum_port = pool.port();
    StratumClient client(h.config, h.services());
    client.connect();
    const auto failed = h.lines_starting("reconnect_failed");
    ASSERT_EQ(failed.size(), 1u);
    const std::string head = "reconnect_failed error=\"" + hf.error;
    EXPECT_EQ(failed[0].rfind(head, 0), 0u) << failed[0];
    if (!hf.prefix) {
      EXPECT_EQ(failed[0], head + "\" retry_ms=250 failures=1 endpoint=127.0.0.1:" + std::to_string(pool.port()));
    }
    EXPECT_EQ(h.recorded_sleeps(), std::vector<int64_t>{250});
    EXPECT_EQ(client.job.job_id, "job-" + std::to_string(hf.next_id));
    EXPECT_EQ(client.failures, 0);
    client.disconnect();
    expect_no_failures(pool);
  }
}

TEST(PoolScenarios, FailoverBetweenEndpointsWithBackOff) {
  ClientHarness h;
  const int a = closed_port();
  const int b = closed_port();
  h.config.stratum_port = a;
  h.config.failover_pools = {PoolEndpoint{"127.0.0.1", b, false}};
  h.max_sleeps = 6;
  StratumClient client(h.config, h.services());
  EXPECT_THROW(client.connect(), StopConnecting);
  EXPECT_EQ(h.recorded_sleeps(), (std::vector<int64_t>{250, 500, 1000, 2000, 4000, 4000, 4000}));
  const std::string ea = "127.0.0.1:" + std::to_string(a), eb = "127.0.0.1:" + std::to_string(b);
  std::vector<std::string> events;
  for (const auto& l : h.logs) events.push_back(l.second);
  const std::string refused = "reconnect_failed error=\"connect() failed for stratum pool\" retry_ms=";
  const std::vector<std::string> expected = {
      refused + "250 failures=1 endpoint=" + ea,
      refused + "500 failures=2 endpoint=" + ea,
      "failover_switch from=" + ea + " to=" + eb + " index=1",
      refused + "1000 failures=1 endpoint=" + eb,
      refused + "2000 failures=2 endpoint=" + eb,
      "failover_switch from=" + eb + " to=" + ea + " index=0",
      refused + "4000 failures=1 endpoint=" + ea,
      refused + "4000 failures=2 endpoint=" + ea,
      "failover_switch from=" + ea + " to=" + eb + " index=1",
      refused + "4000 failures=1 endpoint=" + eb,
  };
  EXPECT_EQ(events, expected);
}

TEST(PoolScenarios, SingleEndpointBacksOffWithoutSwitching) {
  ClientHarness h;
  h.config.stratum_port = closed_port();
  h.max_sleeps = 6;
  StratumClient client(h.config, h.services());
  EXPECT_THROW(client.connect(), StopConnecting);
  EXPECT_EQ(h.recorded_sleeps(), (std::vector<int64_t>{250, 500, 1000, 2000, 4000, 4000, 4000}));
  const auto failed = h.lines_starting("reconnect_failed");
  ASSERT_EQ(failed.size(), 7u);
  EXPECT_NE(failed[6].find(" retry_ms=4000 failures=7 "), std::string::npos) << failed[6];
  EXPECT_TRUE(h.lines_starting("failover_switch").empty());
  // A new connect starts its back-off over.
  h.max_sleeps = 8;
  EXPECT_THROW(client.connect(), StopConnecting);
  const auto sleeps = h.recorded_sleeps();
  EXPECT_EQ(std::vector<int64_t>(sleeps.begin() + 7, sleeps.end()), (std::vector<int64_t>{250, 500}));
  EXPECT_EQ(client.failures, 9);
}

TEST(PoolScenarios, FailoverReachesTheBackupAndStaysThere) {
  ScriptedPool backup;
  backup.add([&](PoolConnection& c) {
    c.handshake(1, "wallet.rig", "x");
    c.close();
  });
  backup.add([&](PoolConnection& c) {
    c.handshake(4, "wallet.rig", "x");
    c.wait_closed();
  });
  ClientHarness h;
  h.config.stratum_port = closed_port();
  h.config.failover_pools = {PoolEndpoint{"127.0.0.1", backup.port(), false}};
  h.max_sleeps = 2;
  StratumClient client(h.config, h.services());
  client.connect();
  EXPECT_EQ(client.failover_index, 1u);
  EXPECT_EQ(h.recorded_sleeps(), (std::vector<int64_t>{250, 500}));
  EXPECT_EQ(h.lines_starting("connected"),
            std::vector<std::string>{"connected host=127.0.0.1 port=" + std::to_string(backup.port()) +
                                     " tls=false failover_index=1"});
  // A lost connection retries the backup first, and a new connect starts the back-off over.
  MiningJob job = poll_for_generation(client, 2);
  EXPECT_EQ(job.job_id, "job-4");
  EXPECT_EQ(client.failover_index, 1u);
  EXPECT_EQ(h.lines_starting("reconnect_failed").size(), 2u);
  client.disconnect();
  expect_no_failures(backup);
}

TEST(PoolScenarios, CredentialsAndJobIdsAreEscapedOnTheWireAndInLogs) {
  ScriptedPool pool;
  // On the wire: j, an escaped backslash, an escaped quote, then a raw escape sequence.
  const std::string wire_id = std::string(R"(j\\\")") + "\x1b[2J";
  pool.add([&](PoolConnection& c) {
    c.expect_request(1, "mining.configure", R"([["vorex/v1"],{}])");
    c.send_line(reply(1, R"("result":{"vorex/v1":true},"error":null)"));
    c.expect_request(2, "mining.subscribe", R"(["kovra-miner/1.8.6"])");
    c.send_line(reply(2));
    c.expect_request(3, "mining.authorize", R"(["we\"ird\n{\"id\":9}","p\\w\u0001"])");
    c.send_line(reply(3));
    c.send_line(params_line());
    c.send_line(R"({"id":null,"method":"mining.notify","params":[")" + wire_id +
                R"(","p","00","a","b","1d00ffff",true]})");
    c.expect(R"({"id":4,"method":"mining.submit","params":["we\"ird\n{\"id\":9}","j\\\"\u001b[2J","QUJD"]})");
    c.send_line(reply(4, R"("result":null,"error":"bad\u0007")"));
    c.wait_closed();
  });
  ClientHarness h;
  h.config.stratum_port = pool.port();
  h.config.login = "we\"ird\n{\"id\":9}";
  h.config.password = "p\\w\x01";
  StratumClient client(h.config, h.services());
  client.connect();
  const MiningJob job = client.wait_job();
  // unquote_json_scalar keeps the character after a backslash: j, backslash, quote, ESC [2J.
  EXPECT_EQ(job.job_id, "j\\\"\x1b[2J");
  client.submit_share("QUJD", job);
  const auto jobs = h.lines_starting("job id=");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0], "job id=j\\\\\\\"\\x1b[2J generation=1 clean=true share_nbits=1d00ffff difficulty=1.00");
  for (const auto& l : h.logs) {
    EXPECT_EQ(l.second.find('\x1b'), std::string::npos) << l.second;
    EXPECT_EQ(l.second.find('\x07'), std::string::npos) << l.second;
    EXPECT_EQ(l.second.find('\n'), std::string::npos) << l.second;
  }
  client.disconnect();
  expect_no_failures(pool);
}

}  // namespace
}  // namespace kovra::testing
