/*
 * Runs the gateway connection over real unix and loopback TCP sockets and compares the bytes it
 * sends, the jobs it builds and the text of its errors. Where a gateway should answer, well or
 * badly, FakeGateway serves it from its own thread; where it must not accept or read, a bare
 * listening socket stands in its place. Calls that may block run in a separate thread with a
 * deadline, and closing the listener releases them if the deadline passes. The tests of the
 * fixture share one socket path, so whoever binds it must have unlinked it before the next bind
 * and before the folder is removed.
 */
#include "pool/gateway.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "frame/capture.h"
#include "frame/log.h"
#include "pool/fake_gateway.h"
#include "pool/stratum_client.h"

namespace kovra {
namespace {

using testing::FakeGateway;

// The two spaces inside the base64 are deliberate: decoding skips them, while a submission must
// send them back unchanged. FakeGateway rewrites the id of 1 to that of the request unless
// echo_ids is cleared, so this one line can answer requests with other ids.
const std::string kInfoReply =
    R"({"jsonrpc":"2.0","id":1,"result":{"incomplete_header_bytes":"AAEC  Aw==","target":1000}})"
    "\n";

// A unix socket listening at `path` that never accepts by itself (its address in `addr`); -1
// on failure.
int listen_unix(const std::string& path, int backlog, sockaddr_un& addr) {
  // Nothing is unlinked first, so the bind fails if the path already exists. On success the caller
  // owns the descriptor and must also remove the socket file.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed above and the copy stops one byte short of the array, so the path stays
  // zero-terminated; a longer path would be cut without an error.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

GatewaySettings uds(const std::string& path) {
  GatewaySettings s;
  s.socket_path = path;
  return s;
}

TEST(GatewayDecoding, Base64AsTheGatewaySendsIt) {
  // AAEC gives 0, 1, 2 and Aw== gives 3; the spaces between them count for nothing.
  EXPECT_EQ(gateway_base64_decode("AAEC  Aw=="), (std::vector<uint8_t>{0, 1, 2, 3}));
  EXPECT_EQ(gateway_base64_decode("YWJj"), (std::vector<uint8_t>{'a', 'b', 'c'}));
  // Decoding ends at the first padding sign, so the letters after it add no bytes although they
  // belong to the alphabet.
  EXPECT_EQ(gateway_base64_decode("YQ=junk"), (std::vector<uint8_t>{'a'}));
  EXPECT_EQ(gateway_base64_decode(""), std::vector<uint8_t>{});
  // The URL-safe signs - and _ are refused, not mapped. A quote matters too: the header text goes
  // back verbatim into the JSON of a submission, where it would end the string.
  for (const char* bad : {"YW-j", "YW_j", "Y\"Wj"}) {
    try {
      gateway_base64_decode(bad);
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "invalid base64 data");
    }
  }
}

TEST(GatewayDecoding, DecimalTargets) {
  // Empty text is zero, not an error.
  EXPECT_EQ(parse_decimal_target(""), Uint256{});
  // 4294967296 is 2^32, one more than a 32-bit word holds, so it shows the word order: w[0] is the
  // least significant and the carry lands in w[1].
  Uint256 big = parse_decimal_target("4294967296");
  EXPECT_EQ(big.w[0], 0u);
  EXPECT_EQ(big.w[1], 1u);
  // 2^256 - 1 fits; 2^256 does not.
  const std::string max = "115792089237316195423570985008687907853269984665640564039457584007913129639935";
  Uint256 all = parse_decimal_target(max);
  for (uint32_t w : all.w) EXPECT_EQ(w, 0xffffffffu);
  try {
    parse_decimal_target("115792089237316195423570985008687907853269984665640564039457584007913129639936");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "target exceeds uint256");
  }
  // Two good digits before the letter do not help: the whole text is refused, not read as 12.
  EXPECT_THROW(parse_decimal_target("12a"), std::runtime_error);
}

class GatewayTest : public ::testing::Test {
 protected:
  // A fresh folder for each test keeps socket paths of parallel runs apart. Colour is switched off
  // because the log checks look for exact text, which escape codes would break up.
  void SetUp() override {
    dir_ = FakeGateway::temp_dir();
    path_ = dir_ + "/gw.sock";
    log_color_mode = ColorMode::kNever;
  }
  // rmdir removes only an empty folder, so the socket file must be gone by now. FakeGateway
  // unlinks its own when it leaves the test body; tests that bind by hand unlink theirs.
  void TearDown() override { ::rmdir(dir_.c_str()); }
  std::string dir_, path_;
};

TEST_F(GatewayTest, JobsAndSharesWithCountedIds) {
  FakeGateway gw(path_, [](const std::string& req, bool&) {
    if (req.find("getMiningInfo") != std::string::npos) return kInfoReply;
    return std::string(R"({"jsonrpc":"2.0","id":4,"result":true, "error": null})") + "\n";
  });
  std::unique_ptr<GatewayConnection> conn;
  // The connection is declared outside the lambda so that it outlives the capture and serves the
  // calls below.
  const auto cap = testing::capture_output([&] { conn = GatewayConnection::open(uds(path_)); });
  EXPECT_NE(cap.out.find("component=gateway connected transport=uds path=\"" + path_ + "\""), std::string::npos);
  MiningJob job;
  // Three requests use up ids 1 to 3, so the submission further down must carry 4. The job that is
  // kept is the last one.
  for (int i = 0; i < 3; ++i) job = conn->get_mining_info(256, 256, 4096, 128);
  EXPECT_EQ(job.header, (std::vector<uint8_t>{0, 1, 2, 3}));
  EXPECT_EQ(job.header_b64, "AAEC  Aw==");
  EXPECT_EQ(job.target_text, "1000");
  // The job's target is the gateway's number times 524288: 1000 gives 524288000, which is below
  // 2^32, so the next word is 0. target_text keeps the unscaled 1000.
  EXPECT_EQ(job.target.w[0], 1000u * 524288u % (1ull << 32));
  EXPECT_EQ(job.target.w[1], static_cast<uint32_t>((1000ull * 524288ull) >> 32));
  EXPECT_EQ(job.generation, 0u);
  EXPECT_EQ(job.job_id, "");
  EXPECT_EQ(job.profile.m, 256);
  EXPECT_EQ(job.profile.rank, 128);
  EXPECT_EQ(job.profile.rows, (std::vector<int32_t>{0, 32}));
  EXPECT_EQ(job.profile.cols.size(), 64u);
  const std::string reply = conn->submit_plain_proof_request("UFJPT0Y=", job);
  // The reply comes back as raw text, uneven spacing included, with only its newline removed.
  EXPECT_EQ(reply, R"({"jsonrpc":"2.0","id":4,"result":true, "error": null})");
  const auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0], R"({"jsonrpc":"2.0","method":"getMiningInfo","id":1,"params":{}})");
  // The job is echoed as the gateway gave it: the header with its two spaces, and the target
  // unscaled and as a bare number, not a string.
  EXPECT_EQ(reqs[3],
            R"({"jsonrpc":"2.0","method":"submitPlainProof","id":4,"params":{"plain_proof":"UFJPT0Y=",)"
            R"("mining_job":{"incomplete_header_bytes":"AAEC  Aw==","target":1000}}})");
}

