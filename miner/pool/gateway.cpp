/*
 * Talks to a mining gateway over TCP or a unix socket, with one JSON request and one JSON reply
 * per line. open() yields a connected, non-blocking socket; get_mining_info() turns a reply into a
 * MiningJob, and submit_plain_proof_request() sends a proof together with that job's header and
 * target. Both raise id_, send through send_line() and wait in read_reply_to(), which matches
 * replies by that id. Since id_ and the buffer pending_ are shared without a lock, requests on one
 * connection must not overlap.
 */
#include "pool/gateway.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

#include "frame/log.h"
#include "pool/json_fields.h"
#include "pool/stratum_client.h"
#include "pool/submit_reply.h"
#include "pool/target.h"

namespace kovra {
namespace {

int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Owns a descriptor while open() can still throw, and closes it on each early exit. release()
// leaves -1 behind, so the destructor then does nothing and the connection becomes the sole owner.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Asks the kernel, not the peer, for the user id of the process at the other end; a failed query
// throws, so no connection goes on with an unknown uid.
uint32_t socket_peer_uid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    throw std::runtime_error(std::string("unix gateway peer credentials unavailable: ") +
                             std::strerror(errno));
  }
  return static_cast<uint32_t>(cred.uid);
}

}  // namespace

// The gateway socket lives in a world-writable folder, so anyone may have bound it: trust only
// a peer that runs as this user or as root before taking jobs from it or sending it proofs.
void check_gateway_peer(uint32_t peer_uid, uint32_t own_uid) {
  if (peer_uid != own_uid && peer_uid != 0) {
    throw std::runtime_error("unix gateway peer is not trusted: uid=" + std::to_string(peer_uid));
  }
}

// Collects six bits per character and emits a byte whenever eight are there. For "TWE=", T and W
// give 12 bits, which emit 77 ('M') and leave 4; E makes 10, which emit 97 ('a') and leave 2.
// Decoding ends at the first '=', and leftover bits are discarded. Whitespace is skipped; other
// foreign characters throw.
std::vector<uint8_t> gateway_base64_decode(const std::string& text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '=') break;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') continue;
    const int v = b64_value(c);
    if (v < 0) throw std::runtime_error("invalid base64 data");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The mask is needed because acc still holds bits of bytes already emitted above the new
      // one.
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// Multiplies the number so far by ten and adds the next digit, over eight 32-bit words with the
// lowest first. For "4294967296" the last step computes 429496729 * 10 + 6 = 2^32, so w[0] becomes
// 0 and the carry puts 1 into w[1].
Uint256 parse_decimal_target(const std::string& digits) {
  Uint256 t;
  for (const char ch : digits) {
    if (ch < '0' || ch > '9') throw std::runtime_error("invalid decimal target");
    uint64_t carry = static_cast<uint64_t>(ch - '0');
    for (int i = 0; i < 8; ++i) {
      // Cannot overflow 64 bits: the carry stays at 9 or less, since 10 * (2^32 - 1) + 9 is just
      // below 10 * 2^32.
      const uint64_t v = static_cast<uint64_t>(t.w[i]) * 10u + carry;
      t.w[i] = static_cast<uint32_t>(v);
      carry = v >> 32;
    }
    // A carry out of the top word means the value needs more than 256 bits; it is refused, not
    // wrapped.
    if (carry != 0) throw std::runtime_error("target exceeds uint256");
  }
  return t;
}

