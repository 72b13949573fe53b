// Connection loop, JSON-RPC exchange and the mining driver's entry points of StratumClient.

#include "pool/stratum_client.h"

#include <sys/socket.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "frame/util.h"
#include "pool/json_fields.h"
#include "version.h"

namespace kovra {

namespace {

constexpr int64_t kFirstRetryMs = 250;
constexpr int64_t kMaxRetryMs = 4000;
// Longest a look at the lines waiting reads: a pool that keeps sending cannot hold the reader,
// whose own wait reads the rest.
constexpr int32_t kLookMs = kStopCheckMs;
// While draining: the initial challenge window (a greeting or a challenge comes in the first
// round trip; a challenge that comes later is taken by the waits that follow), and the time
// of its own that an attempt made at the drain's mark gets for its handshake.
constexpr int32_t kDrainInitialWindowMs = 1000;
constexpr int64_t kDrainLastAttemptMs = 2000;

std::vector<int32_t> sequence_0_to(int32_t count) {
  std::vector<int32_t> v(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) v[size_t(i)] = i;
  return v;
}

// The id of a reply line, or none for a notification (no "id", a null id, no digits, or a
// number beyond 32 bits, which no request of ours carries).
std::optional<int32_t> reply_id(const std::string& line) {
  const size_t key = line.find("\"id\"");
  if (key == std::string::npos) return std::nullopt;
  const size_t colon = line.find(':', key + 4);
  if (colon == std::string::npos) return std::nullopt;
  size_t i = colon + 1;
  while (i < line.size() && std::strchr(" \t\n\v\f\r", line[i]) != nullptr && line[i] != '\0') ++i;
  if (line.compare(i, 4, "null") == 0) return std::nullopt;
  const size_t start = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == start) return std::nullopt;
  int64_t value = 0;
  for (size_t d = start; d < i; ++d) {
    value = value * 10 + (line[d] - '0');
    if (value > INT32_MAX) return std::nullopt;
  }
  return int32_t(value);
}

std::string nonce_hex(uint64_t nonce) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, nonce);
  return buf;
}

}  // namespace

FinderProfile xp_finder_profile(int32_t m, int32_t n, int32_t k, int32_t rank) {
  return FinderProfile{m, n, k, rank, sequence_0_to(16), sequence_0_to(16)};
}

FinderProfile xk_finder_profile(int32_t m, int32_t n) {
  return FinderProfile{m > 255 ? m : 15104, n > 255 ? n : 15104, 4096, 256, sequence_0_to(16),
                       sequence_0_to(16)};
}

std::string json_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

StratumClient::StratumClient(const Config& cfg, StratumServices services)
    : config(cfg), login(cfg.login), password(cfg.password), services_(std::move(services)) {
  endpoints.push_back(PoolEndpoint{cfg.pool_host, cfg.stratum_port, cfg.tls});
  endpoints.insert(endpoints.end(), cfg.failover_pools.begin(), cfg.failover_pools.end());
}

StratumClient::~StratumClient() { disconnect(); }

int64_t StratumClient::now_ns() const {
  if (services_.now_ns) return services_.now_ns();
  return steady_now_ns();
}

void StratumClient::log(LogLevel level, const std::string& message) const {
  if (services_.log) {
    services_.log(level, message);
  } else {
    log_line(level, log_component::pool, message);
  }
}

std::optional<FinderProfile> StratumClient::finder_profile() const {
  if (!services_.finder_profile) return std::nullopt;
  return services_.finder_profile();
}

void StratumClient::throw_connection(const std::string& message, int32_t timeout_ms,
                                     uint64_t partial_line_bytes) const {
  throw StratumConnectionError(error_context(message, timeout_ms, partial_line_bytes));
}

void StratumClient::throw_timeout(const std::string& message, int32_t timeout_ms,
                                  uint64_t partial_line_bytes) const {
  throw StratumConnectionError(error_context(message, timeout_ms, partial_line_bytes), true);
}

std::string made_up_submit_reply(int32_t id, bool rejected, const std::string& reason) {
  std::string line = "{\"id\":" + (id < 0 ? std::string("null") : std::to_string(id)) +
                     ",\"result\":null,\"error\":null,\"dropped\":true";
  if (rejected) line += ",\"rejected\":true";
  if (!reason.empty()) line += ",\"reason\":\"" + reason + "\"";
  return line + "}";
}

