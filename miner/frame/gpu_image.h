#pragma once
// GPU images the program loads through the driver at run time: the ones built into the
// program (EmbeddedCubin), and a replacement named by a variable such as VOREX_XP_KERNEL,
// read here once for every loader the same careful way.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kovra {

// A built-in image in the program's data: u64 size, u64 0, then the ELF bytes, 16-byte
// aligned. A size of 0 means the build has no such image.
struct EmbeddedCubin {
  uint64_t size;
  uint64_t reserved;
  unsigned char bytes[1];
};

// Largest image file accepted: far beyond any kernel image, far below what would hurt.
constexpr uint64_t kMaxKernelImageFileBytes = uint64_t(64) << 20;

// An image file as read: `bytes` holds the file followed by one NUL byte (so a driver that
// takes the image as text never reads past it); `size` counts the file's bytes only.
struct KernelImageFile {
  std::vector<uint8_t> bytes;
  size_t size = 0;
  std::string error;  // why the file was refused; empty when it is usable
  const uint8_t* data() const { return bytes.data(); }
};

// Reads the image file `path` that `variable` names, for a device of capability
// major.minor. Refused (error set, false): a path that is not a regular file (a FIFO, a
// device or a folder is never opened for a blocking read), an empty or unreadable file, one
// larger than kMaxKernelImageFileBytes, or one that is not a CUDA ELF image whose machine
// code runs on that device. A usable file is logged once per process and path (INFO,
// component "gemm": the variable, path, size and BLAKE3 digest). Never throws.
bool read_kernel_image_file(const char* variable, const std::string& path, int major, int minor,
                            KernelImageFile& out);

}  // namespace kovra
