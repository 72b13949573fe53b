// The Hopper GEMM's own body on the emulated cluster (hopper_gemm_runs.h). Host code compiled
// by nvcc; the seeded-fault tests compile it again with KOVRA_HOPPER_SEEDED_FAULT set.

#include <set>
#include <tuple>

#include "backends/hopper_gemm_runs.h"
#include "emulator/cluster_emulation.h"
#include "emulator/sm90_emulation.h"
#include "vorex-gemm/csrc/gemm/hopper_gemm_ws.cuh"

namespace kovra {
namespace hopper_twin {

emu::Report run_emulated(const GemmRun& run, const BlockVisitor& visit) {
  namespace hg = vorex::hopper_gemm;
  using P = emu::EmulatedSm90Primitives;
  using T = vorex::KernelTraits;
  using S = vorex::SingleTileScheduler;
  const emu::Dim3 grid{run.grid.x, run.grid.y, run.grid.z};
  emu::Report all;
  const dim3 shape = run.cluster;
  std::set<std::tuple<unsigned, unsigned, unsigned>> started;
  visit([&](const dim3& blk) {
    const emu::Dim3 first{blk.x / shape.x * shape.x, blk.y / shape.y * shape.y, blk.z / shape.z * shape.z};
    if (!started.insert({first.x, first.y, first.z}).second) return;
    emu::Cluster cluster(emu::Dim3{shape.x, shape.y, shape.z}, first, grid, hg::kThreads, hg::kSharedBytes, 0);
    const emu::Report& r = cluster.run([&] {
      if (run.debug) {
        vorex::hopper_gemm_body<T, S, true, P>(run.mainloop, run.scheduler, run.dump);
      } else {
        vorex::hopper_gemm_body<T, S, false, P>(run.mainloop, run.scheduler, JackpotDumpArgs{});
      }
    });
    for (const auto& [f, n] : r.counts) all.counts[f] += n;
    for (const auto& m : r.messages) {
      if (all.messages.size() < 20) all.messages.push_back(m);
    }
  });
  return all;
}

int emulated_seeded_fault() { return vorex::hopper_gemm::kSeededFault; }

}  // namespace hopper_twin
}  // namespace kovra
