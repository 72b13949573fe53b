/*
 * Builds the same PlainProof twice from synthetic matrices, a fixed key and a fixed opening, first
 * on the CPU and then on the GPU, and compares the two byte strings. The device is made current
 * before the workspace is created, and both builds take their profile from that workspace. The
 * report line goes out before a mismatch is thrown, so a failing run still shows sizes, digests
 * and the first differing offset.
 */
#include "app/gpu_proof_bench.h"

#include <blake3.h>
#include <cuda_runtime_api.h>

#include <algorithm>
#include <memory>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/backend_table.h"
#include "frame/cuda_devices.h"
#include "frame/cuda_util.h"
#include "frame/log.h"
#include "frame/util.h"
#include "orchestration/status.h"
#include "orchestration/workspace.h"
#include "pow/gpu/gpu_plain_proof.h"
#include "pow/plain_proof.h"

namespace kovra {
namespace {

// Unkeyed BLAKE3 over the whole proof, used for the report line only; the verdict comes from
// comparing the bytes.
Digest32 plain_blake3(const std::vector<uint8_t>& bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  Digest32 out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}


}  // namespace

int run_gpu_proof_bench(const Config& config) {
  // The benchmark opens rows 0 and 32 and columns 0 to 63; a smaller profile has no such rows
  // or columns, and reading them would run past the matrices.
  if (config.m < 33 || config.n < 64) {
    throw std::runtime_error("--gpu-proof-bench opens rows 0 and 32 and columns 0 to 63: it needs m >= 33 and "
                             "n >= 64, got m=" + std::to_string(config.m) + " n=" + std::to_string(config.n));
  }
  Config cfg = config;
  // An empty device list becomes GPU 0 in the local copy, so front() below has an element to
  // return.
  if (cfg.devices.empty()) cfg.devices.push_back(0);
  configure_primary_contexts(cfg);
  const int device = cfg.devices.front();
  check_cuda(cudaSetDevice(device), "cudaSetDevice");
  cudaDeviceProp props{};
  check_cuda(cudaGetDeviceProperties(&props, device), "cudaGetDeviceProperties");
  // One GPU is checked: say which, by ordinal and name, and that the others were not.
  log_line(LogLevel::kInfo, log_component::benchmark,
           "gpu_proof_bench device=" + std::to_string(device) + " devices=" + device_list_text(cfg.devices) +
               (cfg.devices.size() > 1 ? " checked=first_listed_only" : "") + " name=" + quoted_log_text(props.name),
           "system");
  const MiningBackend* backend = select_mining_backend(cfg, props);
  // Throws for the datacenter Blackwell descriptors and for compute capability 10.x devices,
  // before a workspace is created for them.
  require_built_backend(*backend, props);
  std::cout << "mining_backend=" << backend->name << "\n";

  auto ws = std::make_unique<MiningWorkspace>(configured_profile(cfg), *backend, false);
  RowColIndices indices;
  indices.rows = {0, 32};
  for (uint64_t c = 0; c < 64; ++c) indices.cols.push_back(c);
  Digest32 key{};
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 37 + 11);
  std::vector<uint8_t> a(ws->a_bytes), b(ws->b_bytes);
  // The subtraction is unsigned and may wrap, but the narrowing cast keeps the low byte: i = 0
  // gives -63, stored as 193, and i = 126 gives 63.
  for (uint64_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(static_cast<int8_t>(i % 127 - 63));
  for (uint64_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<uint8_t>(static_cast<int8_t>((3 * i) % 127 - 63));

  const int64_t t0 = steady_now_ns();
  const std::vector<uint8_t> cpu = build_plain_proof_cpu(a, b, indices, key, ws->profile);
  const int64_t t1 = steady_now_ns();

  // This interval takes in the three uploads, the tree work and the plan made on the host, so
  // gpu_seconds is more than bare kernel time.
  const int64_t t2 = steady_now_ns();
  check_cuda(cudaMemcpy(ws->a.as<void>(), a.data(), a.size(), cudaMemcpyHostToDevice), "copy bench A to GPU");
  check_cuda(cudaMemcpy(ws->b.as<void>(), b.data(), b.size(), cudaMemcpyHostToDevice), "copy bench B to GPU");
  check_cuda(cudaMemcpy(ws->job_key.as<void>(), key.data(), 32, cudaMemcpyHostToDevice), "copy bench key to GPU");
  // Must follow the uploads, because it takes the matrices and the key from the device buffers
  // they fill.
  enqueue_proof_trees(*ws, ws->a, ws->b, ws->job_key, nullptr);
  const PlainProofPlan plan = build_plain_proof_plan(indices, ws->profile, ws->a_layout, ws->b_layout);
  const GpuProofResult gpu = run_gpu_plain_proof(gpu_proof_buffers(*ws, ws->a, ws->b), plan, nullptr);
  const int64_t t3 = steady_now_ns();

  const bool match = cpu == gpu.bytes;
  std::size_t first_mismatch = 0;
  if (!match) {
    const std::size_t shorter = std::min(cpu.size(), gpu.bytes.size());
    // If one proof is a prefix of the other, the loop finds no difference and the shorter length
    // stands: sizes 100 and 120 report 100. A match reports 0, so a 0 means a difference in the
    // first byte only when bytes_match is false.
    first_mismatch = shorter;
    for (std::size_t i = 0; i < shorter; ++i) {
      if (cpu[i] != gpu.bytes[i]) {
        first_mismatch = i;
        break;
      }
    }
  }
  std::cout << "gpu_proof_bench raw_bytes=" << gpu.bytes.size() << " cpu_raw_bytes=" << cpu.size()
            << " bytes_match=" << (match ? "true" : "false") << " first_mismatch=" << first_mismatch
            << " cpu_proof_hash=" << hex32(plain_blake3(cpu)) << " gpu_proof_hash=" << hex32(plain_blake3(gpu.bytes))
            << " cpu_seconds=" << static_cast<double>(t1 - t0) / 1e9
            << " gpu_seconds=" << static_cast<double>(t3 - t2) / 1e9
            << " compact_d2h_seconds=" << gpu.seconds << "\n";
  std::cout.flush();
  ws.reset();
  if (!match) throw std::runtime_error("GPU proof bytes differ from CPU proof bytes");
  return 0;
}

}  // namespace kovra
