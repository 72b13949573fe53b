/*
 * Runs a scripted mining pool on a loopback port, over plain TCP or TLS, for a client under test
 * to talk to. The test thread queues scripts; one pool thread accepts connections in turn and
 * gives each the next script, which reads and writes through a PoolConnection. An unmet
 * expectation throws ScriptAbort, which the pool thread catches and keeps as a failure text. Tests
 * therefore call wait_idle first and look at failures() afterwards. The mutex guards the queue,
 * the running count and the recorded texts, and is not held while a script runs, so a script may
 * call the pool's own methods.
 */
#include "pool/test_pool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <blake3.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>

#include "pool/test_certs.h"

namespace kovra::testing {

// The program ignores SIGPIPE process-wide (TLS writes rely on it); so do the tests.
static const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Hashes the 32 seed bytes followed by the nonce as 8 little-endian bytes with BLAKE3, and wants
// the first `bits` bits of the hash to be zero, counted from the high bit of byte 0. With bits =
// 10, h[0] must be 0 and h[1] below 0x40. Zero bits accept any nonce; `bits` must not exceed 256,
// the length of the hash.
bool challenge_nonce_ok(const std::string& seed_hex, uint64_t nonce, uint32_t bits) {
  if (seed_hex.size() != 64) return false;
  uint8_t input[40];
  for (int i = 0; i < 32; ++i) input[i] = uint8_t(std::stoul(seed_hex.substr(size_t(2 * i), 2), nullptr, 16));
  for (int i = 0; i < 8; ++i) input[32 + i] = uint8_t(nonce >> (8 * i));
  uint8_t h[32];
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, input, sizeof input);
  blake3_hasher_finalize(&hasher, h, sizeof h);
  for (uint32_t bit = 0; bit < bits; ++bit)
    if (h[bit / 8] & (0x80 >> (bit % 8))) return false;
  return true;
}

// Counts up from 0 and so returns the smallest valid nonce. The work doubles with each bit, about
// 2^bits hashes on average, so tests need small values.
uint64_t solve_challenge_on_cpu(const uint8_t seed[32], uint32_t bits) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < 32; ++i) {
    hex.push_back(kHex[seed[i] >> 4]);
    hex.push_back(kHex[seed[i] & 15]);
  }
  for (uint64_t nonce = 0;; ++nonce)
    if (challenge_nonce_ok(hex, nonce, bits)) return nonce;
}

// --- connection ------------------------------------------------------------------------------

int PoolConnection::read_some(char* buf, int len, int timeout_ms) {
  for (;;) {
    if (fd_ < 0) throw ScriptAbort{"read on a closed connection"};
    // TLS may already hold decrypted bytes that poll cannot see. Waiting on the socket then could
    // time out with data at hand.
    if (!(ssl_ && SSL_pending(ssl_) > 0)) {
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, timeout_ms);
      if (r == 0) throw ScriptAbort{"timed out waiting for the client"};
      if (r < 0 && errno == EINTR) continue;
    }
    if (ssl_) {
      // SSL_get_error also looks at this thread's error queue, so an old entry would turn a
      // harmless retry into a failure.
      ERR_clear_error();
      const int r = SSL_read(ssl_, buf, len);
      if (r > 0) return r;
      const int err = SSL_get_error(ssl_, r);
      // The bytes so far did not complete a TLS record; go back to poll, which applies the timeout
      // again.
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
      return 0;
    }
    const ssize_t r = ::recv(fd_, buf, size_t(len), 0);
    if (r >= 0) return int(r);
    if (errno == EINTR || errno == EAGAIN) continue;
    return 0;
  }
}

// Returns one line without its newline. Whatever arrived after it stays in buffer_ for the next
// call, so several lines in one packet are not lost. The timeout applies to each read, not to the
// whole line.
std::string PoolConnection::read_line(int timeout_ms) {
  for (;;) {
    const size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    char buf[4096];
    const int r = read_some(buf, sizeof buf, timeout_ms);
    if (r <= 0) throw ScriptAbort{"client closed the connection (pending: " + buffer_ + ")"};
    buffer_.append(buf, size_t(r));
  }
}

void PoolConnection::expect(const std::string& expected, int timeout_ms) {
  std::string got;
  try {
    got = read_line(timeout_ms);
  } catch (const ScriptAbort& a) {
    throw ScriptAbort{"expected " + expected + " but " + a.why};
  }
  // The comparison is on exact text, so member order and spacing count as well.
  if (got != expected) throw ScriptAbort{"expected " + expected + "\n          got " + got};
}

// `params` goes in as raw JSON, so it must bring its own brackets and quotes.
void PoolConnection::expect_request(int id, const std::string& method, const std::string& params) {
  expect("{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params + "}");
}

