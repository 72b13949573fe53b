#pragma once
// Build-time check of a GPU image, without a GPU: each image's checker program states what
// the host asks of the image (from the host's own launch records) and this reads the cubin
// against it. Run as "<checker> <cubin> <arch>", e.g. "xp_image_check xp_sm89.cubin 89".

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kovra::cubin {

struct EntrySpec {
  std::string name;           // mangled entry symbol the host looks up
  uint32_t param_bytes = 0;   // the parameter block the host passes
  uint32_t threads = 0;       // block size of the launch (the entry's declared maximum)
  uint32_t dynamic_smem = 0;  // dynamic shared memory of the launch
};

struct ImageSpec {
  std::string arch;                // "89", "120", "120a": the target the image is for
  std::vector<EntrySpec> entries;  // every entry the host asks for
  uint32_t shared_limit = 0;       // static + dynamic shared bytes one block may use
};

// What is wrong with the image for `spec`; empty when nothing.
std::vector<std::string> check_image(const uint8_t* data, size_t size, const ImageSpec& spec);

// The checker's main: reads argv[1], checks it against the expectations whose arch is argv[2],
// prints the faults (exit 1) or a summary line (exit 0); 2 on a usage error.
int image_check_main(int argc, char** argv, const char* what, const std::vector<ImageSpec>& specs);

// What is wrong with the sm_<arch> image of a unit's fat binary (read from its host object),
// checked against the unit's other machine code built by the toolkit from the same source: the
// lowest other target. Expected: exactly one uncompressed image for sm_<arch>, holding every
// entry of that one with the same parameter block and declared threads, and static shared
// memory within 48 KiB (the most any target gives a block without opting in). `summary`
// receives a line on success.
std::vector<std::string> check_unit_image(const uint8_t* object, size_t size, int arch, std::string& summary);

// The main of unit_image_check: "unit_image_check <object> <arch>"; exit 0, 1 on a fault, 2 on
// a usage error.
int unit_image_check_main(int argc, char** argv);

}  // namespace kovra::cubin