// A reply to another request (a late one, a duplicate, one without an id) is never read as
// the verdict on the request in progress: it is logged and skipped, a bounded number of times.
TEST_F(GatewayTest, RepliesAreMatchedToTheirRequestsById) {
  FakeGateway gw(path_, [](const std::string& req, bool&) -> std::string {
    if (req.find("getMiningInfo") != std::string::npos) {
      // Three lines go out in one send and only the last has id 1, so the client has to split what
      // it receives into lines and judge each by its own id.
      return std::string(R"({"jsonrpc":"2.0","id":7,"result":true})") + "\n" +
             R"({"jsonrpc":"2.0","result":{"note":"no id"}})" + "\n" + kInfoReply;
    }
    if (req.find("\"id\":2,") != std::string::npos) {
      // The answer to the getMiningInfo again (a duplicate), then the verdict on share 2.
      return std::string(R"({"jsonrpc":"2.0","id":1,"result":false,"error":null})") + "\n" +
             R"({"jsonrpc":"2.0","id":2,"result":true,"error":null})" + "\n";
    }
    // Reached by the second submission, id 3. It gets exactly as many wrong replies as the client
    // will skip and no right one, so the skip limit ends the wait, not the reply time-out.
    std::string replies;
    for (int i = 0; i < GatewayConnection::kMaxSkippedReplies; ++i)
      replies += R"({"jsonrpc":"2.0","id":2,"result":true,"error":null})" "\n";
    return replies;
  });
  // With rewriting on, the stray id 7 would become 1 and the client would rightly take that line
  // as its answer, leaving nothing to skip.
  gw.echo_ids = false;
  std::unique_ptr<GatewayConnection> conn;
  MiningJob job;
  std::string verdict, error;
  const auto cap = testing::capture_output([&] {
    conn = GatewayConnection::open(uds(path_));
    job = conn->get_mining_info(256, 256, 4096, 128);
    verdict = conn->submit_plain_proof_request("UFJPT0Y=", job);
    try {
      conn->submit_plain_proof_request("UFJPT0Y=", job);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  });
  EXPECT_EQ(job.target_text, "1000");
  EXPECT_EQ(verdict, R"({"jsonrpc":"2.0","id":2,"result":true,"error":null})");
  EXPECT_EQ(error, "gateway sent 16 replies that answer no request in progress (awaiting id 3)");
  // The newline in the searched text pins the end of the id, so that id=1 could not be satisfied
  // by id=16.
  EXPECT_NE(cap.err.find("component=gateway reply_skipped expected_id=1 id=7\n"), std::string::npos) << cap.err;
  EXPECT_NE(cap.err.find("component=gateway reply_skipped expected_id=1 id=none\n"), std::string::npos) << cap.err;
  EXPECT_NE(cap.err.find("component=gateway reply_skipped expected_id=2 id=1\n"), std::string::npos) << cap.err;
}

TEST_F(GatewayTest, OverTcp) {
  FakeGateway gw([](const std::string&, bool&) { return kInfoReply; });
  // The host is left at its default, which the connect log shows as 127.0.0.1. The port is known
  // only once the gateway has bound, so the gateway is built first.
  GatewaySettings s;
  s.transport = "tcp";
  s.port = gw.port();
  std::unique_ptr<GatewayConnection> conn;
  const auto cap = testing::capture_output([&] { conn = GatewayConnection::open(s); });
  EXPECT_NE(cap.out.find("component=gateway connected transport=tcp host=127.0.0.1 port=" + std::to_string(gw.port())),
            std::string::npos)
      << cap.out;
  EXPECT_EQ(conn->get_mining_info(256, 256, 4096, 128).target_text, "1000");
}

TEST_F(GatewayTest, ErrorRepliesAndMalformedJobs) {
  // An error member that is null, however it is spaced, still means a job. In the long case the
  // quoted reply is cut to 512 bytes: 38 before the message text and 474 of its letters, followed
  // by the full length, 38 + 100000 + 3 = 100041.
  const struct {
    std::string reply;
    std::string error;  // empty: a job
  } cases[] = {
      {R"({"id":1,"error":{"code":-32000,"message":"no work"}})",
       R"(gateway returned error: {"id":1,"error":{"code":-32000,"message":"no work"}})"},
      // A gateway's error text reaches the log in this message: a long one is cut.
      {R"({"id":1,"error":{"code":-1,"message":")" + std::string(100000, 'x') + "\"}}",
       R"(gateway returned error: {"id":1,"error":{"code":-1,"message":")" + std::string(512 - 38, 'x') +
           "...(100041 bytes)"},
      {R"({"id":1,"result":{"incomplete_header_bytes":"AA==","target":5},"error":null})", ""},
      {R"({"id":1,"result":{"incomplete_header_bytes":"AA==","target":5},"error" : null})", ""},
      {R"({"id":1,"result":{"incomplete_header_bytes":"A-A=","target":5}})", "invalid base64 data"},
      {R"({"id":1,"result":{"incomplete_header_bytes":"AA==","target":"5"}})",
       "malformed JSON integer field: target"},
      {R"({"id":1,"result":{"target":5}})", "missing JSON field: incomplete_header_bytes"},
  };
  // FakeGateway accepts a single connection, so each case needs a new one. The previous one has
  // been destroyed by then and its socket file unlinked, which frees the path.
  for (const auto& c : cases) {
    FakeGateway gw(path_, [&](const std::string&, bool&) { return c.reply + "\n"; });
    std::unique_ptr<GatewayConnection> conn;
    testing::capture_output([&] { conn = GatewayConnection::open(uds(path_)); });
    try {
      conn->get_mining_info(256, 256, 4096, 128);
      // Getting here means a job was returned, which is right only for the cases with no error
      // text.
      EXPECT_EQ(c.error, "") << c.reply;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(c.error, "") << c.reply << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
      // 24 is the length of "gateway returned error: " and 20 leaves room for the note on the full
      // length, which takes 17 characters in the long case.
      EXPECT_LE(std::string(e.what()).size(), 24 + kLogExcerptBytes + 20);
    }
  }
}