void StratumClient::reset_connection_state() {
  phase = "disconnected";
  has_job = false;
  has_mining_params = false;
  rows_pattern.clear();
  cols_pattern.clear();
  pending_responses.clear();
  has_share_nbits = false;
  share_nbits.clear();
  has_challenge = false;
  challenge_seed.clear();
  challenge_difficulty = 0;
  handshake_done = false;
  awaited_ids.clear();
  challenge_answers.clear();
}

std::string StratumClient::error_context(const std::string& prefix, int32_t timeout_ms,
                                         uint64_t partial_line_bytes) const {
  const PoolEndpoint& ep = endpoints[failover_index];
  auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string out = prefix;
  out += " phase=" + escape_log_text(phase);
  out += " endpoint=" + escape_log_text(ep.host) + ":" + std::to_string(ep.port);
  out += " fd=" + std::to_string(fd);
  out += " timeout_ms=" + std::to_string(timeout_ms);
  out += " partial_line_bytes=" + std::to_string(partial_line_bytes);
  out += std::string(" has_job=") + flag(has_job);
  out += std::string(" has_mining_params=") + flag(has_mining_params);
  out += std::string(" has_challenge=") + flag(has_challenge);
  out += " pending_responses=" + std::to_string(pending_responses.size());
  if (fd >= 0) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0)
      out += " so_error=" + std::to_string(err) + " (" + std::strerror(err) + ")";
  }
  if (connected_at != 0) out += " connected_ms=" + std::to_string((now_ns() - connected_at) / 1000000);
  return out;
}

// --- connection ------------------------------------------------------------------------------

void StratumClient::request_stop(int32_t grace_ms) {
  const int64_t at = std::max<int64_t>(1, steady_now_ns() + int64_t(std::max(grace_ms, 0)) * 1000000);
  int64_t current = stop_at_ns_.load();
  while ((current == 0 || at < current) && !stop_at_ns_.compare_exchange_weak(current, at)) {
  }
}

bool StratumClient::stop_requested() const {
  const int64_t at = stop_at_ns_.load();
  return at != 0 && steady_now_ns() >= at;
}

bool StratumClient::stopping() {
  if (stop_requested()) return true;
  if (!services_.mining_stopped || !services_.mining_stopped()) return false;
  // Mining has stopped: nothing waits for a job any more.
  if (job_path_) return true;
  // A share is on its way: it still goes out, but as part of the drain, whose bounds apply
  // from now on (a share waiting for a pool that is gone must not hold the stop for ever).
  if (!draining()) {
    begin_drain();
    if (services_.drain_begun) services_.drain_begun();
  }
  return false;
}

void StratumClient::begin_drain() {
  int64_t none = 0;
  drain_since_ns_.compare_exchange_strong(none, std::max<int64_t>(1, now_ns()));
}

int64_t StratumClient::drain_deadline_ns() const {
  if (!draining()) return 0;
  if (reconnect_since_ns_ != 0) {
    // The pool is tried until drain_reconnect_ms after the loss (or the drain's start, if
    // later); an attempt made at that mark still gets a short time of its own.
    const int64_t since = std::max(reconnect_since_ns_, drain_since_ns_.load());
    const int64_t left_ns = since + int64_t(services_.timeouts.drain_reconnect_ms) * 1000000 - now_ns();
    return std::max(steady_now_ns() + left_ns, attempt_started_ns_ + kDrainLastAttemptMs * 1000000);
  }
  return share_deadline_ns_;
}

bool StratumClient::drain_deadline_passed() const {
  const int64_t deadline = drain_deadline_ns();
  return deadline != 0 && steady_now_ns() >= deadline;
}

int64_t StratumClient::bounded_deadline(int64_t deadline_ns) const {
  const int64_t drain = drain_deadline_ns();
  if (drain == 0) return deadline_ns;
  return deadline_ns == 0 ? drain : std::min(deadline_ns, drain);
}

WaitBounds StratumClient::bounds(int64_t own_ns) {
  WaitBounds b;
  b.own_ns = own_ns;
  b.drain_ns = [this] { return drain_deadline_ns(); };
  b.stopping = [this] { return stopping(); };
  return b;
}

void StratumClient::end_drain(const std::string& reason, const std::string& error) {
  drain_end_ = reason;
  log(LogLevel::kWarn, "drain_ended reason=" + reason +
                           (error.empty() ? std::string() : " error=\"" + escape_log_text(error) + "\""));
}

