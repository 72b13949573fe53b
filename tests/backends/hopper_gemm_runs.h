#pragma once
// One launch of the Hopper GEMM as the stand-in saw it, and the two ways the tests run it: the
// CPU reference of what the kernel computes, and the kernel's own body on the block emulator,
// a whole 1 x 8 cluster at a time (hopper_emulated.cu). Host code compiled by nvcc: the
// parameter blocks hold CuTe TMA copies, whose layout is the compiler's view of CUtensorMap.

#include <standin/standin.h>

#include <functional>

#include "backends/backend_table.h"  // JackpotDumpArgs
#include "emulator/block_emulator.h"
#include "vorex-gemm/csrc/gemm/vorex_gemm_host.h"

namespace kovra {
namespace hopper_twin {

struct GemmRun {
  vorex::CollectiveMainloop::Params mainloop;
  vorex::SingleTileScheduler::Params scheduler;
  bool debug = false;  // the debug instance, which also fills `dump`
  JackpotDumpArgs dump{};
  dim3 grid;
  dim3 cluster{1, 1, 1};  // the launch's cluster shape (1 x 1 x 1 without the attribute)
  standin::TensorMapDesc a{}, b{};  // the operand descriptors, as the encoder stored them
};

// Visits blocks of the grid in some order (the stand-in's block order, or row-major).
using BlockVisitor = std::function<void(const std::function<void(const dim3&)>&)>;
BlockVisitor row_major(dim3 grid);

// The CPU reference: per block its tile's transcripts, hashed and reported as the kernel
// reports them; the done flag is read once per cluster, at its first block visited.
void run_reference(const GemmRun& run, const BlockVisitor& visit);

// The reference's report of transcript `transcript` of a tile alone, into the given signal
// areas: what the kernel writes when that transcript is the one it reports.
void reference_report(const GemmRun& run, int tile_row, int tile_col, int transcript, HostSignalHeader* header,
                      HostSignalSync* sync);

// The kernel's own body (hopper_gemm_ws.cuh) on emulated clusters of the launch's shape, one
// cluster at a time in the order their first blocks are visited, loading through the launch's
// tensor maps.
// Returns what the emulation found in all of them.
emu::Report run_emulated(const GemmRun& run, const BlockVisitor& visit);
// The fault the body run_emulated runs was built with (0: none; see hopper_gemm_ws.cuh).
int emulated_seeded_fault();

}  // namespace hopper_twin
}  // namespace kovra