TEST_F(GatewayTest, BrokenGateways) {
  struct Case {
    const char* name;
    FakeGateway::Handler handler;
    const char* error;
  };
  // None of these handlers sends a newline, so no reply line is ever complete. The read has to end
  // by the close, by the time-out or by the size limit, each with its own message.
  const Case cases[] = {
      {"closes mid-reply",
       [](const std::string&, bool& close) {
         close = true;
         return std::string(R"({"id":1,"res)");
       },
       "gateway closed connection"},
      {"never answers", [](const std::string&, bool&) { return std::string(); }, "gateway reply timed out"},
      {"endless line", [](const std::string&, bool&) { return std::string(5000, 'x'); },
       "gateway reply exceeds 4096 bytes"},
  };
  for (const auto& c : cases) {
    FakeGateway gw(path_, c.handler);
    std::unique_ptr<GatewayConnection> conn;
    testing::capture_output([&] { conn = GatewayConnection::open(uds(path_)); });
    // Both limits belong to the open connection and are lowered before the first request: the
    // silent gateway then costs 200 ms, and 5000 bytes are enough to pass the size limit.
    conn->reply_timeout_ms = 200;
    conn->max_reply_bytes = 4096;
    try {
      conn->get_mining_info(256, 256, 4096, 128);
      ADD_FAILURE() << c.name;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
  }
}

// Mining stops while the miner waits for a job: the wait ends within a slice, whatever the
// gateway's own time-out. A proof already sent still gets its answer.
TEST_F(GatewayTest, AStopEndsTheWaitForAJobButNotForAProofsAnswer) {
  FakeGateway gw(path_, [](const std::string& req, bool&) {
    if (req.find("getMiningInfo") != std::string::npos) return std::string();  // never answered
    // The stop is already set when the proof is sent, so this delay makes the client wait for its
    // answer with the stop in force.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return std::string(R"({"jsonrpc":"2.0","id":2,"result":true,"error":null})") + "\n";
  });
  // Written by the stopper thread and read through the callback, hence atomic. It is declared
  // before the connection so that it outlives it.
  std::atomic<bool> stopped{false};
  GatewaySettings settings = uds(path_);
  settings.stopping = [&] { return stopped.load(); };
  std::unique_ptr<GatewayConnection> conn;
  testing::capture_output([&] { conn = GatewayConnection::open(settings); });
  // A wait the stop did not end would run to this time-out.
  conn->reply_timeout_ms = 20000;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stopped = true;
  });
  const auto start = std::chrono::steady_clock::now();
  // The exception type tells the two endings apart: a reply time-out is reported as a
  // runtime_error with its own text, not as StratumStopped.
  EXPECT_THROW(conn->get_mining_info(256, 256, 4096, 128), StratumStopped);
  stopper.join();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(200));
  // Within a slice of the stop; the margin holds on a busy machine, far below the time-out.
  EXPECT_LT(took, std::chrono::milliseconds(200 + kStopCheckMs) + std::chrono::seconds(5));
  // No job ever arrived, so one is made by hand. The same connection is used again, which shows
  // that a stopped wait does not spoil it; the unanswered request took id 1, so this is id 2.
  MiningJob job;
  job.target_text = "1000";
  EXPECT_EQ(conn->submit_plain_proof_request("UFJPT0Y=", job), R"({"jsonrpc":"2.0","id":2,"result":true,"error":null})");
}