namespace {

// Marks the holder's operation as one of the mining thread's job paths for its duration.
class JobPath {
 public:
  explicit JobPath(bool& flag) : flag_(flag), before_(flag) { flag_ = true; }
  ~JobPath() { flag_ = before_; }
  JobPath(const JobPath&) = delete;
  JobPath& operator=(const JobPath&) = delete;

 private:
  bool& flag_;
  bool before_;
};

}  // namespace

void StratumClient::back_off(int64_t ms) {
  if (services_.sleep_ms) {
    if (stopping()) throw StratumStopped("pool client stopped");
    services_.sleep_ms(ms);
    return;
  }
  // In slices, so a stop request ends the back-off early.
  const int64_t until = steady_now_ns() + ms * 1000000;
  for (;;) {
    if (stopping()) throw StratumStopped("pool client stopped");
    const int64_t left = until - steady_now_ns();
    if (left <= 0) return;
    std::this_thread::sleep_for(
        std::chrono::nanoseconds(std::min<int64_t>(left, int64_t(kStopCheckMs) * 1000000)));
  }
}

void StratumClient::connect() {
  JobPath job_path(job_path_);
  connect_loop();
}

void StratumClient::abandon_connection() {
  disconnect();
  reset_connection_state();
}

void StratumClient::connect_loop() {
  disconnect();
  // A trust file that cannot be used never becomes usable by retrying: it is read once, first.
  if (!config.tls_insecure && !config.tls_ca_file.empty() &&
      std::any_of(endpoints.begin(), endpoints.end(), [](const PoolEndpoint& ep) { return ep.tls; }))
    read_trust_file();
  const int64_t started = now_ns();
  // A share's connection: while draining, every wait of an attempt ends at the drain's mark.
  struct Since {
    int64_t& since;
    int64_t& attempt;
    ~Since() { since = attempt = 0; }
  } share_reconnect{reconnect_since_ns_, attempt_started_ns_};
  if (!job_path_) reconnect_since_ns_ = std::max<int64_t>(1, started);
  int64_t retry_ms = kFirstRetryMs;
  for (;;) {
    std::string error;
    try {
      attempt_started_ns_ = steady_now_ns();
      attempt_connection();
      phase = "idle";
      handshake_done = true;
      failures = 0;
      publish_job();
      return;
    } catch (const StratumStopped&) {
      abandon_connection();
      throw;
    } catch (const std::exception& e) {
      error = e.what();
    }
    abandon_connection();
    // On a share's path a stop noticed here begins the drain (and the wait goes on).
    if (stopping()) throw StratumStopped("pool client stopped");
    failures += 1;
    int64_t sleep_ms = retry_ms;
    std::string gave_up;
    if (!job_path_ && draining()) {
      // Shares wait for this connection at the end of a run: only for a bounded time, counted
      // from the loss (or from the drain's start, if later). The back-off is cut short so that
      // the last attempt comes at that mark, not before it.
      const int64_t since = std::max(started, drain_since_ns_.load());
      const int64_t waited_ns = now_ns() - since;
      const int64_t bound_ns = int64_t(services_.timeouts.drain_reconnect_ms) * 1000000;
      if (waited_ns >= bound_ns) {
        gave_up = "pool unreachable for " + std::to_string(waited_ns / 1000000) + " ms while draining: " + error;
        sleep_ms = 0;
      } else {
        sleep_ms = std::min(sleep_ms, (bound_ns - waited_ns + 999999) / 1000000);
      }
    }
    const PoolEndpoint failed = endpoints[failover_index];
    log(LogLevel::kWarn, "reconnect_failed error=\"" + escape_log_text(error) +
                             "\" retry_ms=" + std::to_string(sleep_ms) +
                             " failures=" + std::to_string(failures) + " endpoint=" +
                             escape_log_text(failed.host) + ":" + std::to_string(failed.port));
    if (endpoints.size() > 1 && failures > 1) {
      failures = 0;
      failover_index = (failover_index + 1) % endpoints.size();
      const PoolEndpoint& next = endpoints[failover_index];
      log(LogLevel::kWarn, "failover_switch from=" + escape_log_text(failed.host) + ":" +
                               std::to_string(failed.port) + " to=" + escape_log_text(next.host) +
                               ":" + std::to_string(next.port) +
                               " index=" + std::to_string(failover_index));
    }
    if (!gave_up.empty()) throw StratumStopped(gave_up);
    back_off(sleep_ms);
    retry_ms = std::min(2 * retry_ms, kMaxRetryMs);
  }
}

