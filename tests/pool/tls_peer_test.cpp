// The client's TLS set-up against an independent peer, `openssl s_server`, with certificates
// made by the test: what is verified, what is refused and with which text.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "pool/client_harness.h"
#include "pool/test_certs.h"

// Most tests here boil one TLS set-up down to a string: tls_connect builds a StratumClient from
// the harness config, connects, shakes hands and gives back "ok" or the exception text, which is
// compared with what is expected. The peer is usually a child process whose output is piped back,
// so that the test learns its port and sees the lines it received. The lost-connection test
// replaces it with a plain socket served by a thread, and the trust-file test calls connect()
// against a port that refuses. Each server takes a single connection, so every case starts its
// own.
extern char** environ;

namespace kovra::testing {
namespace {

// One `openssl s_server` for one connection, on a port it chooses itself.
class OpensslServer {
 public:
  // Returns only once the server has announced its port, so port() is valid and a client can
  // connect straight away. A failed pipe or spawn, or no announcement within the default five
  // seconds, throws.
  explicit OpensslServer(std::vector<std::string> extra) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    // Port 0 lets the kernel pick a free port, which keeps parallel runs from colliding; the
    // number is read back from the output below.
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The pointers refer to the strings inside args, so args must stay unchanged until the spawn
    // has returned. The list must end with a null pointer.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and standard error share one pipe, so an error printed by the server also
    // lands in output_ and in the text of a failed wait.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    // The child must not keep the parent's ends: with its own copy of in[1] open, it would never
    // see the end of its input.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start openssl s_server");
    // The parent then drops its copies of the child's ends, so that a read from stdout_ reports
    // end of file once the child has gone.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];  // kept open: s_server ends its session when its input ends
    stdout_ = out[0];
    const std::string accept = wait_for("ACCEPT 127.0.0.1:");
    port_ = std::stoi(accept.substr(accept.find("ACCEPT 127.0.0.1:") + 17));
  }
  // waitpid blocks until the child has ended and reaps it, so no zombie or running server outlives
  // its test case.
  ~OpensslServer() {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
    ::close(stdin_);
    ::close(stdout_);
  }
  int port() const { return port_; }
  // Reads the server's output until it holds `text`; returns the output from that point.
  std::string wait_for(const std::string& text, int timeout_ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // output_ keeps everything read so far and nothing is consumed, so text that arrived during an
    // earlier wait is found at once, without a read.
    while (output_.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{stdout_, POLLIN, 0};
      // Waiting in slices of 50 ms lets the loop look at the deadline again while the server is
      // silent.
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t r = ::read(stdout_, buf, sizeof buf);
      // End of file or a read error only ends the loop; the search below still succeeds if the
      // text came before it.
      if (r <= 0) break;
      output_.append(buf, size_t(r));
    }
    const size_t at = output_.find(text);
    if (at == std::string::npos) throw std::runtime_error("s_server did not print " + text + ": " + output_);
    return output_.substr(at);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int port_ = 0;
  std::string output_;
};

std::vector<std::string> serve(const std::string& cert, const std::string& key) {
  return {"-cert", cert, "-key", key};
}

// Connects to the port like the client's connection step does and runs the TLS set-up.
// Returns "ok" or the error text.
std::string tls_connect(ClientHarness& h, int port, const std::string& host, StratumClient** keep = nullptr) {
  h.config.pool_host = host;
  h.config.stratum_port = port;
  h.config.tls = true;
  // On the heap because a successful client may outlive this call through keep.
  auto* client = new StratumClient(h.config, h.services());
  std::string result = "ok";
  try {
    client->fd = tcp_connect(host, port, "stratum pool", 2000);
    // The connect itself runs first, with its own limit of 2000 ms; start_tls then works on a
    // non-blocking descriptor.
    set_socket_nonblocking(client->fd, true);
    client->start_tls();
  } catch (const std::runtime_error& e) {
    result = e.what();
  }
  // With keep and a result of "ok" the caller owns the client and must delete it. In the other
  // cases it is deleted here and *keep is left as it was.
  if (keep && result == "ok") {
    *keep = client;
  } else {
    delete client;
  }
  return result;
}

std::string tls_connect(ClientHarness& h, OpensslServer& server, const std::string& host,
                        StratumClient** keep = nullptr) {
  return tls_connect(h, server.port(), host, keep);
}

TEST(TlsPeer, VerifiedByCaFileForNameAndAddress) {
  const TestCertificates& certs = test_certificates();
  // A name and an address are matched against different entries of a certificate, so both forms
  // are tried.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    OpensslServer server(serve(certs.server_cert, certs.server_key));
    ClientHarness h;
    h.config.tls_ca_file = certs.ca_file;
    StratumClient* client = nullptr;
    ASSERT_EQ(tls_connect(h, server, host, &client), "ok");
    // Seeing this line in the server's output shows that data passes through the session, beyond a
    // handshake that merely reported success.
    client->send_line("{\"id\":1}\n");
    EXPECT_NO_THROW(server.wait_for("{\"id\":1}"));
    EXPECT_TRUE(h.lines_starting("tls_insecure").empty());
    delete client;
  }
}

TEST(TlsPeer, RefusedWithTheReason) {
  const TestCertificates& certs = test_certificates();
  const std::string failed = "TLS handshake failed: error:0A000086:SSL routines::certificate verify failed; certificate: ";
  struct Case {
    const char* name;
    std::string cert, key, ca, host, error;
  };
  // The wrong-name certificate appears twice because a name and an address fail with different
  // texts. The last row pairs the good server certificate with another CA, so only the search for
  // the issuer can fail.
  const Case cases[] = {
      {"wrong name", certs.wrong_name_cert, certs.wrong_name_key, certs.ca_file, "localhost", failed + "hostname mismatch"},
      {"wrong address", certs.wrong_name_cert, certs.wrong_name_key, certs.ca_file, "127.0.0.1",
       failed + "IP address mismatch"},
      {"self-signed", certs.rogue_cert, certs.rogue_key, certs.ca_file, "localhost", failed + "self-signed certificate"},
      {"untrusted CA", certs.server_cert, certs.server_key, certs.other_ca_file, "localhost",
       failed + "unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpensslServer server(serve(c.cert, c.key));
    ClientHarness h;
    h.config.tls_ca_file = c.ca;
    EXPECT_EQ(tls_connect(h, server, c.host), c.error);
  }
}

TEST(TlsPeer, InsecureModeAcceptsAnyCertificateWithAWarning) {
  const TestCertificates& certs = test_certificates();
  // This is the certificate refused as self-signed in the test above; here it must pass, with
  // exactly one warning line.
  OpensslServer server(serve(certs.rogue_cert, certs.rogue_key));
  ClientHarness h;
  h.config.tls_insecure = true;
  StratumClient* client = nullptr;
  ASSERT_EQ(tls_connect(h, server, "localhost", &client), "ok");
  client->send_line("{\"id\":2}\n");
  EXPECT_NO_THROW(server.wait_for("{\"id\":2}"));
  EXPECT_EQ(h.lines_starting("tls_insecure"),
            std::vector<std::string>{"tls_insecure=true certificate_verification=disabled"});
  delete client;
}

// The trust file is read once, before the first connection, as a regular PEM file of bounded
// size: anything else ends connect() at once with one line naming the file and the reason,
// without a connection attempt or a retry (a FIFO is never opened for a blocking read).
TEST(TlsPeer, TrustFileIsARegularPemFileOfBoundedSize) {
  const TestCertificates& certs = test_certificates();
  const std::string dir = certs.dir + "/trust-files";
  ::mkdir(dir.c_str(), 0700);
  // A FIFO left by an earlier run is removed first, since mkfifo fails on an existing path; the
  // results of mkdir are ignored, so existing directories are reused.
  const std::string fifo = dir + "/fifo.pem", folder = dir + "/folder.pem", huge = dir + "/huge.pem",
                    empty = dir + "/empty.pem", text = dir + "/text.pem";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::mkdir(folder.c_str(), 0700);
  {
    std::FILE* f = std::fopen(huge.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // One byte above the limit is the smallest size that must be refused as too large.
    ASSERT_EQ(::ftruncate(::fileno(f), off_t(kMaxTlsTrustFileBytes) + 1), 0);  // sparse
    std::fclose(f);
    f = std::fopen(empty.c_str(), "w");
    std::fclose(f);
    f = std::fopen(text.c_str(), "w");
    // Neither empty nor too large, so this file passes the size check and is refused for its
    // content.
    std::fputs("not a certificate\n", f);
    std::fclose(f);
  }
  const std::string max = std::to_string(kMaxTlsTrustFileBytes);
  struct Case {
    std::string path, error;  // error: empty when the file is usable
  };
  const Case cases[] = {
      {fifo, "not a regular file"},
      {folder, "not a regular file"},
      {huge, "size " + std::to_string(kMaxTlsTrustFileBytes + 1) + " outside 1.." + max + " bytes"},
      {empty, "size 0 outside 1.." + max + " bytes"},
      {dir + "/missing.pem", "cannot open: No such file or directory"},
      {text, "no certificate in PEM text"},
      {certs.ca_file, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ClientHarness h;
    h.config.tls = true;
    // Nothing listens on this port, so a client that gets past the trust file leaves
    // reconnect_failed lines, which tell the two outcomes apart below.
    h.config.stratum_port = closed_port();
    h.config.tls_ca_file = c.path;
    StratumClient client(h.config, h.services());
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    try {
      client.connect();  // a usable file: the refused connection is retried until StopConnecting
    } catch (const std::runtime_error& e) {
      error = e.what();
    } catch (const StopConnecting&) {
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_TRUE(client.trust_file_read);
      EXPECT_FALSE(h.lines_starting("reconnect_failed").empty());
    } else {
      // rfind with position 0 tests for a prefix, so the message may go on after the reason.
      EXPECT_EQ(error.rfind("TLS CA file load failed path=\"" + c.path + "\": " + c.error, 0), 0u) << error;
      EXPECT_TRUE(h.lines_starting("reconnect_failed").empty());
      EXPECT_TRUE(h.recorded_sleeps().empty());
    }
  }
  // With --tls-insecure nothing is verified, so the file is not read.
  ClientHarness h;
  h.config.tls = true;
  h.config.tls_insecure = true;
  h.config.stratum_port = closed_port();
  // The FIFO would be refused if it were looked at, so reaching StopConnecting shows that the file
  // was passed over.
  h.config.tls_ca_file = fifo;
  StratumClient client(h.config, h.services());
  EXPECT_THROW(client.connect(), StopConnecting);
  EXPECT_FALSE(client.trust_file_read);
}

TEST(TlsPeer, OldProtocolIsRefused) {
  const TestCertificates& certs = test_certificates();
  std::vector<std::string> args = serve(certs.server_cert, certs.server_key);
  // OpenSSL's default security level can rule out TLS 1.1, so the server is lowered to level 0;
  // the refusal then comes from the client's minimum version.
  args.insert(args.end(), {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  OpensslServer server(args);
  ClientHarness h;
  h.config.tls_ca_file = certs.ca_file;
  const std::string error = tls_connect(h, server, "localhost");
  // The exact reason code is left open: only the start of the library's error and the words
  // "protocol version" are required.
  EXPECT_EQ(error.rfind("TLS handshake failed: error:0A00", 0), 0u) << error;
  EXPECT_NE(error.find("protocol version"), std::string::npos) << error;
}

// A peer that takes the client's hello and then resets the connection, or closes it: the
// handshake error says which, instead of an empty OpenSSL error queue.
TEST(TlsPeer, AConnectionLostDuringTheHandshakeSaysHow) {
  const struct {
    bool reset;
    const char* error;
  } cases[] = {
      {true, "TLS handshake failed: connection error during the handshake errno=104 (Connection reset by peer)"},
      {false, "TLS handshake failed: error:0A000126:SSL routines::unexpected eof while reading"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reset ? "reset" : "close");
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still zero, so the kernel chooses one and getsockname writes it back, in
    // network byte order.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::thread peer([&] {
      const int conn = ::accept(listener, nullptr, nullptr);
      // The hello is read before closing because Linux answers a close with unread data by a
      // reset, which would turn the "close" case into the "reset" case.
      char hello[4096];
      (void)::recv(conn, hello, sizeof hello, 0);
      if (c.reset) {
        const linger abort_on_close{1, 0};  // close sends a reset
        ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
      }
      ::close(conn);
    });
    ClientHarness h;
    // The peer never sends a certificate, so switching verification off cannot hide the error
    // under test.
    h.config.tls_insecure = true;
    const std::string error = tls_connect(h, ntohs(addr.sin_port), "127.0.0.1");
    // The thread uses listener and c by reference, so it must end before the listener is closed
    // and the loop moves on.
    peer.join();
    ::close(listener);
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace kovra::testing