// A unix gateway whose accept queue is full keeps the connect waiting for as long as that lasts
// (the connect has no time limit of its own): it goes through once the gateway takes a queued
// connection, and a stop ends the wait within a slice.
TEST_F(GatewayTest, AConnectWaitsForAFullGatewayUntilLetInOrStopped) {
  sockaddr_un addr{};
  int listener = listen_unix(path_, 0, addr);
  ASSERT_GE(listener, 0);
  std::vector<int> queued;
  // Fills the accept queue until a connect is refused. The sockets are non-blocking because a
  // blocking connect would hang the test itself at the moment the queue is full.
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  // On Linux this is how a non-blocking unix connect reports a full queue. Any other error would
  // mean that the rounds below do not test a wait for room.
  ASSERT_EQ(errno, EAGAIN);
  for (const bool let_in : {true, false}) {
    SCOPED_TRACE(let_in ? "let in" : "stopped");
    std::atomic<bool> stopped{false};
    GatewaySettings settings = uds(path_);
    settings.stopping = [&] { return stopped.load(); };
    // Only a stop is turned into text here; another exception passes through the future and is
    // rethrown by get() below.
    auto outcome = std::async(std::launch::async, [&] {
      try {
        // The returned connection is dropped at once, but its entry stays in the listener's queue
        // until it is accepted, so the place remains taken.
        GatewayConnection::open(settings);
        return std::string("connected");
      } catch (const StratumStopped& e) {
        return std::string(e.what());
      }
    });
    // Still pending after half a second: the connect has neither failed on the full queue nor got
    // through.
    EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    const auto freed = std::chrono::steady_clock::now();
    int taken = -1;
    if (let_in) {
      // This takes the oldest queued connection, one of the fillers in the first round, and
      // thereby makes room for the waiting one.
      taken = ::accept(listener, nullptr, nullptr);
    } else {
      stopped = true;
    }
    // The future of std::async waits for its task when destroyed, so a connect that stayed blocked
    // would hang the test on leaving the loop.
    if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ::close(listener);  // a connect still blocked fails now, so the test ends either way
      listener = -1;
      outcome.wait();
      ADD_FAILURE() << "the connect did not end";
      break;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - freed, std::chrono::seconds(5));
    EXPECT_EQ(outcome.get(), let_in ? "connected" : "gateway connect stopped");
    if (taken >= 0) ::close(taken);
    // The queue is full again: the one just let in took the place that was freed.
  }
  for (const int fd : queued) ::close(fd);
  if (listener >= 0) ::close(listener);
  ::unlink(path_.c_str());
}