bool StratumClient::reconnect_for_share() {
  try {
    connect_loop();
    return true;
  } catch (const StratumStopped& e) {
    if (!draining() || stop_requested()) throw;
    end_drain("pool_unreachable", e.what());
    return false;
  }
}

void StratumClient::attempt_connection() {
  const StratumTimeouts& t = services_.timeouts;
  reset_connection_state();
  const PoolEndpoint ep = endpoints[failover_index];
  fd = tcp_connect(ep.host, ep.port, "stratum pool", bounds(deadline_after(t.connect_ms)));
  set_socket_nonblocking(fd, true);
  if (ep.tls) start_tls();
  connected_at = now_ns();
  phase = ep.tls ? "tls_connected" : "tcp_connected";
  std::string connected = "connected host=" + escape_log_text(ep.host) +
                          " port=" + std::to_string(ep.port) + " tls=" + (ep.tls ? "true" : "false");
  if (failover_index != 0) connected += " failover_index=" + std::to_string(failover_index);
  log(LogLevel::kInfo, connected);

  // A pool may pose a challenge before it accepts any request.
  phase = "handshake.initial_challenge";
  const int32_t window = draining() ? std::min(t.initial_challenge_ms, kDrainInitialWindowMs) : t.initial_challenge_ms;
  if (line_waiting(window)) dispatch_notification(read_line(t.handshake_read_ms));

  phase = "handshake.configure";
  const std::string configure = call("mining.configure", "[[\"vorex/v1\"],{}]");
  if (configure.find("\"vorex/v1\":true") == std::string::npos)
    throw std::runtime_error("Stratum pool did not accept vorex/v1: " +
                             escape_control_bytes(configure));

  phase = "handshake.subscribe";
  call("mining.subscribe", std::string("[\"") + kProgramName + "/" + kVersion + "\"]");

  phase = "handshake.authorize";
  const std::string authorized =
      call("mining.authorize", "[\"" + json_escape(login) + "\",\"" + json_escape(password) + "\"]");
  // An error reply has failed the call already; "result": false is a refusal as well.
  if (json_member_value(authorized, "result") == std::optional<std::string>("false"))
    throw std::runtime_error("pool refused the login: " + escape_control_bytes(authorized));

  const int64_t deadline = now_ns() + int64_t(t.wait_job_ms) * 1000000;
  phase = "handshake.wait_job";
  while (!(has_mining_params && has_job)) {
    if (now_ns() >= deadline)
      throw std::runtime_error(has_mining_params ? "timed out waiting for mining.notify"
                                                 : "timed out waiting for vorex.set_mining_params");
    if (!line_waiting(t.wait_job_ms)) throw_connection("timed out waiting for Stratum job", t.wait_job_ms, 0);
    route_line(read_line(t.handshake_read_ms));
  }
  check_profile(m, n, k, rank, rows_pattern, cols_pattern);
}

void StratumClient::check_profile(int32_t pm, int32_t pn, int32_t pk, int32_t prank,
                                  const std::vector<int32_t>& rows,
                                  const std::vector<int32_t>& cols) const {
  if (finder_profile()) {
    // The finder dictates the profile; only the shape of k is the pool's business.
    if (pk <= 0 || prank == 0 || pk % prank != 0)
      throw std::runtime_error("xk/xp profile uses unsupported k/rank shape");
    return;
  }
  const std::vector<int32_t> own_rows = {0, 32};
  const std::vector<int32_t>& own_cols = default_cols_pattern();
  // A pattern as text: a run of consecutive values as first-last, else at most eight values.
  const auto pattern = [](const std::vector<int32_t>& v) {
    bool run = v.size() > 2;
    for (size_t i = 1; run && i < v.size(); ++i) run = int64_t(v[i]) == int64_t(v[0]) + int64_t(i);
    if (run) return std::to_string(v.front()) + "-" + std::to_string(v.back());
    std::string text;
    for (size_t i = 0; i < v.size() && i < 8; ++i) text += (i > 0 ? "," : "") + std::to_string(v[i]);
    if (v.size() > 8) text += ",... (" + std::to_string(v.size()) + " values)";
    return text.empty() ? std::string("none") : text;
  };
  const auto profile = [&](int32_t m, int32_t n, int32_t k, int32_t rank, const std::vector<int32_t>& r,
                           const std::vector<int32_t>& c) {
    return "m=" + std::to_string(m) + " n=" + std::to_string(n) + " k=" + std::to_string(k) +
           " rank=" + std::to_string(rank) + " rows=" + pattern(r) + " cols=" + pattern(c);
  };
  const std::string pool_profile = "pool " + profile(pm, pn, pk, prank, rows, cols);
  if (const std::string why = services_.rank_refusal ? services_.rank_refusal(prank) : std::string(); !why.empty()) {
    // No option makes this rank minable here: say so instead of asking for a matching --rank.
    throw std::runtime_error("pool mining config uses unsupported m/n/rank/row/col profile: " + pool_profile +
                             "; this GPU cannot mine rank " + std::to_string(prank) + ": " + why);
  }
  if (pm != config.m || pn != config.n || prank != config.rank || rows != own_rows || cols != own_cols) {
    // Both profiles and what sets ours: the miner retries for ever on this line.
    throw std::runtime_error("pool mining config uses unsupported m/n/rank/row/col profile: " + pool_profile +
                             "; configured " + profile(config.m, config.n, config.k, config.rank, own_rows, own_cols) +
                             " (--m, --n and --rank must equal the pool's m, n and rank; the pool's k is mined; "
                             "the row and column patterns are fixed)");
  }
  if (pk <= 0 || prank == 0 || pk % prank != 0)
    throw std::runtime_error("pool mining config uses unsupported k/rank shape: " + pool_profile +
                             " (k must be a positive multiple of rank)");
}

