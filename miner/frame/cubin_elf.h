#pragma once
// What a GPU machine-code image (an ELF cubin) says about itself, read without a GPU: the
// target, and for each entry function its presence, declared parameter bytes, maximum
// threads per block and shared memory. The loaders read it to refuse an image built for
// another GPU; the build reads it to check the built-in images.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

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

// A fat binary: the container of a unit's images that nvcc embeds in a host object (section
// .nv_fatbin) and the runtime registers.
constexpr uint32_t kFatbinMagic = 0xBA55ED50u;
constexpr uint16_t kFatbinElf = 2;                 // image kind: machine code (1: PTX)
constexpr uint64_t kFatbinCompressed = 0x2000;     // image flag: the payload is compressed

struct FatbinImage {
  bool elf = false;                 // machine code (an ELF cubin); else PTX or another kind
  int sm = 0;                       // target named in the image's header
  bool compressed = false;
  const uint8_t* header = nullptr;  // the image's header, inside the buffer given
  const uint8_t* data = nullptr;    // its payload
  uint64_t size = 0;
};

// The images of the fat binary at `data`; empty when it is none. Never reads outside the buffer.
std::vector<FatbinImage> read_fatbin(const uint8_t* data, size_t size);

// A copy of the .nv_fatbin section of a host object (a 64-bit ELF); empty when it has none.
std::vector<uint8_t> host_object_fatbin(const uint8_t* data, size_t size);

// Whether machine code for `info` runs on a device of that capability.
bool runs_on(const ImageInfo& info, int major, int minor);

}  // namespace kovra::cubin