TEST_F(GatewayTest, AGatewayThatStopsReadingEndsTheSubmission) {
  // Listening but never accepting or reading: a proof larger than the socket buffers cannot
  // be sent, and the send must give up like a reply read does.
  sockaddr_un addr{};
  // The kernel completes a connect as soon as it is queued, so open() succeeds although nobody
  // accepts.
  const int listener = listen_unix(path_, 1, addr);
  ASSERT_GE(listener, 0);
  std::unique_ptr<GatewayConnection> conn;
  testing::capture_output([&] { conn = GatewayConnection::open(uds(path_)); });
  conn->reply_timeout_ms = 200;
  MiningJob job;
  job.header_b64 = "AA==";
  job.target_text = "1";
  auto outcome = std::async(std::launch::async, [&] {
    try {
      // 16 << 20 is 16777216 characters, far more than the socket buffers take, so the send stalls
      // partway.
      conn->submit_plain_proof_request(std::string(std::size_t{16} << 20, 'A'), job);
      return std::string("sent");
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
  });
  const bool ended = outcome.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  ::close(listener);  // a send still blocked fails now, so the test ends either way
  ::unlink(path_.c_str());
  // Closing the listener can also make a blocked send fail, with the same text as below. Only this
  // flag, taken before the close, shows that the send gave up by itself.
  EXPECT_TRUE(ended) << "the send blocked on a gateway that does not read";
  EXPECT_EQ(outcome.get(), "send() failed");
}

TEST_F(GatewayTest, SocketPathLimitAndMissingGateway) {
  // A unix address on Linux has 108 bytes for the path, one of them for the final zero, so 107
  // characters is the longest that fits. One more must be refused, since a cut path would name a
  // different socket.
  std::string p107 = "/tmp/" + std::string(102, 'p');
  ASSERT_EQ(p107.size(), 107u);
  try {
    GatewayConnection::open(uds(p107 + "q"));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "socket path too long");
  }
  try {
    GatewayConnection::open(uds(p107));  // accepted length, nobody listening
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // The path looked at and the reason, and how to mine for a pool instead.
    EXPECT_EQ(std::string(e.what()), "connect() failed for unix gateway " + p107 +
                                         ": No such file or directory (an empty --pool mines for a local gateway; "
                                         "--pool HOST mines for a pool)");
  }
}

