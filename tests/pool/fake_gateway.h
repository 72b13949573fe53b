#pragma once

// A local gateway for tests: listens on a unix socket (in a private temporary folder) or on a
// loopback TCP port, accepts one connection and answers each request line with what the
// test's handler returns. The handler sees every request in order. As a JSON-RPC server does,
// it answers with the request's id: the first "id":<number> of each reply line is rewritten to
// the id of the request it answers, unless echo_ids is cleared.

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
  std::atomic<bool> echo_ids{true};

  // `reply` with its first "id":<digits> (the number) replaced by the request's id.
  static std::string with_request_id(std::string reply, const std::string& request) {
    const auto number_after = [](const std::string& text, size_t& start) -> size_t {
      const size_t key = text.find("\"id\":");
      if (key == std::string::npos) return 0;
      start = key + 5;
      size_t end = start;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      return end - start;
    };
    size_t req_start = 0, rep_start = 0;
    const size_t req_len = number_after(request, req_start);
    const size_t rep_len = number_after(reply, rep_start);
    if (req_len == 0 || rep_len == 0) return reply;
    return reply.replace(rep_start, rep_len, request.substr(req_start, req_len));
  }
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
        std::string reply = handler_(line, close_after);
        if (echo_ids) reply = with_request_id(std::move(reply), line);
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