// --- JSON-RPC exchange -----------------------------------------------------------------------

std::string StratumClient::call(const std::string& method, const std::string& params) {
  const uint32_t id = next_id++;
  const std::string line = "{\"id\":" + std::to_string(int32_t(id)) + ",\"method\":\"" + method +
                           "\",\"params\":" + params + "}\n";
  phase = "rpc." + method;
  send_line(line);
  return wait_response(int32_t(id), services_.timeouts.rpc_read_ms);
}

std::string StratumClient::wait_response(int32_t id, int32_t timeout_ms) {
  const std::string outer_phase = phase;
  phase = outer_phase + ".wait_response";
  awaited_ids.push_back(id);
  struct Awaited {
    std::vector<int32_t>& ids;
    ~Awaited() {
      if (!ids.empty()) ids.pop_back();
    }
  } awaited{awaited_ids};
  // The whole wait is bounded, not only each byte: a pool that sends other lines (or one byte
  // at a time) cannot hold a request open. While challenge answers wait for their replies the
  // pool is busy with its chain, not silent: that time, and ours spent solving, stretches the
  // bound, up to challenge_chain_ms.
  int64_t until = steady_now_ns() + int64_t(timeout_ms) * 1000000;
  const int64_t chain_limit = until + int64_t(services_.timeouts.challenge_chain_ms) * 1000000;
  std::string reply;
  for (;;) {
    const auto stored = pending_responses.find(id);
    if (stored != pending_responses.end()) {
      reply = std::move(stored->second);
      pending_responses.erase(stored);
      break;
    }
    check_challenge_answers();
    // Heard between lines too, as a pool that keeps sending never lets a wait block (on a
    // share's path the stop begins the drain, whose deadline then holds).
    if (stopping()) throw StratumStopped("pool client stopped");
    const bool chain_open = !challenge_answers.empty();
    const int64_t read_start = steady_now_ns();
    // While draining, the drain's deadline (a share's runs from its send) holds whatever the
    // pool sends meanwhile: no chain and no solving stretches it.
    std::string line = read_line(timeout_ms, bounded_deadline(chain_open ? chain_limit : until));
    if (chain_open) until = std::min(chain_limit, until + (steady_now_ns() - read_start));
    const std::optional<int32_t> rid = reply_id(line);
    if (!rid) {
      const int64_t started = steady_now_ns();
      dispatch_notification(line);
      until = std::min(chain_limit, until + (steady_now_ns() - started));
      continue;
    }
    if (*rid == id) {
      reply = std::move(line);
      break;
    }
    if (take_challenge_reply(*rid, line)) continue;
    // Only the reply of a request still awaited further out is kept; anything else would
    // let a pool fill memory with replies nobody reads.
    if (std::find(awaited_ids.begin(), awaited_ids.end(), *rid) != awaited_ids.end()) {
      pending_responses[*rid] = std::move(line);
    } else {
      log(LogLevel::kDebug, "reply_dropped id=" + std::to_string(*rid) + " reason=not_awaited");
    }
  }
  if (reply_has_error(reply))
    throw StratumResponseError("Stratum error response: " + escape_control_bytes(reply));
  phase = outer_phase;
  return reply;
}

