// The miner's connection to one Stratum pool (plain TCP, or TLS when the endpoint asks for it),
// in layers: transport (socket or TLS, one read/write interface, bounded lines), JSON-RPC
// exchange (requests, replies, notifications), notification handlers (job state), and the
// connect/reconnect loop with back-off and failover.
//
// The client has no thread of its own. Whoever holds `mutex` owns the socket, reads what the
// pool sent and lets the handlers update the state. Nothing here touches CUDA: the GPU
// challenge solver and the finder gates arrive as plain functions (StratumServices), and time
// (clock, back-off sleep, time-outs) is injectable so behaviour can be tested without a GPU
// and without waiting.
//
// Credentials travel in clear unless the endpoint uses TLS (TLS is off by default, as pools
// expect); with TLS the pool's certificate is always verified unless tls_insecure is set.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "frame/config.h"
#include "frame/log.h"
#include "pool/mining_job.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace kovra {

// The pool transport was lost, failed or timed out. The holder of the client reconnects.
class StratumConnectionError : public std::runtime_error {
 public:
  explicit StratumConnectionError(const std::string& what, bool timed_out = false)
      : std::runtime_error(what), timed_out_(timed_out) {}
  // The pool stayed silent past a deadline (rather than closing or failing the connection).
  bool timed_out() const { return timed_out_; }

 private:
  bool timed_out_;
};

// The pool answered a request with an error reply; the connection stays usable.
class StratumResponseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A wait, connect or back-off ended because the holder stopped it: request_stop and its grace
// time passed, mining stopped while the mining thread waited for a job or a connection, or a
// lost connection could not be rebuilt in the time a drain allows. Not a connection error, so
// nothing reconnects on it.
class StratumStopped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The mining profile a GEMM finder dictates on the calling thread's device; when a finder is
// active the pool's profile is read (and must be well formed) but not used.
struct FinderProfile {
  int32_t m = 0;
  int32_t n = 0;
  int32_t k = 0;
  int32_t rank = 0;
  std::vector<int32_t> rows_pattern;
  std::vector<int32_t> cols_pattern;
};

// The xp finder's profile from its defaults; 16 x 16 tile patterns.
FinderProfile xp_finder_profile(int32_t m, int32_t n, int32_t k, int32_t rank);
// The xk finder's profile: m and n as given (15104 when below 256), k 4096, rank 256, 16 x 16.
FinderProfile xk_finder_profile(int32_t m, int32_t n);

// Time-outs in milliseconds. The defaults are what pools are used to; tests shrink them.
struct StratumTimeouts {
  int32_t connect_ms = 10000;            // TCP connect
  int32_t tls_handshake_ms = 10000;      // whole TLS handshake
  int32_t initial_challenge_ms = 10000;  // window for a challenge right after connecting
  int32_t handshake_read_ms = 5000;      // per byte of handshake lines and of polled lines
  int32_t wait_job_ms = 30000;           // handshake and wait_job: deadline for a usable job
  int32_t rpc_read_ms = 30000;           // per byte of a reply to a request, and its whole wait
  int32_t submit_read_ms = 60000;        // per byte of the reply to a share, and its whole wait
  int32_t write_ms = 30000;              // per readiness wait of a request write
  // How far a chain of pool challenges may stretch the wait for one reply beyond its own time.
  int32_t challenge_chain_ms = 60000;
  // While draining: how long after the loss (or the drain's start, if later) a lost connection
  // is retried before the pool counts as unreachable; the last attempt comes at or after it.
  int32_t drain_reconnect_ms = 10000;
};

// What the client needs from outside the pool subsystem.
struct StratumServices {
  // Solves a BLAKE3 challenge on the calling thread's current GPU: (seed, difficulty bits,
  // stop) -> nonce. A solver that finds stop() true gives up (by throwing); the client then
  // ends the wait it was in. Unset: a pool challenge fails the operation that met it.
  std::function<uint64_t(const std::array<uint8_t, 32>& seed, uint32_t difficulty_bits,
                         const std::function<bool()>& stop)>
      solve_challenge;
  // The profile a finder dictates on the calling thread's device, or none (the pool's applies).
  // Unset: no finder.
  std::function<std::optional<FinderProfile>()> finder_profile;
  // Why the GPU cannot mine `rank` (its backend and the ranks that backend mines), or the
  // empty text when it can. A pool profile with such a rank is refused naming it. Unset: every
  // rank can be mined.
  std::function<std::string(int32_t rank)> rank_refusal;
  // Steady clock in nanoseconds and the back-off sleep. Unset: the real ones.
  std::function<int64_t()> now_ns;
  std::function<void(int64_t ms)> sleep_ms;
  // Log sink of the client's lines (component "pool"). Unset: the process logger.
  std::function<void(LogLevel, const std::string&)> log;
  // True once mining stops (a signal): the mining thread's waits for a job, its connection
  // attempts and their back-off end with StratumStopped. Sending shares goes on, but as a
  // drain: a share's wait that notices the stop begins the drain (begin_drain), so its bounds
  // apply from then on. Unset: never.
  std::function<bool()> mining_stopped;
  // Called once, on the thread whose share wait noticed the stop, when the client began the
  // drain by itself (not through begin_drain). Unset: nothing.
  std::function<void()> drain_begun;
  StratumTimeouts timeouts;
};

