/*
 * Owns one cudaMalloc allocation from constructor to destructor; the deleted copies keep two
 * objects from freeing the same pointer.
 */
#pragma once
// A typed device allocation of the stand-in for tests: zero-filled, with upload and download.

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace kovra::testing {

template <class T>
struct DeviceArray {
  T* ptr = nullptr;
  size_t count = 0;
  explicit DeviceArray(size_t n) : count(n) {
    // An empty array still allocates one byte, while count stays 0 and download returns an empty
    // vector.
    const size_t bytes = n == 0 ? 1 : n * sizeof(T);
    EXPECT_EQ(cudaMalloc(&ptr, bytes), cudaSuccess);
    EXPECT_EQ(cudaMemset(ptr, 0, bytes), cudaSuccess);
  }
  ~DeviceArray() { cudaFree(ptr); }
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;
  // v may hold at most count elements; a shorter one leaves the tail unchanged.
  void upload(const std::vector<T>& v) {
    ASSERT_EQ(cudaMemcpy(ptr, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  }
  std::vector<T> download() const {
    std::vector<T> v(count);
    EXPECT_EQ(cudaMemcpy(v.data(), ptr, count * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return v;
  }
};

}  // namespace kovra::testing