bool StratumClient::take_challenge_reply(int32_t id, const std::string& line) {
  const auto it = std::find_if(challenge_answers.begin(), challenge_answers.end(),
                               [id](const std::pair<int32_t, int64_t>& a) { return a.first == id; });
  if (it == challenge_answers.end()) return false;
  challenge_answers.erase(it);
  if (reply_has_error(line)) {
    // The pool refused the answer: it decides what follows (a new challenge, or closing the
    // connection); the request in progress goes on.
    log(LogLevel::kWarn, "challenge_failed id=" + std::to_string(id) + " error=\"" +
                             escape_log_text("Stratum error response: " + line) + "\"");
  }
  return true;
}

void StratumClient::check_challenge_answers() const {
  if (challenge_answers.empty()) return;
  const int64_t waited_ms = (steady_now_ns() - challenge_answers.front().second) / 1000000;
  if (waited_ms > services_.timeouts.rpc_read_ms)
    throw_timeout("challenge answer id=" + std::to_string(challenge_answers.front().first) + " unanswered for " +
                      std::to_string(waited_ms) + " ms",
                  services_.timeouts.rpc_read_ms, 0);
}

void StratumClient::route_line(const std::string& line) {
  if (const std::optional<int32_t> rid = reply_id(line)) {
    take_challenge_reply(*rid, line);
    return;
  }
  dispatch_notification(line);
}

void StratumClient::dispatch_notification(const std::string& line) {
  const char* method = nullptr;
  void (StratumClient::*handler)(const std::string&) = nullptr;
  if (line.find("\"method\":\"vorex.set_mining_params\"") != std::string::npos) {
    method = "vorex.set_mining_params";
    handler = &StratumClient::handle_set_mining_params;
  } else if (line.find("\"method\":\"mining.notify\"") != std::string::npos) {
    method = "mining.notify";
    handler = &StratumClient::handle_mining_notify;
  } else if (line.find("\"method\":\"mining.set_difficulty\"") != std::string::npos) {
    method = "mining.set_difficulty";
    handler = &StratumClient::handle_set_difficulty;
  } else if (line.find("\"method\":\"vorex.challenge\"") != std::string::npos) {
    method = "vorex.challenge";
    handler = &StratumClient::handle_challenge;
  } else {
    return;
  }
  try {
    (this->*handler)(line);
  } catch (const StratumConnectionError&) {
    throw;
  } catch (const StratumStopped&) {
    throw;
  } catch (const std::exception& e) {
    // One bad line costs that line only; the connection and the current job stay.
    constexpr size_t kShownBytes = 256;
    log(LogLevel::kWarn, std::string("notification_dropped method=") + method + " error=\"" +
                             escape_log_text(e.what()) + "\" line=\"" +
                             escape_log_text(line.substr(0, kShownBytes)) + "\"" +
                             (line.size() > kShownBytes ? " line_bytes=" + std::to_string(line.size()) : ""));
    return;
  }
  if (has_challenge) answer_challenges();
}

void StratumClient::answer_challenges() {
  // An answer is sent and not waited for: its reply is taken by whatever wait reads it. So a
  // challenge read inside a wait is answered inside it, however the pool orders its replies,
  // at one stack depth however long the chain.
  while (has_challenge) answer_one_challenge();
}

