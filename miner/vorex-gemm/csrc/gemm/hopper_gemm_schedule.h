#pragma once
// Shapes of the Hopper warp-specialised GEMM and the scheduler that maps its thread-block
// clusters to tiles: what the launcher, the kernel, its CPU twin and the tests share
// (no CuTe here, only CUTLASS's FastDivmod).
//
// The grid is (tiles_m, 8 * column clusters): a cluster is 8 blocks along y that share one
// tile row (they share its slice of A through TMA multicast) and own 8 consecutive tile
// columns; a block whose tile column is past N / 256 completes the last cluster and mines
// nothing. Clusters are visited in launch order (cluster id = cluster x + tiles_m *
// cluster y) and grouped for L2 reuse: a group is `group width` consecutive majors (column
// clusters when grouping along N, else tile rows) by every minor; inside a group the major
// varies fastest. With the mining values (tile group 1, along N) a group is one column
// cluster and consecutive clusters walk down its tile rows, so the 2,048 rows of B that the
// column cluster reads stay in L2 while A streams past.

#include <cutlass/fast_math.h>

#include <cstdint>

#if defined(__CUDACC__)
#define VOREX_GEMM_HD __host__ __device__ __forceinline__
// Before a host-and-device function (template) that calls its primitives policy: the GPU
// policy's members exist on the device only and the emulator's on the host only, and each
// instantiation runs on its policy's side alone.
#define VOREX_GEMM_POLICY_CALLS _Pragma("nv_exec_check_disable")
#else
#define VOREX_GEMM_HD inline
#define VOREX_GEMM_POLICY_CALLS
#endif

namespace vorex {
namespace hopper_gemm {

constexpr int kTileM = 128;         // rows of A per tile
constexpr int kTileN = 256;         // rows of B (columns of the product) per tile
constexpr int kTileK = 128;         // K per pipeline stage
constexpr int kClusterN = 8;        // blocks per cluster, along N
constexpr int kStages = 4;
constexpr int kWarpGroupThreads = 128;
constexpr int kConsumerWarpGroups = 2;
constexpr int kThreads = kWarpGroupThreads * (1 + kConsumerWarpGroups);  // 384
constexpr int kStageBytes = (kTileM + kTileN) * kTileK;                    // 49,152
// The stages, then the pipeline barriers and the cluster's done flag in the last kilobyte.
constexpr int kSharedBytes = kStages * kStageBytes + 1024;                 // 197,632
// Bytes one block's full barrier expects per stage: its whole A block (one 16-row part from
// each block of the cluster) and, for a block that owns a tile, its B block.
constexpr uint32_t kStageBytesA = kTileM * kTileK;
constexpr uint32_t kStageBytesB = kTileN * kTileK;

VOREX_GEMM_HD int ceil_div(int a, int b) { return (a + b - 1) / b; }

struct SchedulerParams {
  int tiles_m;                              // nM
  int groups;                               // whole groups q
  cutlass::FastDivmod group_width;          // L, majors per group
  cutlass::FastDivmod group_size;           // d2 = minor * L clusters per group
  cutlass::FastDivmod last_group_width;     // majors in the last, partial group (at least 1)
  bool group_along_n;
};

inline SchedulerParams make_scheduler_params(int M, int N, int tile_group, bool group_along_n) {
  const int tiles_m = ceil_div(M, kTileM);
  const int column_clusters = ceil_div(ceil_div(N, kTileN), kClusterN);
  const int width = ceil_div(tile_group, group_along_n ? kClusterN : 1);
  const int major = group_along_n ? column_clusters : tiles_m;
  const int minor = group_along_n ? tiles_m : column_clusters;
  const int rem = major % width;
  SchedulerParams p;
  p.tiles_m = tiles_m;
  p.groups = major / width;
  p.group_width = cutlass::FastDivmod(width);
  p.group_size = cutlass::FastDivmod(minor * width);
  p.last_group_width = cutlass::FastDivmod(rem > 0 ? rem : 1);
  p.group_along_n = group_along_n;
  return p;
}

struct ClusterTile {
  int tile_row;
  int column_cluster;  // tile columns 8 * column_cluster .. + 7
};

VOREX_GEMM_HD ClusterTile cluster_tile(const SchedulerParams& p, int cluster_id) {
  int group = 0, in_group = 0;
  p.group_size(group, in_group, cluster_id);
  const cutlass::FastDivmod& width = group < p.groups ? p.group_width : p.last_group_width;
  int minor = 0, major_in_group = 0;
  width(minor, major_in_group, in_group);
  const int major = group * p.group_width.divisor + major_in_group;
  return p.group_along_n ? ClusterTile{minor, major} : ClusterTile{major, minor};
}

// The tile of block (x, y) of the grid; tile_col may be past the last tile (an idle block).
struct BlockTile {
  int tile_row;
  int tile_col;
};

VOREX_GEMM_HD BlockTile block_tile(const SchedulerParams& p, int block_x, int block_y) {
  const int cluster_id = block_x + p.tiles_m * (block_y / kClusterN);
  const ClusterTile c = cluster_tile(p, cluster_id);
  return BlockTile{c.tile_row, c.column_cluster * kClusterN + block_y % kClusterN};
}

}  // namespace hopper_gemm
}  // namespace vorex
