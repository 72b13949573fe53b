// Byte layer of the pool client: TCP connect, TLS set-up, readiness waits, one byte, one line,
// one whole request line.
//
// The socket is non-blocking once connected. Every read and write first waits for readiness
// with poll() and a deadline, and TLS calls that want the other direction wait for it, so no
// call can block past its time-out. This matters for TLS 1.3: the server's session tickets
// make the socket readable after the handshake without any application data, and a blocking
// one-byte SSL_read would then sit until the pool speaks, which a pool waiting for our first
// request never does. A line is read in pieces that are peeked first and taken only up to
// its newline, never past it, so an unread line always stays in the socket or in the TLS
// buffer where the readiness test sees it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>

#include "frame/bounded_file.h"
#include "frame/util.h"
#include "pool/stratum_client.h"

namespace kovra {

namespace {

std::string errno_text(int err) {
  return std::to_string(err) + " (" + std::strerror(err) + ")";
}

// Why a handshake failed. A failure in the socket itself (SSL_ERROR_SYSCALL: a reset, or the
// peer closing mid-handshake) leaves OpenSSL's queue empty; errno, or its absence, says
// what it was.
std::string handshake_failure_text(int ssl_error, int saved_errno) {
  if (ssl_error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    if (saved_errno != 0) return "connection error during the handshake errno=" + errno_text(saved_errno);
    return "connection closed by peer during the handshake";
  }
  return openssl_error_string();
}

// The text of a failed TLS read or write. A failure in the socket itself (SSL_ERROR_SYSCALL,
// a reset by the peer for example) leaves OpenSSL's queue empty; errno then says what it was.
std::string tls_failure_text(const char* what, int ssl_error, int saved_errno) {
  std::string text = std::string(what) + " ssl_error=" + std::to_string(ssl_error);
  if (ssl_error == SSL_ERROR_SYSCALL && saved_errno != 0) text += " errno=" + errno_text(saved_errno);
  return text + " openssl=\"" + openssl_error_string() + "\"";
}

bool is_ip_literal(const std::string& host) {
  in_addr v4;
  in6_addr v6;
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

}  // namespace

int64_t deadline_after(int32_t timeout_ms) {
  return steady_now_ns() + int64_t(timeout_ms < 0 ? 0 : timeout_ms) * 1000000;
}

bool wait_ready(int fd, short events, const WaitBounds& bounds, const char* what) {
  for (bool look = true;; look = false) {
    int timeout_ms = 0;
    if (!look) {
      // Only a wait that would block hears the stop or the deadline.
      const int64_t left_ns = bounds.deadline_ns() - steady_now_ns();
      if (left_ns <= 0) return false;
      if (bounds.stopping && bounds.stopping()) throw StratumStopped("pool client stopped");
      timeout_ms = int(std::min<int64_t>((left_ns + 999999) / 1000000, kStopCheckMs));
    }
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return true;  // ready, or an error/hang-up that the next read or write reports
    if (r < 0 && errno != EINTR)
      throw StratumConnectionError(std::string(what) + " failed errno=" + errno_text(errno));
  }
}

void set_socket_nonblocking(int fd, bool on) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

int tcp_connect(const std::string& host, int32_t port, const std::string& label, int32_t timeout_ms) {
  WaitBounds bounds;
  bounds.own_ns = deadline_after(timeout_ms);
  return tcp_connect(host, port, label, bounds);
}

int tcp_connect(const std::string& host, int32_t port, const std::string& label, const WaitBounds& bounds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
      if (found) freeaddrinfo(found);
      ::close(fd);
      throw std::runtime_error("unable to resolve host: " + host);
    }
    addr.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
  }

  // Connect without blocking so the time-out is ours, not the system's (minutes).
  set_socket_nonblocking(fd, true);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r != 0 && errno != EINPROGRESS) {
    ::close(fd);
    throw std::runtime_error("connect() failed for " + label);
  }
  if (r != 0) {
    bool ready = false;
    try {
      ready = wait_ready(fd, POLLOUT, bounds, "select(write)");
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (!ready) {
      ::close(fd);
      throw std::runtime_error("connect() timed out for " + label);
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      throw std::runtime_error("connect() failed for " + label);
    }
  }
  set_socket_nonblocking(fd, false);
  return fd;
}

void init_openssl() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(0, nullptr);
  });
}