void StratumClient::answer_one_challenge() {
  const std::string seed_text = challenge_seed;
  const uint32_t difficulty = challenge_difficulty;
  has_challenge = false;
  challenge_seed.clear();
  challenge_difficulty = 0;
  try {
    const std::vector<uint8_t> bytes = hex_decode(seed_text);
    if (bytes.size() != 32) throw std::runtime_error("malformed vorex.challenge seed");
    if (!services_.solve_challenge) throw std::runtime_error("no BLAKE3 challenge solver available");
    std::array<uint8_t, 32> seed;
    std::copy(bytes.begin(), bytes.end(), seed.begin());
    const int64_t start = now_ns();
    uint64_t nonce = 0;
    try {
      nonce = services_.solve_challenge(seed, difficulty, [this] { return stopping() || drain_deadline_passed(); });
    } catch (...) {
      // The solver gave up because the wait it runs in was stopped, or reached the drain's
      // deadline: the pool is not answered and the wait fails as one the pool let pass.
      if (stopping()) throw StratumStopped("pool client stopped");
      if (drain_deadline_passed()) {
        challenge_cut_ = true;
        throw_timeout("challenge of " + std::to_string(difficulty) + " bits not solved by the drain's deadline",
                      services_.timeouts.submit_read_ms, 0);
      }
      throw;
    }
    const double seconds = double(now_ns() - start) / 1e9;
    const std::string hex = nonce_hex(nonce);
    log(LogLevel::kInfo, "challenge_solved difficulty=" + std::to_string(difficulty) +
                             " nonce=" + hex + " seconds=" + format_fixed(3, seconds));
    // A pool that holds back the replies of more answers than this has lost the connection.
    // It is not silent (it keeps sending challenges): like any lost connection, it is rebuilt.
    if (challenge_answers.size() >= kMaxUnansweredChallenges)
      throw_connection("pool holds the replies of " + std::to_string(challenge_answers.size()) +
                           " challenge answers",
                       services_.timeouts.rpc_read_ms, 0);
    const std::string outer_phase = phase;
    phase = "challenge_response";
    const uint32_t id = next_id++;
    send_line("{\"id\":" + std::to_string(int32_t(id)) +
              ",\"method\":\"vorex.challenge_response\",\"params\":{\"seed\":\"" + json_escape(seed_text) +
              "\",\"nonce\":\"" + hex + "\"}}\n");
    challenge_answers.emplace_back(int32_t(id), steady_now_ns());
    phase = outer_phase;
  } catch (const StratumConnectionError&) {
    throw;
  } catch (const StratumStopped&) {
    throw;
  } catch (const std::exception& e) {
    // The pool refused the answer, or it could not be computed: the pool decides what follows
    // (a new challenge, or closing the connection); the request in progress goes on.
    log(LogLevel::kWarn, "challenge_failed difficulty=" + std::to_string(difficulty) + " error=\"" +
                             escape_log_text(e.what()) + "\"");
  }
}

void StratumClient::drain_waiting_lines(int64_t until_ns) {
  // A stop is heard between lines, never by throwing: only a line cut in the middle is lost.
  while (steady_now_ns() < until_ns && !stopping() && line_waiting(0))
    route_line(read_line(services_.timeouts.handshake_read_ms));
  check_challenge_answers();
}

void StratumClient::publish_job() {
  std::lock_guard<std::mutex> lock(slot_mutex_);
  slot_has_job_ = has_job;
  if (has_job) slot_job_ = job;
}

bool StratumClient::poll_job(MiningJob& out) {
  {
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      JobPath job_path(job_path_);
      try {
        phase = "poll";
        drain_waiting_lines(deadline_after(kLookMs));
        phase = "idle";
      } catch (const StratumStopped&) {
        // Mining stopped inside a line (part of it read) or a challenge: the connection is left
        // in a state no one can resume; the shares still to go out rebuild it.
        abandon_connection();
        throw;
      } catch (const StratumConnectionError& e) {
        log(LogLevel::kWarn, "connection_lost phase=poll error=\"" + escape_log_text(e.what()) +
                                 "\" action=reconnect");
        try {
          connect_loop();
        } catch (const StratumStopped&) {
          // Mining stopped while the pool was away: the poll finds no new job, and the
          // connection is left for the shares to rebuild.
          if (stop_requested()) throw;
        }
      }
    }
  }
  // The slot holds what the holder of the socket last read, whoever that was.
  std::lock_guard<std::mutex> lock(slot_mutex_);
  if (slot_has_job_) out = slot_job_;
  return slot_has_job_;
}

MiningJob StratumClient::wait_job() {
  std::lock_guard<std::mutex> lock(mutex);
  JobPath job_path(job_path_);
  try {
    return wait_job_locked();
  } catch (const StratumStopped&) {
    // As in poll_job: a wait cut by a stop leaves no connection worth resuming.
    abandon_connection();
    throw;
  }
}

MiningJob StratumClient::wait_job_locked() {
  for (;;) {
    try {
      phase = "poll";
      drain_waiting_lines(deadline_after(kLookMs));
      phase = "idle";
      if (has_job) return job;
      const int64_t deadline = now_ns() + int64_t(services_.timeouts.wait_job_ms) * 1000000;
      phase = "wait_job";
      for (;;) {
        if (now_ns() >= deadline) throw std::runtime_error("timed out waiting for Stratum job");
        route_line(read_line(services_.timeouts.wait_job_ms));
        if (has_job) return job;
      }
    } catch (const StratumConnectionError& e) {
      log(LogLevel::kWarn,
          "connection_lost phase=poll error=\"" + escape_log_text(e.what()) + "\" action=reconnect");
      connect_loop();
    }
  }
}

