// Random and mutated pool lines through the notification dispatch and random byte streams
// through the line reader: no crash, no hang, every failure a clear error, and the job state
// consistent after every line.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "frame/util.h"
#include "pool/client_harness.h"
#include "pool/test_certs.h"

namespace kovra::testing {
namespace {

// Well-formed lines that the fuzz test damages. mutate also cuts pieces out of them, so one
// damaged line can mix two kinds of message.
const std::vector<std::string>& seed_lines() {
  static const std::vector<std::string> lines = {
      params_line(),
      params_line(64, 64, 256, 128, "[\"0\",\" 32\"]", "[1,2,3]"),
      notify_line("job-1"),
      notify_line("j\\\"2", "00ff", "1b00ffff", "\"yes\""),
      R"({"id":null,"method":"mining.set_difficulty","params":[2.5]})",
      R"({"id":null,"method":"mining.set_difficulty","params":["1e-3"]})",
      R"({"id":null,"method":"vorex.challenge","params":{"seed":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","difficulty":3}})",
      R"({"id":4,"result":true,"error":null})",
  };
  return lines;
}

std::string mutate(std::string line, std::mt19937& rng) {
  static const std::string alphabet = "{}[]\",:\\ 0123456789abcdefx-.eE\x01\x7f\x80\xff\n";
  const int edits = 1 + int(rng() % 6);
  for (int e = 0; e < edits; ++e) {
    // The position may equal the length, so that inserts can append and an empty line can still
    // grow. Replacing and erasing need a character at that position and do nothing there; an erase
    // reaching past the end is cut off by std::string.
    const size_t at = line.empty() ? 0 : rng() % (line.size() + 1);
    switch (rng() % 5) {
      case 0:
        if (at < line.size()) line[at] = alphabet[rng() % alphabet.size()];
        break;
      case 1:
        if (at < line.size()) line.erase(at, 1 + rng() % 8);
        break;
      case 2:
        line.insert(at, 1, alphabet[rng() % alphabet.size()]);
        break;
      case 3: {  // splice a piece of another seed line
        const std::string& other = seed_lines()[rng() % seed_lines().size()];
        const size_t from = rng() % other.size();
        line.insert(at, other.substr(from, rng() % 40));
        break;
      }
      default:
        line = line.substr(0, at);  // truncation
    }
  }
  return line;
}

// One client takes all 30,000 lines, so each line meets the state its predecessors left. The
// checks after a line compare the parts of that state with each other and do not need to know what
// the line meant.
TEST(StratumFuzz, DispatchNotification) {
  ClientHarness h;
  StratumServices services = h.services();
  services.solve_challenge = [](const std::array<uint8_t, 32>&, uint32_t, const std::function<bool()>&) { return uint64_t(7); };
  // A line dropped with a warning still returns normally from the dispatch, so it adds to both
  // counts and they need not sum to the number of rounds.
  int handled = 0, rejected = 0;
  // A refused line is dropped with a warning; only a challenge answer (no socket here) throws.
  services.log = [&rejected](LogLevel, const std::string& message) {
    if (message.rfind("notification_dropped ", 0) == 0) ++rejected;
  };
  StratumClient client(h.config, services);  // no socket: answering a challenge fails cleanly
  std::mt19937 rng(20261217);
  for (int round = 0; round < 30000; ++round) {
    const std::string& seed = seed_lines()[rng() % seed_lines().size()];
    std::string line;
    if (round % 10 == 0) {
      line.resize(rng() % 200);
      for (char& c : line) c = char(rng() % 256);
    } else {
      line = mutate(seed, rng);
    }
    const uint64_t generation_before = client.last_generation;
    try {
      client.dispatch_notification(line);
      ++handled;
    } catch (const std::exception& e) {
      ++rejected;
      ASSERT_NE(std::string(e.what()), "") << line;
    }
    // One line may raise the generation by one at most. The value before is read anew each round,
    // so a reset at the end of the previous round cannot upset this check.
    ASSERT_GE(client.last_generation, generation_before);
    ASSERT_LE(client.last_generation, generation_before + 1);
    if (client.has_job) {
      // The installed job is always whole: its target is its compact target times its factor.
      const MiningJob& job = client.job;
      ASSERT_LE(job.generation, client.last_generation);
      ASSERT_EQ(job.header_b64, base64_encode(job.header));
      // Recomputes the target from the job's own text and profile. With the default profile the
      // factor is 524288, so the expected target is the compact one scaled by 2^19. Text that is
      // not hexadecimal makes std::stoul throw, and the other branch then applies.
      Uint256 expected;
      bool computable = true;
      try {
        const uint32_t nbits = uint32_t(std::stoul(job.share_nbits, nullptr, 16));
        expected = scale_target(compact_to_target(nbits),
                                difficulty_factor(job.profile.rows, job.profile.cols, job.profile.k));
      } catch (const std::exception&) {
        computable = false;
      }
      if (computable) {
        ASSERT_EQ(job.target, expected) << line;
      } else {
        // Only a failed re-target by a difficulty leaves a job whose text is not its target.
        ASSERT_TRUE(client.has_share_nbits && job.share_nbits == client.share_nbits) << line;
      }
    }
    if (round % 500 == 0) client.reset_connection_state();
  }
  // Both outcomes must be common; if nearly all lines were refused, the state checks above would
  // prove little.
  EXPECT_GT(handled, 1000);
  EXPECT_GT(rejected, 1000);
}