std::string openssl_error_string() {
  std::string out;
  while (const unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "no OpenSSL error available" : out;
}

namespace {

// Adds every certificate and revocation list of the PEM text to `store` (what
// SSL_CTX_load_verify_locations does with a file); returns how many, 0 with `why` set when
// there is none or the text is not PEM.
int add_pem_trust(X509_STORE* store, const std::vector<uint8_t>& pem, std::string& why) {
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  if (bio == nullptr) {
    why = openssl_error_string();
    return 0;
  }
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos == nullptr) {
    why = "no certificate in PEM text: " + openssl_error_string();
    return 0;
  }
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) ++added;
    if (info->crl != nullptr && X509_STORE_add_crl(store, info->crl) == 1) ++added;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  ERR_clear_error();  // the reader's end-of-text note is no error of the connection
  if (added == 0) why = "no certificate in PEM text";
  return added;
}

}  // namespace

std::string StratumClient::trust_file_error(const std::string& why) const {
  return "TLS CA file load failed path=\"" + escape_log_text(config.tls_ca_file) + "\": " + why;
}

void StratumClient::read_trust_file() {
  if (trust_file_read) return;
  std::string why;
  if (!read_bounded_regular_file(config.tls_ca_file, kMaxTlsTrustFileBytes, trust_file_pem, why))
    throw std::runtime_error(trust_file_error(why));
  X509_STORE* probe = X509_STORE_new();
  if (probe == nullptr) throw std::runtime_error("TLS trust store creation failed: " + openssl_error_string());
  const int added = add_pem_trust(probe, trust_file_pem, why);
  X509_STORE_free(probe);
  if (added == 0) throw std::runtime_error(trust_file_error(why));
  trust_file_read = true;
}

void StratumClient::start_tls() {
  init_openssl();
  const PoolEndpoint& ep = endpoints[failover_index];
  const bool insecure = config.tls_insecure;

  ERR_clear_error();
  tls_context = SSL_CTX_new(TLS_client_method());
  if (!tls_context) throw std::runtime_error("TLS context creation failed: " + openssl_error_string());
  SSL_CTX_set_min_proto_version(tls_context, TLS1_2_VERSION);
  if (insecure) {
    SSL_CTX_set_verify(tls_context, SSL_VERIFY_NONE, nullptr);
    log(LogLevel::kWarn, "tls_insecure=true certificate_verification=disabled");
  } else {
    SSL_CTX_set_verify(tls_context, SSL_VERIFY_PEER, nullptr);
    if (!config.tls_ca_file.empty()) {
      read_trust_file();
      std::string why;
      if (add_pem_trust(SSL_CTX_get_cert_store(tls_context), trust_file_pem, why) == 0)
        throw std::runtime_error(trust_file_error(why));
    } else {
      ERR_clear_error();
      if (SSL_CTX_set_default_verify_paths(tls_context) != 1)
        throw std::runtime_error("TLS default verify paths unavailable: " + openssl_error_string());
    }
  }

  ERR_clear_error();
  tls_connection = SSL_new(tls_context);
  if (!tls_connection) throw std::runtime_error("TLS session creation failed: " + openssl_error_string());
  ERR_clear_error();
  if (SSL_set_fd(tls_connection, fd) != 1)
    throw std::runtime_error("TLS socket binding failed: " + openssl_error_string());

  // Server name indication carries host names only; an address literal is still verified
  // against the certificate's IP entries.
  const bool ip_literal = is_ip_literal(ep.host);
  if (!ip_literal) {
    ERR_clear_error();
    if (SSL_set_tlsext_host_name(tls_connection, ep.host.c_str()) != 1)
      throw std::runtime_error("TLS SNI setup failed: " + openssl_error_string());
  }
  if (!insecure) {
    ERR_clear_error();
    const int ok = ip_literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls_connection), ep.host.c_str())
                              : SSL_set1_host(tls_connection, ep.host.c_str());
    if (ok != 1)
      throw std::runtime_error("TLS hostname verification setup failed: " + openssl_error_string());
  }

  const int64_t deadline = deadline_after(services_.timeouts.tls_handshake_ms);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_connect(tls_connection);
    const int saved_errno = errno;
    if (r == 1) break;
    const int err = SSL_get_error(tls_connection, r);
    bool ready;
    if (err == SSL_ERROR_WANT_READ) {
      ready = poll_ready(POLLIN, deadline, "select(read)");
    } else if (err == SSL_ERROR_WANT_WRITE) {
      ready = poll_ready(POLLOUT, deadline, "select(write)");
    } else {
      tls_failed = true;
      std::string message = "TLS handshake failed: " + handshake_failure_text(err, saved_errno);
      const long verify = SSL_get_verify_result(tls_connection);
      if (!insecure && verify != X509_V_OK)
        message += std::string("; certificate: ") + X509_verify_cert_error_string(verify);
      throw std::runtime_error(message);
    }
    if (!ready)
      throw std::runtime_error("TLS handshake timed out after " +
                               std::to_string(services_.timeouts.tls_handshake_ms) + " ms");
  }
  const long verify = SSL_get_verify_result(tls_connection);
  if (!insecure && verify != X509_V_OK)
    throw std::runtime_error(std::string("TLS certificate verification failed: ") +
                             X509_verify_cert_error_string(verify));
}

