/*
 * Reads a replacement GPU image from disk and accepts it only if its ELF header data fits the
 * device. Each rejection passes through refuse, which leaves no bytes behind, and an accepted file
 * is logged with its digest.
 */
#include "frame/gpu_image.h"

#include <mutex>
#include <set>

#include "blake3.h"
#include "frame/bounded_file.h"
#include "frame/cubin_elf.h"
#include "frame/log.h"
#include "frame/util.h"

namespace kovra {

namespace {

bool refuse(KernelImageFile& out, std::string why) {
  out.bytes.clear();
  out.size = 0;
  out.error = std::move(why);
  return false;
}

// Logs a usable file once per process and (variable, path).
void log_image_once(const char* variable, const std::string& path, const KernelImageFile& f) {
  static std::mutex mu;
  static std::set<std::string>* logged = new std::set<std::string>;  // lives until exit
  {
    std::lock_guard<std::mutex> lock(mu);
    // The NUL separator keeps pairs apart: ("A", "BC") and ("AB", "C") would otherwise share a
    // key. Returning here also skips hashing, and the lock is released before the digest is
    // computed.
    if (!logged->insert(std::string(variable) + '\0' + path).second) return;
  }
  uint8_t digest[32];
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, f.bytes.data(), f.size);
  blake3_hasher_finalize(&h, digest, sizeof digest);
  log_line(LogLevel::kInfo, "gemm",
           "kernel_image variable=" + std::string(variable) + " path=" + quoted_log_text(path) + " bytes=" + std::to_string(f.size) + " blake3=" + hex32(digest));
}

}  // namespace

bool read_kernel_image_file(const char* variable, const std::string& path, int major, int minor,
                            KernelImageFile& out) {
  out = KernelImageFile{};
  std::string why;
  if (!read_bounded_regular_file(path, kMaxKernelImageFileBytes, out.bytes, why)) return refuse(out, why);
  // Taken before the NUL is appended, so neither the parser nor the logged digest counts that
  // byte. The data pointer is read only after push_back, which may move the storage.
  const size_t size = out.bytes.size();
  out.bytes.push_back(0);  // the trailing NUL stays
  out.size = size;
  const cubin::ImageInfo info = cubin::read_image(out.bytes.data(), size, std::string());
  if (!info.elf) return refuse(out, info.error);
  if (!cubin::runs_on(info, major, minor)) {
    return refuse(out, "machine code for sm_" + std::to_string(info.sm) + (info.arch_specific ? "a" : "") +
                           (info.machine != cubin::kMachineCuda ? " (not a CUDA image)" : "") +
                           ", device is " + std::to_string(major) + "." + std::to_string(minor));
  }
  log_image_once(variable, path, out);
  return true;
}

}  // namespace kovra