// Longest line accepted from a pool; a legitimate line is a few KiB.
constexpr size_t kMaxStratumLineBytes = 1u << 20;

// Hardest pool challenge the client will solve, in leading zero bits; anything above would
// keep the GPU busy for hours instead of mining.
constexpr uint32_t kMaxChallengeBits = 40;

// Longest slice of any wait, back-off sleep or connect: a stop request is seen within it.
constexpr int32_t kStopCheckMs = 100;

// Challenge answers the pool may leave unacknowledged at once: a pool that holds more replies
// back, or holds one longer than a request's time-out, has lost the connection.
constexpr size_t kMaxUnansweredChallenges = 16;

// What ends one wait of the pool client or the gateway (steady-clock ns): the operation's own
// limit, while draining the drain's deadline, and a stop.
struct WaitBounds {
  int64_t own_ns = 0;
  // The drain's deadline, asked again at every slice (a drain may begin while the wait runs);
  // 0 or unset: none.
  std::function<int64_t()> drain_ns;
  // True once the wait must end with StratumStopped. Unset: never.
  std::function<bool()> stopping;
  int64_t deadline_ns() const {
    const int64_t drain = drain_ns ? drain_ns() : 0;
    return drain != 0 && drain < own_ns ? drain : own_ns;
  }
};

// The one wait of the pool client and the gateway: until fd is ready for `events` (true) or
// the bounds' deadline passes (false). What is ready now is reported at once, whatever the
// deadline or the stop say, so a look at what is ready never throws. A wait that would block
// is cut into slices of kStopCheckMs and ends with StratumStopped once `stopping` returns
// true. EINTR waits again; any other failure throws StratumConnectionError
// "<what> failed errno=...".
bool wait_ready(int fd, short events, const WaitBounds& bounds, const char* what);

// Steady-clock ns timeout_ms from now (a negative time counts as 0).
int64_t deadline_after(int32_t timeout_ms);

// Opens an IPv4 TCP connection within the bounds and returns the (blocking) socket. Throws
// std::runtime_error "socket() failed", "unable to resolve host: <host>",
// "connect() failed for <label>" or "connect() timed out for <label>", and StratumStopped on a
// stop.
int tcp_connect(const std::string& host, int32_t port, const std::string& label, const WaitBounds& bounds);
// The same within timeout_ms, with no stop.
int tcp_connect(const std::string& host, int32_t port, const std::string& label, int32_t timeout_ms = 10000);

// Switches a socket between blocking and non-blocking mode.
void set_socket_nonblocking(int fd, bool on);

// OpenSSL's per-thread error queue, emptied into one text ("no OpenSSL error available").
std::string openssl_error_string();

// Runs OpenSSL's library initialisation once per process.
void init_openssl();

// Text as a JSON string body: quote, backslash and control characters escaped.
std::string json_escape(const std::string& text);

// The reply submit_share makes up for a share the pool did not answer (id < 0: none was
// sent): {"id":N,"result":null,"error":null,"dropped":true} with "rejected":true for an
// error reply, or with "reason":"<why>" for a share dropped without a pool reply (obsolete_job,
// pool_silent, pool_unreachable).
std::string made_up_submit_reply(int32_t id, bool rejected, const std::string& reason = {});

// Largest --tls-ca-file accepted: many times any CA bundle.
constexpr uint64_t kMaxTlsTrustFileBytes = uint64_t(8) << 20;

class StratumClient {
 public:
  explicit StratumClient(const Config& cfg, StratumServices services = {});
  ~StratumClient();
  StratumClient(const StratumClient&) = delete;
  StratumClient& operator=(const StratumClient&) = delete;

