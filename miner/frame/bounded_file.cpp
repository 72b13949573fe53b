/*
 * Opens a descriptor, judges type and size through it, sizes the buffer once and fills it in a
 * loop, with each refusal going through one helper that leaves the buffer empty.
 */
#include "frame/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kovra {

namespace {

bool refuse(std::vector<uint8_t>& bytes, std::string& error, std::string why) {
  bytes.clear();
  error = std::move(why);
  return false;
}

// Closes the descriptor on every way out.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool read_bounded_regular_file(const std::string& path, uint64_t max_bytes, std::vector<uint8_t>& bytes,
                               std::string& error) {
  bytes.clear();
  error.clear();
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const FileDescriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) return refuse(bytes, error, "cannot open: " + std::string(std::strerror(errno)));
  struct stat st;
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse(bytes, error, "not a regular file");
  // The below-1 test comes first, so a negative size never reaches the unsigned cast, where -1
  // would become a huge number.
  if (st.st_size < 1 || uint64_t(st.st_size) > max_bytes) {
    return refuse(bytes, error,
                  "size " + std::to_string(st.st_size) + " outside 1.." + std::to_string(max_bytes) + " bytes");
  }
  const size_t size = size_t(st.st_size);
  bytes.resize(size);
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(file.fd, bytes.data() + got, size - got);
    // A signal can interrupt a read before any byte arrives; the loop then asks again for the same
    // range.
    if (n < 0 && errno == EINTR) continue;
    // Zero here means the file shrank after its size was taken; got stays below size and the check
    // after the loop refuses it.
    if (n <= 0) break;
    got += size_t(n);
  }
  if (got != size) {
    return refuse(bytes, error, "short read (" + std::to_string(got) + " of " + std::to_string(size) + " bytes)");
  }
  return true;
}

}  // namespace kovra