// The trust rule, and its use on a real connection, as any user: the peer's user id comes
// from a stand-in for the socket's credentials.
TEST_F(GatewayTest, TrustsOnlyItsOwnUserOrRootAsAUnixPeer) {
  const uint32_t me = static_cast<uint32_t>(::getuid());
  EXPECT_NO_THROW(check_gateway_peer(me, me));
  EXPECT_NO_THROW(check_gateway_peer(0, me));
  for (const uint32_t stranger : {me + 1, 65534u, 4294967295u}) {
    // Leaves out a value that is really acceptable in this run: 65534 may be the current user, and
    // me + 1 could wrap round to root.
    if (stranger == me || stranger == 0) continue;
    try {
      check_gateway_peer(stranger, me);
      ADD_FAILURE() << stranger;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "unix gateway peer is not trusted: uid=" + std::to_string(stranger));
    }
  }
  GatewaySettings settings = uds(path_);
  {
    FakeGateway stranger(path_, [](const std::string&, bool&) { return kInfoReply; });
    int seen_fd = -1;
    settings.peer_uid = [&](int fd) {
      seen_fd = fd;
      // Picks an id that is not the current user's. The check below compares only up to uid=6553,
      // so it holds for both choices.
      return 65534u == me ? 65533u : 65534u;
    };
    try {
      GatewayConnection::open(settings);
      ADD_FAILURE() << "connected to an untrusted peer";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("unix gateway peer is not trusted: uid=6553", 0), 0u) << e.what();
    }
    // The callback was asked about a descriptor of an open socket, so the check came after the
    // connect.
    EXPECT_GE(seen_fd, 0);
  }
  // The first gateway had to be destroyed before this one binds the same path; its destructor
  // unlinks the path and would otherwise remove this one's socket file.
  FakeGateway own(path_, [](const std::string&, bool&) { return kInfoReply; });
  // The earlier callback refers to seen_fd, which no longer exists here, so it must be replaced
  // before the settings are used again.
  settings.peer_uid = [&](int) { return me; };
  std::unique_ptr<GatewayConnection> conn;
  testing::capture_output([&] { conn = GatewayConnection::open(settings); });
  EXPECT_EQ(conn->get_mining_info(256, 256, 4096, 128).target_text, "1000");
}

TEST_F(GatewayTest, RefusesAUnixPeerOfAnotherUser) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run the peer as another user";
  // The peer binds and listens as nobody, as a stranger squatting the well-known path would.
  int ready[2];
  // The child writes one byte once it is listening, so that the parent does not connect before the
  // socket exists.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::chmod(dir_.c_str(), 0777);
    // The group goes first, because after setuid the process may no longer change it. The folder
    // was opened up before that, while still root: mkdtemp creates it for its owner alone, and the
    // new user could not bind in it. Linux reports the identity a peer had when it called listen,
    // so the switch also has to precede that call.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) ::_exit(4);
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    const int conn = ::accept(fd, nullptr, nullptr);
    (void)conn;
    ::sleep(1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  try {
    // No peer_uid is set, so this time the real credentials of the socket decide.
    GatewayConnection::open(uds(path_));
    ADD_FAILURE() << "connected to an untrusted peer";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unix gateway peer is not trusted: uid=65534");
  }
  ::kill(child, SIGKILL);
  // The killed child is reaped so that no zombie stays behind. It had no chance to remove its
  // socket file, so the parent does, or the folder could not be deleted.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::unlink(path_.c_str());
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace kovra
