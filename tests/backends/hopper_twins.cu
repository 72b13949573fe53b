// CPU twins of the Hopper unit's kernels. Host code only, compiled by nvcc like the launcher:
// the GEMM's mainloop record holds CuTe TMA copies whose layout is the compiler's view of
// CUtensorMap, so the twin must see the record exactly as the launcher built it.
//
// The GEMM's twin runs small launches through the kernel's own body on the emulated cluster
// (hopper_emulated.cu), loading through the tensor maps the launcher encoded; a fault it finds
// ends the process with its report. Larger launches run the CPU reference of what the kernel
// computes (hopper_reference.cu), which also finds A and B through the descriptors. Either
// way the done test is made once per cluster, as the kernel makes it.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "backends/hopper_coords.h"
#include "backends/hopper_gemm_runs.h"
#include "backends/hopper_twins.h"
#include "pow/hopper_tile_layout.h"
#include "common/emulated_launch.h"
#include "emulator/thread_emulation.h"
#include "standin/standin.h"

namespace kovra {
namespace hopper_twin {

std::vector<GemmLaunch>& launches() {
  static std::vector<GemmLaunch> list;
  return list;
}

std::vector<emu::Report>& emulated_reports() {
  static std::vector<emu::Report> list;
  return list;
}

namespace {

namespace hl = hopper_layout;
namespace hg = vorex::hopper_gemm;

// Launches of at most this many tiles times K blocks, in at most this many clusters, run
// emulated: a cluster is 8 x 384 threads, and a K block of a tile 8 warpgroup MMAs. One tile
// at the default k 4096 and rank 128 (32 folds, the transcript's word index wrapping twice)
// is within the bound.
constexpr int64_t kEmulatedTileBlocks = 32;
constexpr int64_t kEmulatedClusters = 2;

bool emulate(const GemmRun& r) {
  const int64_t tiles = int64_t(r.mainloop.M / hg::kTileM) * (r.mainloop.N / hg::kTileN);
  const int64_t clusters = int64_t(r.grid.x) * r.grid.y / hg::kClusterN;
  return tiles * (r.mainloop.K / hg::kTileK) <= kEmulatedTileBlocks && clusters <= kEmulatedClusters;
}

// The bytes of a parameter block as the launch passed it (a copy need not keep padding).
template <class T>
std::vector<uint8_t> bytes_of(const void* arg) {
  const auto* p = static_cast<const uint8_t*>(arg);
  return std::vector<uint8_t>(p, p + sizeof(T));
}

// The mining instance (three parameter blocks) or the debug instance (a fourth: the dump).
standin::DeferredWork gemm_twin(const standin::LaunchCtx& ctx, void** args, bool debug) {
  auto run = std::make_shared<GemmRun>();
  run->mainloop = *static_cast<const vorex::CollectiveMainloop::Params*>(args[0]);
  run->scheduler = *static_cast<const vorex::SingleTileScheduler::Params*>(args[2]);
  run->debug = debug;
  if (debug) run->dump = *static_cast<const JackpotDumpArgs*>(args[3]);
  run->grid = ctx.grid;
  for (const cudaLaunchAttribute& a : ctx.attributes) {
    if (a.id == cudaLaunchAttributeClusterDimension) {
      run->cluster = dim3(a.val.clusterDim.x, a.val.clusterDim.y, a.val.clusterDim.z);
    }
  }
  GemmLaunch rec;
  rec.mainloop = bytes_of<vorex::CollectiveMainloop::Params>(args[0]);
  rec.epilogue = bytes_of<vorex::CollectiveEpilogue::Params>(args[1]);
  rec.scheduler = bytes_of<vorex::SingleTileScheduler::Params>(args[2]);
  rec.maps_decoded = standin::decode_tensor_map(run->mainloop.tma_a.get_tma_descriptor(), &rec.a) &&
                     standin::decode_tensor_map(run->mainloop.tma_b.get_tma_descriptor(), &rec.b);
  rec.grid = ctx.grid;
  rec.block = ctx.block;
  rec.shared_mem = ctx.shared_mem;
  rec.attributes = ctx.attributes;
  rec.emulated = rec.maps_decoded && emulate(*run);
  run->a = rec.a;
  run->b = rec.b;
  launches().push_back(rec);
  if (!rec.maps_decoded) return [](const standin::LaunchCtx&) {};  // no load through a descriptor it cannot read
  const bool emulated = rec.emulated;
  return [run, emulated](const standin::LaunchCtx& ctx) {
    const BlockVisitor visit = [&ctx](const std::function<void(const dim3&)>& fn) { standin::for_each_block(ctx, fn); };
    if (!emulated) {
      run_reference(*run, visit);
      return;
    }
    const emu::Report report = run_emulated(*run, visit);
    emulated_reports().push_back(report);
    if (!report.clean()) {
      std::fprintf(stderr, "emulated Hopper GEMM: %s", report.text().c_str());
      std::abort();
    }
  };
}

// The coordinate dump's own body on the block emulator (its partition of the GEMM's tiled
// MMA runs on the host); the backend test checks it against the one definition of the
// transcripts.
void coords_twin(const standin::LaunchCtx& ctx, unsigned short* rows, unsigned short* cols, int* meta) {
  emulated_launch::run_launch(ctx, "vorex_hopper::dump_headless_coords_kernel", {},
                              [&] { hopper_coords::dump_headless_coords<emu::EmulatedThreads>(rows, cols, meta); });
}

const bool kRegistered = [] {
  standin::register_raw_twin("vorex::hopper_gemm_ws",
                             [](const standin::LaunchCtx& ctx, void** args) { return gemm_twin(ctx, args, false); });
  standin::register_raw_twin("vorex::hopper_gemm_ws_debug",
                             [](const standin::LaunchCtx& ctx, void** args) { return gemm_twin(ctx, args, true); });
  standin::register_twin("vorex_hopper::dump_headless_coords_kernel", &coords_twin);
  return true;
}();

}  // namespace
}  // namespace hopper_twin
}  // namespace kovra
