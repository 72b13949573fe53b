/*
 * Owns one block of CUDA memory for a test and copies bytes between it and the host, turning
 * failed allocations and copies into gtest failures.
 */
#pragma once
// A device allocation of the stand-in for tests: allocate, upload, download, free.

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "pow/pow_types.h"

namespace vorex::testing {

class DeviceBuffer {
 public:
  explicit DeviceBuffer(size_t bytes) : bytes_(bytes) {
    // An empty buffer still allocates one byte, while size() reports 0.
    EXPECT_EQ(cudaMalloc(&ptr_, bytes ? bytes : 1), cudaSuccess);
  }
  DeviceBuffer(const void* host, size_t bytes) : DeviceBuffer(bytes) { upload(host, bytes); }
  explicit DeviceBuffer(const std::vector<uint8_t>& host) : DeviceBuffer(host.data(), host.size()) {}
  explicit DeviceBuffer(const kovra::Digest32& d) : DeviceBuffer(d.data(), d.size()) {}
  ~DeviceBuffer() { cudaFree(ptr_); }
  // A copy would free the same ptr_ twice.
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;

  // The caller keeps offset + bytes within the allocation, as nothing here checks it.
  void upload(const void* host, size_t bytes, size_t offset = 0) {
    ASSERT_EQ(cudaMemcpy(static_cast<uint8_t*>(ptr_) + offset, host, bytes, cudaMemcpyHostToDevice), cudaSuccess);
  }
  std::vector<uint8_t> download(size_t bytes, size_t offset = 0) const {
    std::vector<uint8_t> out(bytes);
    // Waits for queued kernels, so the copy sees their finished writes.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(out.data(), static_cast<const uint8_t*>(ptr_) + offset, bytes, cudaMemcpyDeviceToHost),
              cudaSuccess);
    return out;
  }
  kovra::Digest32 digest(size_t slot = 0) const {
    // Slots are packed 32-byte digests: slot 2 reads bytes 64 to 95.
    const auto bytes = download(32, 32 * slot);
    kovra::Digest32 d;
    std::memcpy(d.data(), bytes.data(), 32);
    return d;
  }
  template <typename T = void>
  T* get() const { return static_cast<T*>(ptr_); }
  // Device address, for passing to kernels, not for host reads.
  kovra::Digest32* digests() const { return static_cast<kovra::Digest32*>(ptr_); }
  size_t size() const { return bytes_; }

 private:
  void* ptr_ = nullptr;
  size_t bytes_ = 0;
};

}  // namespace vorex::testing