  // Connection (returns only when connected with mining parameters and a usable job).
  void connect();
  void disconnect();
  void reset_connection_state();
  std::string error_context(const std::string& prefix, int32_t timeout_ms,
                            uint64_t partial_line_bytes) const;

  // Stop: after grace_ms from now every wait, connect and back-off of the client ends with
  // StratumStopped (within kStopCheckMs). Any thread may call it; the earliest request holds.
  void request_stop(int32_t grace_ms);
  bool stop_requested() const;

  // The run is ending: the shares still queued go out while the pool answers. From now on a
  // connection lost while sending is retried for at most drain_reconnect_ms, and a pool that
  // stays silent past a share's deadline is not reconnected to. Either ends the drain: every
  // later share comes back at once as dropped, with the reason ("pool_unreachable",
  // "pool_silent"). Any thread may call it.
  void begin_drain();
  bool draining() const { return drain_since_ns_.load() != 0; }
  // Replaces StratumServices::drain_begun; only before other threads use the client.
  void set_drain_begun(std::function<void()> on_begun) { services_.drain_begun = std::move(on_begun); }

  // The mining driver's entry points. poll_job never waits for the mutex: it reads what is
  // waiting when the socket is free, and returns the latest job from the job slot either way,
  // so a job read by a submitting thread reaches the mining thread at its next poll.
  bool poll_job(MiningJob& out);
  MiningJob wait_job();
  // Sends one share and returns the pool's reply line, or a made-up one (see
  // made_up_submit_reply) when the share was not answered: its connection was lost, the
  // pool answered with an error, the pool had replaced its job with a clean job before the
  // share could be written (not sent), or a drain has ended (not sent).
  std::string submit_share(const std::string& share, const MiningJob& job);

  // Message layer (for the holder of the client).
  std::string call(const std::string& method, const std::string& params);
  // Waits for the reply to `id`: timeout_ms per byte, and the whole wait (the pool's time)
  // within timeout_ms as well. While challenge answers wait for their replies (a chain), the
  // time counts as the pool's challenge and the wait may stretch by challenge_chain_ms.
  std::string wait_response(int32_t id, int32_t timeout_ms);
  // Routes one line. A line a handler refuses is logged and dropped; only connection errors
  // and a stop leave. A challenge is answered at once, inside whatever wait read it: its
  // answer is sent with the next id and its reply taken whenever it comes.
  void dispatch_notification(const std::string& line);
  // Answers every pending challenge (sends the answers; does not wait for their replies).
  void answer_challenges();

  // Notification handlers: update the state from one received line or throw.
  void handle_set_mining_params(const std::string& line);
  void handle_mining_notify(const std::string& line);
  void handle_set_difficulty(const std::string& line);
  void handle_challenge(const std::string& line);

  // Transport (for the holder of the client).
  // Reads the --tls-ca-file trust file once (a regular PEM file of at most
  // kMaxTlsTrustFileBytes holding a certificate); throws with one line naming the file and
  // the reason. connect() reads it before its first attempt, so a bad file ends the run
  // instead of being retried.
  void read_trust_file();
  void start_tls();
  bool wait_readable(int32_t timeout_ms);
  bool wait_writable(int32_t timeout_ms);
  bool line_waiting(int32_t timeout_ms);
  int read_byte(uint8_t& out, int32_t timeout_ms, uint64_t partial_line_bytes);
  // timeout_ms per byte; until_ns (steady clock, 0 = none) bounds the whole line.
  std::string read_line(int32_t timeout_ms, int64_t until_ns = 0);
  void send_line(const std::string& line);

  // State. Read and written only by the holder of the client (see above).
  int fd = -1;
  SSL_CTX* tls_context = nullptr;
  SSL* tls_connection = nullptr;
  bool tls_failed = false;  // a fatal TLS error: no close notification may follow
  std::vector<uint8_t> trust_file_pem;  // the --tls-ca-file bytes, once read_trust_file read them
  bool trust_file_read = false;
  uint32_t next_id = 1;
  Config config;
  std::vector<PoolEndpoint> endpoints;
  uint64_t failover_index = 0;
  int32_t failures = 0;
  int64_t connected_at = 0;  // steady-clock ns of the latest transport; 0 = never
  std::string phase = "disconnected";
  std::string login;
  std::string password;
  bool has_job = false;
  bool has_mining_params = false;
  int32_t m = 0;
  int32_t n = 0;
  int32_t k = 0;
  int32_t rank = 0;
  std::vector<int32_t> rows_pattern;
  std::vector<int32_t> cols_pattern;
  std::unordered_map<int32_t, std::string> pending_responses;
  bool has_share_nbits = false;
  std::string share_nbits;
  bool has_challenge = false;
  std::string challenge_seed;
  uint32_t challenge_difficulty = 0;
  uint64_t last_generation = 0;
  MiningJob job;
  bool handshake_done = false;  // the connection passed its handshake and profile check
  std::vector<int32_t> awaited_ids;  // requests whose reply is awaited, outermost first
  // Generation of the newest job read whose clean flag was set: work of older jobs is obsolete.
  // A job the pool announces again (same id, header and profile, as pools do after a
  // reconnect) is not a new job: it keeps the work of the job it repeats.
  uint64_t clean_generation = 0;
  // Challenge answers sent whose replies have not come: id and steady-clock send time.
  std::vector<std::pair<int32_t, int64_t>> challenge_answers;
  std::mutex mutex;