// Plays the whole login in lock step: each request must arrive before its answer is sent. It uses
// three ids in a row, so first_id 4 expects 4, 5 and 6 and ends with the job "job-4". The mining
// parameters go out before the job.
void PoolConnection::handshake(int first_id, const std::string& login, const std::string& password) {
  expect_request(first_id, "mining.configure", R"([["vorex/v1"],{}])");
  send_line("{\"id\":" + std::to_string(first_id) + R"(,"result":{"vorex/v1":true},"error":null})");
  expect_request(first_id + 1, "mining.subscribe", R"(["kovra-miner/1.8.6"])");
  send_line("{\"id\":" + std::to_string(first_id + 1) + R"(,"result":[[],"00",4],"error":null})");
  expect_request(first_id + 2, "mining.authorize", "[\"" + login + "\",\"" + password + "\"]");
  send_line("{\"id\":" + std::to_string(first_id + 2) + R"(,"result":true,"error":null})");
  send_line(params_line());
  send_line(notify_line("job-" + std::to_string(first_id)));
}

void PoolConnection::send_raw(const std::string& bytes) {
  size_t sent = 0;
  // A send may take only part of the bytes, so the loop goes on from where it stopped. On a closed
  // connection nothing is sent and nothing is thrown.
  while (sent < bytes.size() && fd_ >= 0) {
    if (ssl_) {
      const int r = SSL_write(ssl_, bytes.data() + sent, int(bytes.size() - sent));
      if (r <= 0) throw ScriptAbort{"write to the client failed"};
      sent += size_t(r);
    } else {
      const ssize_t r = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (r <= 0) throw ScriptAbort{"write to the client failed"};
      sent += size_t(r);
    }
  }
}

// Reads in slices of 50 ms and throws away what arrives, so data still on its way does not hide
// the close. A slice that times out throws ScriptAbort, which here only means the client is still
// connected.
bool PoolConnection::wait_closed(int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[256];
  while (std::chrono::steady_clock::now() < end) {
    try {
      if (read_some(buf, sizeof buf, 50) <= 0) return true;
    } catch (const ScriptAbort&) {
    }
  }
  return false;
}