std::string StratumClient::submit_share(const std::string& share, const MiningJob& share_job) {
  std::lock_guard<std::mutex> lock(mutex);
  // A drain that ended (the pool unreachable or silent) sends nothing more.
  if (!drain_end_.empty()) return made_up_submit_reply(-1, false, drain_end_);
  // While draining, the share's deadline bounds every wait of the share, from here to its
  // reply (a reconnect on the way has the drain's mark instead).
  struct Deadline {
    int64_t& at;
    ~Deadline() { at = 0; }
  } deadline{share_deadline_ns_};
  share_deadline_ns_ = deadline_after(services_.timeouts.submit_read_ms);
  challenge_cut_ = false;
  // Draining, a pool that let the share's deadline pass ends the drain: no reconnect, no more
  // shares. A challenge given up at that deadline is named.
  const auto end_silent = [this] {
    abandon_connection();
    end_drain(challenge_cut_ ? "challenge_unsolved" : "pool_silent", "");
  };
  phase = "submit." + share_job.job_id;
  // A connection given up earlier (mining stopped while it was being rebuilt) is rebuilt
  // first: nothing has been sent on it.
  if (fd < 0) {
    if (!reconnect_for_share()) return made_up_submit_reply(-1, false, drain_end_);
    phase = "submit." + share_job.job_id;
  }
  // What the pool sent meanwhile comes first: a clean job among it makes this share obsolete.
  try {
    drain_waiting_lines(deadline_after(kLookMs));
  } catch (const StratumConnectionError& e) {
    const bool silent = draining() && e.timed_out();
    log(LogLevel::kWarn, "connection_lost phase=submit job=" + escape_log_text(share_job.job_id) +
                             " error=\"" + escape_log_text(e.what()) + "\" action=" +
                             (silent ? "end_drain" : "reconnect_before_send"));
    if (silent) {
      end_silent();
      return made_up_submit_reply(-1, false, drain_end_);
    }
    if (!reconnect_for_share()) return made_up_submit_reply(-1, false, drain_end_);
    phase = "submit." + share_job.job_id;
  }
  // The newest job this client has read decides, not the one the mining thread works on: a
  // share of a job the pool has replaced with a clean job is stale and is not sent.
  if (share_job.generation != 0 && share_job.generation < clean_generation) {
    log(LogLevel::kDebug, "share_obsolete job=" + escape_log_text(share_job.job_id) +
                              " generation=" + std::to_string(share_job.generation) +
                              " clean_generation=" + std::to_string(clean_generation) + " action=not_sent");
    return made_up_submit_reply(-1, false, "obsolete_job");
  }
  const uint32_t id = next_id++;
  const std::string request = "{\"id\":" + std::to_string(int32_t(id)) +
                              ",\"method\":\"mining.submit\",\"params\":[\"" + json_escape(login) + "\",\"" +
                              json_escape(share_job.job_id) + "\",\"" + json_escape(share) + "\"]}\n";
  try {
    share_deadline_ns_ = deadline_after(services_.timeouts.submit_read_ms);
    send_line(request);
    return wait_response(int32_t(id), services_.timeouts.submit_read_ms);
  } catch (const StratumConnectionError& e) {
    const bool silent = draining() && e.timed_out();
    log(LogLevel::kWarn, "connection_lost phase=submit job=" + escape_log_text(share_job.job_id) +
                             " error=\"" + escape_log_text(e.what()) + "\" action=" +
                             (silent ? "drop_ambiguous_share_end_drain" : "reconnect_drop_ambiguous_share"));
    // Whether the pool received the share cannot be known; it is not sent again.
    if (silent) {
      end_silent();
      return made_up_submit_reply(int32_t(id), false, drain_end_);
    }
    if (!reconnect_for_share()) return made_up_submit_reply(int32_t(id), false, drain_end_);
    return made_up_submit_reply(int32_t(id), false);
  } catch (const StratumResponseError& e) {
    log(LogLevel::kWarn, "submit_error job=" + escape_log_text(share_job.job_id) + " error=\"" +
                             escape_log_text(e.what()) + "\" action=drop_share_keep_conn");
    return made_up_submit_reply(int32_t(id), true);
  }
}

}  // namespace kovra
