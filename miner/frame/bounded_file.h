#pragma once
// Files named by the user that the program reads whole (GPU images, the TLS trust file): only
// a regular file of bounded size is read. A FIFO, a device or a folder is refused without a
// blocking open, and a file too large is refused before anything is read.

#include <cstdint>
#include <string>
#include <vector>

namespace kovra {

// Reads the whole of `path` into `bytes`: a regular file of 1..max_bytes bytes, opened without
// blocking and checked on the open descriptor. On refusal `bytes` is empty and `error` says
// why ("cannot open: ...", "not a regular file", "size N outside 1..MAX bytes", "short read
// (...)"). Never throws for the file's sake.
bool read_bounded_regular_file(const std::string& path, uint64_t max_bytes, std::vector<uint8_t>& bytes,
                               std::string& error);

}  // namespace kovra
