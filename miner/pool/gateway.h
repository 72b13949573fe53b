// The local gateway: JSON-RPC 2.0, one request line and one reply line at a time, over a unix
// stream socket or TCP. Each reply is matched to its request by id. The miner asks for a job before every attempt ("getMiningInfo") and
// sends every proof synchronously ("submitPlainProof"). Gateway jobs have no id and no
// generation, so nothing is ever obsolete.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pool/mining_job.h"

namespace kovra {

struct WaitBounds;

struct GatewaySettings {
  std::string transport = "uds";  // exactly "tcp" selects TCP, anything else the unix socket
  std::string socket_path = "/tmp/vorexgw.sock";
  std::string host = "127.0.0.1";
  int32_t port = 8337;
  // The user id of a unix peer; unset: the socket's peer credentials (tests stand in a peer
  // of another user without needing root).
  std::function<uint32_t(int fd)> peer_uid;
  // True once mining stops: the connect and a job's exchange (getMiningInfo) then end within
  // kStopCheckMs with StratumStopped. A proof on its way is still sent and answered, within
  // its own time-out. Unset: never.
  std::function<bool()> stopping;
};

// The unix gateway's trust rule: the peer runs as this process's user or as root. Throws
// "unix gateway peer is not trusted: uid=<peer>" otherwise.
void check_gateway_peer(uint32_t peer_uid, uint32_t own_uid);

// Base64 of the gateway's header text (RFC 4648 alphabet): white space skipped, decoding stops
// at the first "=", leftover bits dropped; throws "invalid base64 data".
std::vector<uint8_t> gateway_base64_decode(const std::string& text);
// Decimal digits as a Uint256; "invalid decimal target", "target exceeds uint256"; empty = 0.
Uint256 parse_decimal_target(const std::string& digits);

class GatewayConnection {
 public:
  // A legitimate reply is a few hundred bytes; a gateway that sends more or stalls is broken.
  static constexpr std::size_t kMaxReplyBytes = 1 << 20;
  static constexpr int kReplyTimeoutMs = 60000;
  // Replies that answer another request than the one awaited are skipped (each logged); a
  // gateway that sends more of them before the awaited one is broken.
  static constexpr int kMaxSkippedReplies = 16;
  // TCP connect time-out. A unix gateway whose accept queue is full is waited for until it
  // accepts (or a stop), tried again every kConnectRetryMs.
  static constexpr int kTcpConnectTimeoutMs = 10000;
  static constexpr int kConnectRetryMs = 10;

  // Connects without blocking (so every send and read is bounded by its time-out and hears a
  // stop); a unix peer must run as this user or as root. Throws on any failure.
  static std::unique_ptr<GatewayConnection> open(const GatewaySettings& settings);
  ~GatewayConnection();
  GatewayConnection(const GatewayConnection&) = delete;
  GatewayConnection& operator=(const GatewayConnection&) = delete;

  // One getMiningInfo exchange: the job for the profile (m, n, k, rank).
  MiningJob get_mining_info(int32_t m, int32_t n, int32_t k, int32_t rank);
  // One submitPlainProof exchange; returns the reply line for the classification.
  std::string submit_plain_proof_request(const std::string& proof_b64, const MiningJob& job);

  // Bounds of one reply read; the timeout also bounds each wait to send (tests shorten them).
  int reply_timeout_ms = kReplyTimeoutMs;
  std::size_t max_reply_bytes = kMaxReplyBytes;

 private:
  GatewayConnection() = default;
  // The bounds of one wait: the reply time-out, and with `stoppable` the stop.
  WaitBounds wait_bounds(bool stoppable) const;
  // With `stoppable`, the waits also end when `stopping_` says so.
  void send_line(const std::string& line, bool stoppable);
  std::string read_reply(bool stoppable);
  // The reply whose "id" is `id`; replies with another id (or none) are skipped.
  std::string read_reply_to(int32_t id, bool stoppable);

  int fd_ = -1;
  std::function<bool()> stopping_;
  int32_t id_ = 0;
  std::string pending_;  // bytes received after the last reply line
};

}  // namespace kovra
