#pragma once
// What a GPU machine-code image (an ELF cubin) says about itself, read without a GPU: the
// target, and for each entry function its presence, declared parameter bytes, maximum
// threads per block and shared memory. The loaders read it to refuse an image built for
// another GPU; the build reads it to check the built-in images.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace kovra::cubin {

constexpr uint16_t kMachineCuda = 190;  // EM_CUDA
// Shared memory the driver reserves in every block on 9.0 and later; a cubin's per-function
// shared section counts it.
constexpr uint32_t kReservedSharedBytes = 1024;

struct EntryInfo {
  bool present = false;          // a global function symbol of that name
  uint32_t param_bytes = 0;      // declared parameter block size (0: not declared)
  uint32_t max_threads = 0;      // declared maximum threads per block (0: not declared)
  uint64_t shared_section = 0;   // size of its .nv.shared section (static + reserved)
};

struct ImageInfo {
  bool elf = false;              // a 64-bit little-endian ELF
  uint16_t machine = 0;
  int sm = 0;                    // 10 * major + minor of the machine code
  bool arch_specific = false;    // an "a" image: runs on exactly that capability
  std::string error;             // why the image could not be read (elf false)
  EntryInfo entry;               // the entry named in the call
  std::map<std::string, EntryInfo> entries;  // every global function, by mangled name
};

// Reads `size` bytes of an image; `entry` is the mangled name of the entry to describe in
// `entry` (may be empty). Never reads outside the buffer.
ImageInfo read_image(const uint8_t* data, size_t size, const std::string& entry);

// Whether machine code for `info` runs on a device of that capability.
bool runs_on(const ImageInfo& info, int major, int minor);

}  // namespace kovra::cubin