// The client gets one end of a socket pair as its descriptor, so read_line is tested without a
// connect or a handshake.
TEST(StratumFuzz, LineReaderSplitsRandomStreamsExactly) {
  std::mt19937 rng(7);
  for (int stream = 0; stream < 40; ++stream) {
    SCOPED_TRACE(stream);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ClientHarness h;
    h.timeouts.handshake_read_ms = 2000;
    StratumClient client(h.config, h.services());
    client.fd = sv[0];
    set_socket_nonblocking(sv[0], true);
    std::vector<std::string> sent;
    std::string bytes;
    const int lines = 1 + int(rng() % 30);
    for (int i = 0; i < lines; ++i) {
      // Every seventh line may reach 8999 bytes, more than the 5000 of the largest single write,
      // so lines get split across writes. A newline inside a line would end it early and is
      // replaced; the carriage return must come back unchanged.
      std::string line(rng() % (i % 7 == 0 ? 9000 : 120), '\0');
      for (char& c : line) {
        c = char(rng() % 256);
        if (c == '\n') c = '\r';
      }
      sent.push_back(line);
      bytes += line + "\n";
    }
    // Five of the 40 streams (7, 15, 23, 31, 39) end in a line one byte over the limit; the others
    // end in 12 bytes without a newline. Both must make the read after the last whole line throw.
    const bool over_long = stream % 8 == 7;
    if (over_long) bytes += std::string(kMaxStratumLineBytes + 1, 'x');
    const std::string tail = "unterminated";
    if (!over_long) bytes += tail;
    // Writing needs its own thread: the bytes can exceed what the socket buffers, and a blocking
    // write would then wait for a reader that has not started. The thread has its own generator
    // because std::mt19937 must not be shared without a lock.
    std::thread writer([&, fd = sv[1]] {
      std::mt19937 wrng(static_cast<unsigned>(stream));
      size_t at = 0;
      while (at < bytes.size()) {
        const size_t n = std::min(bytes.size() - at, size_t(1 + wrng() % 5000));
        const ssize_t w = ::write(fd, bytes.data() + at, n);
        if (w <= 0) break;
        at += size_t(w);
        if (wrng() % 4 == 0) std::this_thread::yield();
      }
      ::shutdown(fd, SHUT_WR);
    });
    for (const std::string& expected : sent) ASSERT_EQ(client.read_line(2000), expected);
    try {
      client.read_line(2000);
      ADD_FAILURE() << "read past the end";
    } catch (const StratumConnectionError& e) {
      const std::string what = e.what();
      const std::string expected = over_long ? "stratum line exceeds 1048576 bytes phase=disconnected"
                                             : "stratum connection closed by peer phase=disconnected";
      EXPECT_EQ(what.rfind(expected, 0), 0u) << what;
      // The error also reports how much of the unfinished line was read: 12 bytes for the tail,
      // 1048577 for the over-long line.
      const std::string partial =
          " partial_line_bytes=" + std::to_string(over_long ? kMaxStratumLineBytes + 1 : tail.size()) + " ";
      EXPECT_NE(what.find(partial), std::string::npos) << what;
    }
    writer.join();
    ::close(sv[1]);
  }
}

TEST(StratumFuzz, LineReaderOverTlsRecordsThatSplitLinesAnywhere) {
  PoolOptions options;
  options.tls = true;
  ScriptedPool pool(options);
  std::mt19937 rng(99);
  std::vector<std::vector<std::string>> streams(8);
  for (auto& lines : streams) {
    const int count = 1 + int(rng() % 40);
    for (int i = 0; i < count; ++i) {
      std::string line(rng() % (i % 5 == 0 ? 20000 : 90), '\0');
      for (char& c : line) {
        c = char(rng() % 256);
        if (c == '\n') c = ' ';
      }
      lines.push_back(line);
    }
  }
  for (size_t s = 0; s < streams.size(); ++s) {
    // The index is captured by value because the script runs after the loop has moved on. The
    // client loop below expects stream s on its connection number s, so scripts must be added in
    // the same order.
    pool.add([&, s](PoolConnection& c) {
      std::string bytes;
      for (const std::string& line : streams[s]) bytes += line + "\n";
      std::mt19937 wrng(static_cast<unsigned>(s));
      // Each write is one or more TLS records; their borders fall anywhere in the lines.
      for (size_t at = 0; at < bytes.size();) {
        const size_t n = std::min(bytes.size() - at, size_t(1 + wrng() % 3000));
        c.send_raw(bytes.substr(at, n));
        at += n;
      }
      c.close(true);
    });
  }
  for (size_t s = 0; s < streams.size(); ++s) {
    SCOPED_TRACE(s);
    ClientHarness h;
    h.config.pool_host = "localhost";
    h.config.stratum_port = pool.port();
    h.config.tls = true;
    h.config.tls_ca_file = test_certificates().ca_file;
    StratumClient client(h.config, h.services());
    // The descriptor is set by hand and must be connected before start_tls, which takes no socket
    // argument. No mining handshake is sent, so the first line read is the first of the stream.
    client.fd = tcp_connect("127.0.0.1", pool.port(), "stratum pool", 2000);
    set_socket_nonblocking(client.fd, true);
    client.start_tls();
    for (const std::string& expected : streams[s]) ASSERT_EQ(client.read_line(2000), expected);
    try {
      client.read_line(2000);
      ADD_FAILURE() << "read past the end";
    } catch (const StratumConnectionError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("TLS connection closed by peer phase=disconnected", 0), 0u) << e.what();
    }
  }
  EXPECT_TRUE(pool.wait_idle());
  EXPECT_TRUE(pool.failures().empty());
}

}  // namespace
}  // namespace kovra::testing
