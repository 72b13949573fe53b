#pragma once

// A local gateway for tests: listens on a unix socket (in a private temporary folder) or on a
// loopback TCP port, accepts one connection and answers each request line with what the
// test's handler returns. The handler sees every request in order.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kovra::testing {

class FakeGateway {
 public:
  // Returns the bytes to send back (a reply line with its newline, or anything else); an
  // empty optional closes the connection.
  using Handler = std::function<std::string(const std::string& request, bool& close_after)>;

  static std::string temp_dir() {
    char tmpl[] = "/tmp/kovra-gw-XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (d == nullptr) throw std::runtime_error("mkdtemp failed");
    return d;
  }

  // Unix socket at path (bound before the constructor returns).
  FakeGateway(const std::string& path, Handler handler) : handler_(std::move(handler)), path_(path) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ::unlink(path.c_str());
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 4) != 0)
      throw std::runtime_error("fake gateway bind failed");
    start();
  }

  // Loopback TCP on an ephemeral port.
  explicit FakeGateway(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 4) != 0)
      throw std::runtime_error("fake gateway bind failed");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    start();
  }

  ~FakeGateway() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  int port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> l(m_);
    return requests_;
  }

 private:
  void start() {
    thread_ = std::thread([this] { serve(); });
  }

  void serve() {
    int fd = -1;
    while (!stop_ && fd < 0) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) fd = ::accept(listen_fd_, nullptr, nullptr);
    }
    if (fd < 0) return;
    std::string buf;
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char tmp[65536];
      const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      buf.append(tmp, static_cast<size_t>(n));
      size_t nl;
      bool closing = false;
      while ((nl = buf.find('\n')) != std::string::npos) {
        const std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        {
          std::lock_guard<std::mutex> l(m_);
          requests_.push_back(line);
        }
        bool close_after = false;
        const std::string reply = handler_(line, close_after);
        size_t sent = 0;
        while (sent < reply.size()) {
          const ssize_t k = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
          if (k <= 0) break;
          sent += static_cast<size_t>(k);
        }
        if (close_after) {
          closing = true;
          break;
        }
      }
      if (closing) break;
    }
    ::close(fd);
  }

  Handler handler_;
  std::string path_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> requests_;
};

}  // namespace kovra::testing
