/*
 * Compares the entries recorded in a CUDA image with what a host launch needs and collects the
 * differences as text. check_image does the comparison against an ImageSpec. image_check_main
 * picks that spec from a given list, while check_unit_image derives it from another target's image
 * in the same fat binary. Both mains send faults to standard error and turn an empty list into
 * exit code 0.
 */
#include "frame/gpu_image_check.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "frame/cubin_elf.h"

namespace kovra::cubin {

std::vector<std::string> check_image(const uint8_t* data, size_t size, const ImageSpec& spec) {
  std::vector<std::string> faults;
  const ImageInfo info = read_image(data, size, std::string());
  // Without a readable ELF there is nothing to compare, so this is the sole early return; later
  // faults accumulate and one run reports them together.
  if (!info.elf) return {info.error};
  if (info.machine != kMachineCuda) {
    faults.push_back("ELF machine " + std::to_string(info.machine) + ", not the CUDA machine (190)");
  }
  const std::string target = std::to_string(info.sm) + (info.arch_specific ? "a" : "");
  // The suffix takes part in the comparison: an image marked arch-specific for 120 is "120a" and
  // does not satisfy a spec for "120".
  if (target != spec.arch) faults.push_back("machine code for sm_" + target + ", not sm_" + spec.arch);
  // The driver reserves 1 KiB of every block's shared memory on 9.0 and later; a cubin's
  // per-function shared section counts it.
  const uint64_t reserved = info.sm >= 90 ? kReservedSharedBytes : 0;
  for (const EntrySpec& want : spec.entries) {
    auto it = info.entries.find(want.name);
    if (it == info.entries.end()) {
      faults.push_back("no entry " + want.name);
      continue;
    }
    const EntryInfo& e = it->second;
    if (e.param_bytes != want.param_bytes) {
      faults.push_back(want.name + " declares " + std::to_string(e.param_bytes) +
                       " parameter bytes, the host passes " + std::to_string(want.param_bytes));
    }
    // A wanted thread count of 0 switches this check off; any other value must equal the declared
    // maximum, not merely fit below it.
    if (want.threads != 0 && e.max_threads != want.threads) {
      faults.push_back(want.name + " declares at most " + std::to_string(e.max_threads) +
                       " threads, the launch has " + std::to_string(want.threads));
    }
    // On sm_120 a section of 5120 bytes counts as 4096 after the 1024 reserved ones. A section no
    // larger than the reserve counts as 0 rather than wrapping around.
    const uint64_t own_static = e.shared_section > reserved ? e.shared_section - reserved : 0;
    if (own_static + want.dynamic_smem > spec.shared_limit) {
      faults.push_back(want.name + " needs " + std::to_string(own_static) + " static + " +
                       std::to_string(want.dynamic_smem) + " dynamic shared bytes, more than " +
                       std::to_string(spec.shared_limit));
    }
  }
  return faults;
}

std::vector<std::string> check_unit_image(const uint8_t* object, size_t size, int arch, std::string& summary) {
  const std::vector<uint8_t> fatbin = host_object_fatbin(object, size);
  const std::vector<FatbinImage> images = read_fatbin(fatbin.data(), fatbin.size());
  if (images.empty()) return {"no fat binary"};
  const std::string target = "sm_" + std::to_string(arch);
  const FatbinImage* mine = nullptr;
  const FatbinImage* other = nullptr;
  int count = 0;
  for (const FatbinImage& im : images) {
    if (!im.elf) continue;
    // Tested before the target is compared, so a compressed ELF image for any target ends the
    // check, not just one for `arch`.
    if (im.compressed) return {"compressed machine code for sm_" + std::to_string(im.sm) + " cannot be read"};
    if (im.sm == arch) {
      mine = &im;
      ++count;
    } else if (other == nullptr || im.sm < other->sm) {
      // Keeps the lowest target whatever the order: with arch 120 and images for 90, 120 and 89,
      // this ends at 89. Both pointers refer to elements of `images`, which must stay unchanged
      // while they are used.
      other = &im;
    }
  }
  // Rejects duplicates as well as absence, and guarantees that `mine` is not null below.
  if (count != 1) return {std::to_string(count) + " images for " + target + ", expected one"};
  if (other == nullptr) return {"no other machine code to compare the " + target + " image with"};
  const ImageInfo reference = read_image(other->data, other->size, std::string());
  if (!reference.elf) return {"the sm_" + std::to_string(other->sm) + " image: " + reference.error};
  // An empty reference would produce a spec without entries, and the comparison would then pass
  // without checking any.
  if (reference.entries.empty()) return {"the sm_" + std::to_string(other->sm) + " image has no entry"};
  ImageSpec spec;
  spec.arch = std::to_string(arch);
  spec.shared_limit = 48 * 1024;
  // Dynamic shared memory is 0 because no launch is known here, so the limit of 49152 bytes is
  // applied to static use alone. Extra entries in the checked image are not reported.
  for (const auto& [name, e] : reference.entries) spec.entries.push_back({name, e.param_bytes, e.max_threads, 0});
  std::vector<std::string> faults = check_image(mine->data, mine->size, spec);
  summary = target + " image with the " + std::to_string(spec.entries.size()) + " entries of the sm_" +
            std::to_string(other->sm) + " image, their parameter blocks, threads and shared memory";
  return faults;
}

int unit_image_check_main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <object> <arch>\n", argc > 0 ? argv[0] : "unit_image_check");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. A file that cannot be opened yields zero bytes.
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string summary;
  const std::vector<std::string> faults = check_unit_image(bytes.data(), bytes.size(), std::atoi(argv[2]), summary);
  for (const std::string& f : faults) std::fprintf(stderr, "unit image %s: %s\n", argv[1], f.c_str());
  if (!faults.empty()) return 1;
  std::printf("unit image %s: %s\n", argv[1], summary.c_str());
  return 0;
}

int image_check_main(int argc, char** argv, const char* what, const std::vector<ImageSpec>& specs) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <cubin> <arch>\n", argc > 0 ? argv[0] : "image_check");
    return 2;
  }
  const ImageSpec* spec = nullptr;
  for (const ImageSpec& s : specs) {
    // The whole string must match, so "120" does not select "120a". Without a break, the last of
    // several equal specs is used.
    if (s.arch == argv[2]) spec = &s;
  }
  if (spec == nullptr) {
    std::fprintf(stderr, "%s image %s: no image for sm_%s is expected\n", what, argv[1], argv[2]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<std::string> faults = check_image(bytes.data(), bytes.size(), *spec);
  for (const std::string& f : faults) std::fprintf(stderr, "%s image %s: %s\n", what, argv[1], f.c_str());
  if (!faults.empty()) return 1;
  std::printf("%s image sm_%s: %zu entries present with the host's parameter blocks, threads and shared memory\n",
              what, spec->arch.c_str(), spec->entries.size());
  return 0;
}

}  // namespace kovra::cubin
