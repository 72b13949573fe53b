// A scripted Stratum pool on 127.0.0.1 for the client's tests. Each accepted connection runs
// the next script on the pool's thread; a script reads the client's lines and checks them
// strictly (the whole line, member order included), and sends lines, raw bytes, stalls or
// closes. Mismatches are recorded, never thrown into the client's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace kovra::testing {

// Standard unkeyed BLAKE3 of seed || nonce (little-endian): the challenge predicate's input.
bool challenge_nonce_ok(const std::string& seed_hex, uint64_t nonce, uint32_t difficulty_bits);
// First nonce from 0 that meets the difficulty, on the CPU.
uint64_t solve_challenge_on_cpu(const uint8_t seed[32], uint32_t difficulty_bits);

struct PoolOptions {
  bool tls = false;
  int tls_max_version = 0;  // 0: the library's highest; else TLS1_2_VERSION / TLS1_3_VERSION
  std::string cert_file;    // default: the test CA's server certificate
  std::string key_file;
};

class PoolConnection {
 public:
  PoolConnection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // Reads one line (without its newline) within the time-out; throws ScriptAbort on failure.
  std::string read_line(int timeout_ms = 5000);
  // Reads a line and records a failure unless it equals `expected` byte for byte.
  void expect(const std::string& expected, int timeout_ms = 5000);
  // Reads the client's request and checks it: {"id":<id>,"method":"<method>","params":<params>}.
  void expect_request(int id, const std::string& method, const std::string& params);
  // Handshake of a vorex/v1 pool for ids first..first+2, then mining params and one job.
  void handshake(int first_id, const std::string& login, const std::string& password);
  void send_line(const std::string& line) { send_raw(line + "\n"); }
  void send_raw(const std::string& bytes);
  // True when the client closed the connection within the time-out.
  bool wait_closed(int timeout_ms = 5000);
  void sleep_ms(int ms);
  // Closes now; with TLS, `notify` sends the close notification first.
  void close(bool notify = true);
  // Drops the connection with a reset (RST), as a crashed or firewalled pool does: no close
  // notification, no orderly end of the stream.
  void reset();
  // Ends both directions without closing the socket: a read blocked on another thread returns.
  void shutdown();
  // Sends each line at once (no coalescing of small writes), as a pool that answers promptly.
  void no_delay();
  bool closed() const { return fd_ < 0; }

 private:
  int read_some(char* buf, int len, int timeout_ms);
  int fd_;
  SSL* ssl_;
  std::string buffer_;
};

struct ScriptAbort {
  std::string why;
};

class ScriptedPool {
 public:
  using Script = std::function<void(PoolConnection&)>;
  explicit ScriptedPool(PoolOptions options = {});
  ~ScriptedPool();
  ScriptedPool(const ScriptedPool&) = delete;
  ScriptedPool& operator=(const ScriptedPool&) = delete;

  int port() const { return port_; }
  // Scripts run in order, one per accepted connection; a connection without a script is
  // closed at once.
  void add(Script script);
  // Waits until every script added so far has finished (or the time-out passed).
  bool wait_idle(int timeout_ms = 10000);
  // Recorded mismatches and aborts, empty when the client spoke as expected.
  std::vector<std::string> failures();
  int connections() const { return connections_.load(); }
  // The server name each TLS client sent (empty: none).
  std::vector<std::string> server_names();
  void fail(const std::string& what);
  // Closes the listening socket: connections to the port are refused until listen() opens it
  // again on the same port. Called from a script (the pool's thread) it takes effect at once,
  // before the script's connection ends; from another thread, within a few milliseconds.
  void refuse();
  void listen();

 private:
  void serve();
  void open_listener(int port);
  void apply_listening_locked();
  PoolOptions options_;
  bool want_listening_ = true;  // guarded by mutex_; the pool's thread makes it so
  int listen_fd_ = -1;
  int held_fd_ = -1;  // keeps the port while connections are refused
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<Script> scripts_;
  int running_ = 0;
  std::vector<std::string> failures_;
  std::vector<std::string> server_names_;
  std::thread thread_;
};

// A free loopback port with nothing listening (connections are refused).
int closed_port();

// Standard lines of the test pool.
std::string params_line(int m = 131072, int n = 131072, int k = 4096, int rank = 128,
                        const std::string& rows = "[0,32]", const std::string& cols = "");
std::string notify_line(const std::string& job_id, const std::string& header_hex = "00112233",
                        const std::string& nbits = "1d00ffff", const std::string& clean = "true");

}  // namespace kovra::testing