void PoolConnection::sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Can be called again, since both handles are cleared; serve() closes after every script, even one
// that has closed already. Without `notify` the client sees the TCP connection end with no TLS
// goodbye.
void PoolConnection::close(bool notify) {
  if (ssl_) {
    if (notify) SSL_shutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void PoolConnection::no_delay() {
  const int one = 1;
  if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Ends both directions but keeps the descriptor, so later reads on this connection report the end
// instead of throwing.
void PoolConnection::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void PoolConnection::reset() {
  if (fd_ >= 0) {
    const linger abort_on_close{1, 0};  // close() sends RST and discards what is unsent
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  }
  // No SSL_shutdown here, so the client gets a bare reset. The linger option has to be set before
  // the descriptor is closed.
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// --- pool ------------------------------------------------------------------------------------

namespace {

// A loopback socket bound to `port` (0: any free one), not yet listening. SO_REUSEPORT lets a
// second one hold the port while the first closes.
int bound_socket(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("test pool cannot bind its port");
  }
  return fd;
}

}  // namespace

void ScriptedPool::open_listener(int port) {
  listen_fd_ = bound_socket(port);
  if (::listen(listen_fd_, 16) != 0) throw std::runtime_error("test pool cannot listen");
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // With port 0 the system picked the port. It is kept in port_, so the same one can be held while
  // connections are refused.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

// On the pool's thread only: it alone uses the listening socket. While connections are
// refused the port stays bound (by a socket that does not listen), so no other test's pool
// can be given it and take this pool's connections.
void ScriptedPool::apply_listening_locked() {
  if (!want_listening_ && listen_fd_ >= 0) {
    // The second socket is bound before the first is closed, so the port is not free at any
    // moment. Listening again turns this same socket into the listener.
    held_fd_ = bound_socket(port_);
    ::close(listen_fd_);
    listen_fd_ = -1;
  } else if (want_listening_ && listen_fd_ < 0) {
    if (::listen(held_fd_, 16) != 0) throw std::runtime_error("test pool cannot listen again");
    listen_fd_ = held_fd_;
    held_fd_ = -1;
  }
}

// Called from a script it takes effect before it returns. From another thread it is only a
// request, which the pool thread carries out on its next round, after any running script has
// ended.
void ScriptedPool::refuse() {
  std::lock_guard<std::mutex> lock(mutex_);
  want_listening_ = false;
  if (std::this_thread::get_id() == thread_.get_id()) apply_listening_locked();
}

void ScriptedPool::listen() {
  std::lock_guard<std::mutex> lock(mutex_);
  want_listening_ = true;
  if (std::this_thread::get_id() == thread_.get_id()) apply_listening_locked();
}

// The listener is open before the thread starts, so a client can connect as soon as the
// constructor returns. The thread comes last because serve() uses the sockets and the TLS context
// set up here.
ScriptedPool::ScriptedPool(PoolOptions options) : options_(std::move(options)) {
  open_listener(0);
  if (options_.tls) {
    const TestCertificates& certs = test_certificates();
    if (options_.cert_file.empty()) {
      options_.cert_file = certs.server_cert;
      options_.key_file = certs.server_key;
    }
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (options_.tls_max_version) SSL_CTX_set_max_proto_version(ctx_, options_.tls_max_version);
    if (SSL_CTX_use_certificate_file(ctx_, options_.cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("test pool cannot load its certificate");
  }
  thread_ = std::thread([this] { serve(); });
}

ScriptedPool::~ScriptedPool() {
  stop_ = true;
  // Waits for a running script to finish before the sockets and the TLS context it uses are
  // released. Scripts still queued are not run.
  thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (held_fd_ >= 0) ::close(held_fd_);
  if (ctx_) SSL_CTX_free(ctx_);
}

void ScriptedPool::add(Script script) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_.push_back(std::move(script));
}

// True once the queue is empty and no script is running, false on timeout. A queued script that no
// client connects for keeps it waiting.
bool ScriptedPool::wait_idle(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return idle_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [this] { return scripts_.empty() && running_ == 0; });
}

std::vector<std::string> ScriptedPool::failures() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}

std::vector<std::string> ScriptedPool::server_names() {
  std::lock_guard<std::mutex> lock(mutex_);
  return server_names_;
}

// Takes the mutex itself, so it must not be called with the mutex held.
void ScriptedPool::fail(const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_.push_back(what);
}

void ScriptedPool::serve() {
  while (!stop_) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      apply_listening_locked();
    }
    if (listen_fd_ < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // The short wait bounds how long an idle pool takes to notice stop_ or a change made by
    // refuse() or listen().
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counts connections that find no script too. Those are closed at once, without a TLS
    // handshake.
    ++connections_;
    Script script;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!scripts_.empty()) {
        script = std::move(scripts_.front());
        scripts_.pop_front();
        // Raised under the same lock that removes the script, so wait_idle cannot see an empty
        // queue and a count of zero in between.
        ++running_;
      }
    }
    SSL* ssl = nullptr;
    if (script && ctx_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // Without a receive timeout, a client that connects and stays silent would block SSL_accept
      // and with it the whole pool thread.
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (SSL_accept(ssl) != 1) {
        fail("TLS accept failed: " + std::string(ERR_error_string(ERR_get_error(), nullptr)));
        SSL_free(ssl);
        ::close(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        // The script was used up by the failed handshake and does not go back into the queue, so
        // the count must drop here as well.
        --running_;
        idle_.notify_all();
        continue;
      }
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      std::lock_guard<std::mutex> lock(mutex_);
      server_names_.push_back(name ? name : "");
    }
    PoolConnection conn(fd, ssl);
    if (script) {
      // An exception that left this thread would end the whole test process, so both kinds become
      // failure texts.
      try {
        script(conn);
      } catch (const ScriptAbort& a) {
        fail(a.why);
      } catch (const std::exception& e) {
        fail(std::string("script error: ") + e.what());
      }
    }
    // Closed before the count drops, so when wait_idle returns true the connection is already
    // gone.
    conn.close(true);
    if (script) {
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
      idle_.notify_all();
    }
  }
}

// Lets the system pick a free port and gives it up again without ever listening, so a connection
// to it is refused as long as nobody else takes the port.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// `rows` and `cols` go in as raw JSON arrays. An empty `cols` stands for the 64 columns 0 to 63.
std::string params_line(int m, int n, int k, int rank, const std::string& rows, const std::string& cols) {
  std::string c = cols;
  if (c.empty()) {
    c = "[";
    for (int i = 0; i < 64; ++i) c += std::to_string(i) + (i < 63 ? "," : "]");
  }
  return R"({"id":null,"method":"vorex.set_mining_params","params":[{"m":)" + std::to_string(m) +
         ",\"n\":" + std::to_string(n) + ",\"k\":" + std::to_string(k) + ",\"rank\":" +
         std::to_string(rank) + ",\"rows_pattern\":" + rows + ",\"cols_pattern\":" + c + "}]}";
}

// `clean` goes in without quotes and must be a JSON literal such as true; the other arguments are
// quoted here.
std::string notify_line(const std::string& job_id, const std::string& header_hex, const std::string& nbits,
                        const std::string& clean) {
  return R"({"id":null,"method":"mining.notify","params":[")" + job_id + R"(","prev",")" + header_hex +
         R"(","cb1","cb2",")" + nbits + "\"," + clean + "]}";
}

}  // namespace kovra::testing