bool StratumClient::poll_ready(short events, int64_t deadline_ns, const char* what) {
  return wait_ready(fd, events, bounds(deadline_ns), what);
}

bool StratumClient::wait_readable(int32_t timeout_ms) {
  if (tls_connection && SSL_pending(tls_connection) > 0) return true;
  return poll_ready(POLLIN, deadline_after(timeout_ms), "select(read)");
}

bool StratumClient::wait_writable(int32_t timeout_ms) {
  return poll_ready(POLLOUT, deadline_after(timeout_ms), "select(write)");
}

// TLS: waits until application data can be read. Records without data (session tickets, key
// updates) are consumed on the way and do not count.
bool StratumClient::tls_wait_app_data(int64_t deadline_ns) {
  for (;;) {
    if (SSL_pending(tls_connection) > 0) return true;
    if (!poll_ready(POLLIN, deadline_ns, "select(read)")) return false;
    uint8_t byte;
    ERR_clear_error();
    errno = 0;
    const int r = SSL_peek(tls_connection, &byte, 1);
    if (r > 0) return true;
    const int saved_errno = errno;
    const int err = SSL_get_error(tls_connection, r);
    const int32_t timeout_ms = int32_t(std::max<int64_t>(0, (deadline_ns - steady_now_ns()) / 1000000));
    if (err == SSL_ERROR_WANT_READ) continue;
    if (err == SSL_ERROR_WANT_WRITE) {
      if (!poll_ready(POLLOUT, deadline_ns, "select(write)"))
        throw_connection("TLS read timed out waiting writable", timeout_ms, 0);
      continue;
    }
    if (err == SSL_ERROR_ZERO_RETURN) throw_connection("TLS connection closed by peer", timeout_ms, 0);
    tls_failed = true;
    throw_connection(tls_failure_text("TLS read failed", err, saved_errno), timeout_ms, 0);
  }
}

bool StratumClient::line_waiting(int32_t timeout_ms) {
  const int64_t deadline = deadline_after(timeout_ms);
  if (tls_connection) return tls_wait_app_data(deadline);
  return poll_ready(POLLIN, deadline, "select(read)");
}

size_t StratumClient::read_some(uint8_t* buf, size_t max, int32_t timeout_ms,
                                uint64_t partial_line_bytes, int64_t until_ns) {
  // One deadline per call: records that carry no data do not extend it. The bytes are peeked
  // first and only those up to the first newline are taken, so the next line stays unread.
  // until_ns, when set, caps it: a pool that trickles bytes cannot stretch a request.
  int64_t deadline = deadline_after(timeout_ms);
  const char* timeout_text = "stratum recv timeout";
  if (until_ns != 0 && until_ns < deadline) {
    deadline = until_ns;
    timeout_text = "stratum request deadline passed";
  }
  for (;;) {
    // Bytes that are always ready (a pool that keeps sending) never make a wait time out, so
    // the request's limit and the drain's are checked here too.
    const int64_t cap = bounded_deadline(until_ns);
    if (cap != 0 && steady_now_ns() >= cap)
      throw_timeout(cap == until_ns ? "stratum request deadline passed" : "drain deadline passed", timeout_ms,
                    partial_line_bytes);
    if (tls_connection) {
      if (SSL_pending(tls_connection) == 0 && !poll_ready(POLLIN, deadline, "select(read)"))
        throw_timeout(timeout_text, timeout_ms, partial_line_bytes);
      ERR_clear_error();
      errno = 0;
      const int r = SSL_peek(tls_connection, buf, int(std::min<size_t>(max, INT_MAX)));
      if (r > 0) {
        const void* nl = std::memchr(buf, '\n', size_t(r));
        const int take = nl ? int(static_cast<const uint8_t*>(nl) - buf) + 1 : r;
        ERR_clear_error();
        const int got = SSL_read(tls_connection, buf, take);
        if (got > 0) return size_t(got);
        continue;  // cannot happen for peeked bytes; the next round reports what is wrong
      }
      const int saved_errno = errno;
      const int err = SSL_get_error(tls_connection, r);
      if (err == SSL_ERROR_WANT_READ) continue;
      if (err == SSL_ERROR_WANT_WRITE) {
        if (!poll_ready(POLLOUT, deadline, "select(write)"))
          throw_connection("TLS read timed out waiting writable", timeout_ms, partial_line_bytes);
        continue;
      }
      if (err == SSL_ERROR_ZERO_RETURN)
        throw_connection("TLS connection closed by peer", timeout_ms, partial_line_bytes);
      tls_failed = true;
      throw_connection(tls_failure_text("TLS read failed", err, saved_errno), timeout_ms,
                       partial_line_bytes);
    }
    if (!poll_ready(POLLIN, deadline, "select(read)"))
      throw_timeout(timeout_text, timeout_ms, partial_line_bytes);
    const ssize_t r = ::recv(fd, buf, max, MSG_PEEK);
    if (r > 0) {
      const void* nl = std::memchr(buf, '\n', size_t(r));
      const size_t take = nl ? size_t(static_cast<const uint8_t*>(nl) - buf) + 1 : size_t(r);
      const ssize_t got = ::recv(fd, buf, take, 0);
      if (got > 0) return size_t(got);
      continue;
    }
    if (r == 0) throw_connection("stratum connection closed by peer", timeout_ms, partial_line_bytes);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    throw_connection("stratum recv() failed errno=" + errno_text(errno), timeout_ms, partial_line_bytes);
  }
}