std::unique_ptr<GatewayConnection> GatewayConnection::open(const GatewaySettings& s) {
  std::unique_ptr<GatewayConnection> conn(new GatewayConnection());
  WaitBounds bounds;
  bounds.stopping = s.stopping;
  if (s.transport == "tcp") {
    bounds.own_ns = deadline_after(kTcpConnectTimeoutMs);
    FdGuard fd(tcp_connect(s.host, s.port, "tcp gateway", bounds));
    // send_line() and read_reply() rely on this: they expect EAGAIN from a socket that is not
    // ready and then wait in wait_ready(), where time-outs and stops are heard.
    set_socket_nonblocking(fd.get(), true);
    conn->fd_ = fd.release();
    conn->stopping_ = s.stopping;
    log_line(LogLevel::kInfo, "gateway",
             "connected transport=tcp host=" + escape_log_text(s.host) + " port=" + std::to_string(s.port));
    return conn;
  }
  FdGuard fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw std::runtime_error("socket() failed");
  sockaddr_un addr {};
  // One byte is kept for the terminating zero, which the zero-initialised addr already supplies.
  if (s.socket_path.size() > sizeof(addr.sun_path) - 1) throw std::runtime_error("socket path too long");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, s.socket_path.data(), s.socket_path.size());
  // Without blocking, so that a stop is heard while a gateway that does not accept keeps the
  // connection waiting (a full accept queue), for as long as it does.
  set_socket_nonblocking(fd.get(), true);
  // `--pool ""` chose the gateway: say where it was looked for, why it failed, and how to mine
  // for a pool instead.
  const auto connect_failed = [&s](int error) {
    return std::runtime_error("connect() failed for unix gateway " + s.socket_path + ": " + std::strerror(error) +
                              " (an empty --pool mines for a local gateway; --pool HOST mines for a pool)");
  };
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN) {
      if (s.stopping && s.stopping()) throw StratumStopped("gateway connect stopped");
      std::this_thread::sleep_for(std::chrono::milliseconds(kConnectRetryMs));
      continue;
    }
    if (error == EINPROGRESS) {
      // Removes the own deadline for this wait, leaving the stop callback in bounds to end it
      // early.
      bounds.own_ns = INT64_MAX;
      int err = 0;
      socklen_t len = sizeof err;
      if (!wait_ready(fd.get(), POLLOUT, bounds, "select(write)")) throw connect_failed(ETIMEDOUT);
      // Writability only says that the pending connect has finished; SO_ERROR tells whether it
      // succeeded.
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) throw connect_failed(errno);
      if (err != 0) throw connect_failed(err);
      break;
    }
    throw connect_failed(error);
  }
  // Checked before the descriptor moves into conn, so a refused peer is disconnected by FdGuard
  // with nothing sent. When s.peer_uid is set, it supplies the uid in place of the socket query.
  check_gateway_peer(s.peer_uid ? s.peer_uid(fd.get()) : socket_peer_uid(fd.get()),
                     static_cast<uint32_t>(::getuid()));
  conn->fd_ = fd.release();
  conn->stopping_ = s.stopping;
  log_line(LogLevel::kInfo, "gateway", "connected transport=uds path=" + quoted_log_text(s.socket_path));
  return conn;
}

GatewayConnection::~GatewayConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// The deadline counts from this call. read_reply() calls it once, so its time-out covers a whole
// line however many pieces arrive, while send_line() calls it anew for each blocked wait. Without
// stoppable the stop callback stays unset and only the deadline ends the wait.
WaitBounds GatewayConnection::wait_bounds(bool stoppable) const {
  WaitBounds bounds;
  bounds.own_ns = deadline_after(reply_timeout_ms);
  if (stoppable) bounds.stopping = stopping_;
  return bounds;
}

void GatewayConnection::send_line(const std::string& line, bool stoppable) {
  std::size_t sent = 0;
  while (sent < line.size()) {
    // May take only part of the line, hence the loop over sent. MSG_NOSIGNAL turns a broken
    // connection into an error return instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR)) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd_, POLLOUT, wait_bounds(stoppable), "gateway send")) throw std::runtime_error("send() failed");
      continue;
    }
    if (n <= 0) throw std::runtime_error("send() failed");
    sent += static_cast<std::size_t>(n);
  }
}

