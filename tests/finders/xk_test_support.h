#pragma once
// Fixtures of the xk finder's tests: fake devices, scoped environment, a fresh finder state
// (the finder's state is per thread, so each case runs its body on a thread of its own); the
// CPU references are xk_reference.h's.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <standin/standin.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "finders/xk/xk_stages.h"
#include "finders/xk_reference.h"

namespace kovra::xk_test {

inline standin::DeviceDesc device(int major, int minor, const char* name, double gib = 24, int l2 = 0) {
  standin::DeviceDesc d;
  d.name = name;
  d.major = major;
  d.minor = minor;
  d.memory_bytes = uint64_t(gib * double(1ull << 30));
  d.l2_cache_bytes = l2;
  return d;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// Every launch of the seed stage's twin: its nonce base, lane count and seed buffer (which
// tells the slots apart).
struct SeedLaunch {
  uint64_t nonce_base;
  uint64_t lanes;
  const void* a_seeds;
};
std::vector<SeedLaunch>& seed_launch_log();

// Registers the CPU twins of the image's stages again (after a test replaced one).
void restore_xk_stage_twins();

// Runs `body` on a new thread (a fresh finder state), with device 0 current.
inline void on_fresh_thread(const std::function<void()>& body) {
  std::thread t([&] {
    cudaSetDevice(0);
    body();
  });
  t.join();
}

// A device copy of a host vector (the stand-in's memory lives until the process ends).
template <class T>
T* to_device(const std::vector<T>& host) {
  T* p = nullptr;
  cudaMalloc(&p, host.size() * sizeof(T));
  cudaMemcpy(p, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice);
  return p;
}

}  // namespace kovra::xk_test