int StratumClient::read_byte(uint8_t& out, int32_t timeout_ms, uint64_t partial_line_bytes) {
  return int(read_some(&out, 1, timeout_ms, partial_line_bytes));
}

std::string StratumClient::read_line(int32_t timeout_ms, int64_t until_ns) {
  std::string line;
  uint8_t buf[4096];
  for (;;) {
    // At most one byte beyond the longest accepted line is ever taken.
    const size_t max = std::min(sizeof buf, kMaxStratumLineBytes + 1 - line.size());
    const size_t got = read_some(buf, max, timeout_ms, line.size(), until_ns);
    if (buf[got - 1] == '\n') {
      line.append(reinterpret_cast<const char*>(buf), got - 1);
      if (line.size() <= kMaxStratumLineBytes) return line;
    } else {
      line.append(reinterpret_cast<const char*>(buf), got);
    }
    if (line.size() > kMaxStratumLineBytes)
      throw_connection("stratum line exceeds " + std::to_string(kMaxStratumLineBytes) + " bytes",
                       timeout_ms, line.size());
  }
}

void StratumClient::send_line(const std::string& line) {
  const int32_t t = services_.timeouts.write_ms;
  const size_t total = line.size();
  size_t sent = 0;
  auto counts = [&] { return " sent=" + std::to_string(sent) + " total=" + std::to_string(total); };
  while (sent < total) {
    if (tls_connection) {
      const int chunk = int(std::min<size_t>(total - sent, size_t(INT_MAX)));
      ERR_clear_error();
      errno = 0;
      const int r = SSL_write(tls_connection, line.data() + sent, chunk);
      if (r > 0) {
        sent += size_t(r);
        continue;
      }
      const int saved_errno = errno;
      const int err = SSL_get_error(tls_connection, r);
      if (err == SSL_ERROR_WANT_READ) {
        if (!poll_ready(POLLIN, deadline_after(t), "select(read)"))
          throw_connection("TLS write timed out waiting readable", t, 0);
        continue;
      }
      if (err == SSL_ERROR_WANT_WRITE) {
        if (!wait_writable(t)) throw_connection("TLS write timed out waiting writable", t, 0);
        continue;
      }
      tls_failed = true;
      throw_connection(tls_failure_text("TLS write failed", err, saved_errno) + counts(), t, 0);
    }
    const ssize_t r = ::send(fd, line.data() + sent, total - sent, MSG_NOSIGNAL);
    if (r > 0) {
      sent += size_t(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_writable(t)) throw_connection("stratum send() timed out waiting writable" + counts(), t, 0);
      continue;
    }
    const int err = r < 0 ? errno : 0;
    throw_connection("stratum send() failed errno=" + errno_text(err) + counts(), t, 0);
  }
}

void StratumClient::disconnect() {
  if (tls_connection) {
    // A close notification only on a healthy session: after a fatal error OpenSSL forbids it.
    if (!tls_failed && SSL_is_init_finished(tls_connection)) {
      ERR_clear_error();
      SSL_shutdown(tls_connection);
    }
    SSL_free(tls_connection);
    tls_connection = nullptr;
  }
  if (tls_context) {
    SSL_CTX_free(tls_context);
    tls_context = nullptr;
  }
  ERR_clear_error();
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  tls_failed = false;
}

}  // namespace kovra