// Returns one line without its newline. Bytes after the newline stay in pending_ for the next
// call, so two replies arriving in one recv() are both delivered, in order.
std::string GatewayConnection::read_reply(bool stoppable) {
  const WaitBounds bounds = wait_bounds(stoppable);
  for (;;) {
    const std::size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      if (nl > max_reply_bytes) break;
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    // Bounds the memory a peer can fill without sending a newline; both length checks leave the
    // loop for the throw at the end.
    if (pending_.size() > max_reply_bytes) break;
    bool ready = false;
    try {
      ready = wait_ready(fd_, POLLIN, bounds, "gateway poll");
    } catch (const StratumStopped&) {
      throw StratumStopped("gateway request stopped");
    } catch (const StratumConnectionError&) {
      throw std::runtime_error("gateway closed connection");
    }
    if (!ready) throw std::runtime_error("gateway reply timed out");
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // Zero means the peer closed its side; an incomplete line left in pending_ is not returned.
    if (n <= 0) throw std::runtime_error("gateway closed connection");
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  throw std::runtime_error("gateway reply exceeds " + std::to_string(max_reply_bytes) + " bytes");
}

// Compares ids as text and returns the first reply that matches. Each skipped reply starts a new
// time-out in read_reply(), so the limit on skipped replies is what ends the wait when a gateway
// keeps sending others.
std::string GatewayConnection::read_reply_to(int32_t id, bool stoppable) {
  const std::string want = std::to_string(id);
  for (int skipped = 0;; ++skipped) {
    std::string reply = read_reply(stoppable);
    const std::optional<std::string> got = json_member_value(reply, "id");
    if (got && *got == want) return reply;
    // A late reply to an earlier request, or one to nothing we sent: never the verdict on
    // this request.
    constexpr size_t kShownId = 32;
    log_line(LogLevel::kWarn, "gateway",
             "reply_skipped expected_id=" + want + " id=" +
                 (got ? escape_log_text(log_excerpt(*got, kShownId)) : std::string("none")));
    if (skipped + 1 >= kMaxSkippedReplies) {
      throw std::runtime_error("gateway sent " + std::to_string(kMaxSkippedReplies) +
                               " replies that answer no request in progress (awaiting id " + want + ")");
    }
  }
}

MiningJob GatewayConnection::get_mining_info(int32_t m, int32_t n, int32_t k, int32_t rank) {
  ++id_;
  send_line("{\"jsonrpc\":\"2.0\",\"method\":\"getMiningInfo\",\"id\":" + std::to_string(id_) +
                ",\"params\":{}}\n",
            true);
  const std::string reply = read_reply_to(id_, true);
  // The gateway's error text is cut: it reaches the log inside this message.
  if (reply_has_error(reply)) throw std::runtime_error("gateway returned error: " + log_excerpt(reply));
  MiningJob job;
  job.header_b64 = json_string_field(reply, "incomplete_header_bytes");
  // Kept as text beside the parsed form, because submit_plain_proof_request() sends header and
  // target back exactly as they were received.
  job.target_text = json_integer_field(reply, "target");
  job.header = gateway_base64_decode(job.header_b64);
  job.profile.m = m;
  job.profile.n = n;
  job.profile.k = k;
  job.profile.rank = rank;
  job.target = share_target(parse_decimal_target(job.target_text), job.profile.rows,
                            job.profile.cols, k);
  return job;
}

std::string GatewayConnection::submit_plain_proof_request(const std::string& proof_b64,
                                                          const MiningJob& job) {
  ++id_;
  // proof_b64 goes into the JSON unescaped, so it must hold no quotes, backslashes or control
  // characters; base64 text meets this. The target is written as a bare number. Sending ignores a
  // stop, so that a stop does not cut the proof off mid-line. The reply is returned raw for the
  // caller to judge.
  send_line("{\"jsonrpc\":\"2.0\",\"method\":\"submitPlainProof\",\"id\":" + std::to_string(id_) +
            ",\"params\":{\"plain_proof\":\"" + proof_b64 +
            "\",\"mining_job\":{\"incomplete_header_bytes\":\"" + job.header_b64 +
                "\",\"target\":" + job.target_text + "}}}\n",
            false);
  // A proof already sent gets its answer, stop or not (the reply's own time-out bounds it).
  return read_reply_to(id_, false);
}

}  // namespace kovra