 private:
  int64_t now_ns() const;
  void log(LogLevel level, const std::string& message) const;
  void connect_loop();
  MiningJob wait_job_locked();
  // Closes the connection and forgets its state (a stop cut an exchange short).
  void abandon_connection();
  bool reconnect_for_share();
  // Whether the wait in progress must end with StratumStopped: a stop request, or mining
  // stopped while the mining thread waits for a job or a connection. On a share's path a
  // mining stop instead begins the drain and the wait goes on.
  bool stopping();
  void route_line(const std::string& line);
  bool take_challenge_reply(int32_t id, const std::string& line);
  void check_challenge_answers() const;
  void attempt_connection();
  void check_profile(int32_t pm, int32_t pn, int32_t pk, int32_t prank,
                     const std::vector<int32_t>& rows, const std::vector<int32_t>& cols) const;
  // Reads the lines that are waiting, until none is, until_ns (steady clock) passes or a stop
  // is heard between two lines. Lines not read stay for the next reader.
  void drain_waiting_lines(int64_t until_ns);
  void publish_job();
  void answer_one_challenge();
  void back_off(int64_t ms);
  // A deadline (steady clock; 0 = none) cut to the drain's deadline of the operation in
  // progress, while draining.
  int64_t bounded_deadline(int64_t deadline_ns) const;
  // The bounds of one wait of the operation in progress: its own deadline, the drain's, a stop.
  WaitBounds bounds(int64_t own_ns);
  // The drain's deadline (steady clock) of the operation in progress; 0 when not draining or
  // none applies.
  int64_t drain_deadline_ns() const;
  bool drain_deadline_passed() const;
  // Ends the drain: every later share comes back at once as dropped with the reason.
  void end_drain(const std::string& reason, const std::string& error);
  std::optional<FinderProfile> finder_profile() const;
  bool tls_wait_app_data(int64_t deadline_ns);
  bool poll_ready(short events, int64_t deadline_ns, const char* what);
  // Reads 1..max bytes, ending at the first newline at the latest.
  size_t read_some(uint8_t* buf, size_t max, int32_t timeout_ms, uint64_t partial_line_bytes,
                   int64_t until_ns = 0);
  std::string trust_file_error(const std::string& why) const;
  [[noreturn]] void throw_connection(const std::string& message, int32_t timeout_ms,
                                     uint64_t partial_line_bytes) const;
  // The same for a pool that stayed silent past a deadline.
  [[noreturn]] void throw_timeout(const std::string& message, int32_t timeout_ms,
                                  uint64_t partial_line_bytes) const;

  StratumServices services_;
  bool job_path_ = false;  // the mining thread's connect, poll or wait for a job runs
  std::atomic<int64_t> stop_at_ns_{0};  // steady-clock ns after which everything stops; 0 = run
  std::atomic<int64_t> drain_since_ns_{0};  // when the drain began (client clock); 0 = not
  std::string drain_end_;  // why the drain ended (the holder's); empty while shares go out
  // What the drain's deadline of the holder's operation in progress is, once the client
  // drains (it bounds every wait, and a challenge being solved): the mark of a share's
  // reconnect, counted from the loss (client clock), and the steady-clock start of the attempt
  // in progress; else the deadline of the share in progress (steady clock). 0: none.
  int64_t reconnect_since_ns_ = 0;
  int64_t attempt_started_ns_ = 0;
  int64_t share_deadline_ns_ = 0;
  // A challenge was given up at the drain's deadline (the drain ends naming it).
  bool challenge_cut_ = false;
  std::mutex slot_mutex_;               // guards the job slot only, never held while waiting
  bool slot_has_job_ = false;
  MiningJob slot_job_;
};

}  // namespace kovra
