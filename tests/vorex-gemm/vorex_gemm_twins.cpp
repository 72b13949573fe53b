// Twins of the vorex-gemm kernels for the stand-in. The noise generation and the noise-seed
// kernel run their own bodies on the block emulator; the tensor hash's levels run their
// per-thread functions (merkle_node_math.h, tensor_hash_blocks.h) block by block with the
// in-block reduction done in order (their bodies, barriers included, run on the emulated
// block in emulated_tensor_hash_test.cpp), so the stand-in's shuffled block order exercises
// the kernels' cross-block contracts.

#include <string>
#include <vector>

#include "common/emulated_launch.h"
#include "emulator/thread_emulation.h"
#include "standin/standin.h"
#include "vorex-gemm/csrc/gemm/noise_generation_kernel.h"
#include "vorex-gemm/csrc/tensor_hash/tensor_hash_blocks.h"
#include "vorex-gemm/csrc/tensor_hash/tensor_hash_kernels.h"
#include "vorex_gemm_twins.h"

namespace vorex {
namespace twins {

namespace standin = kovra::standin;
namespace shape = tensor_hash_shape;
using merkle_math::Node;

namespace {

// Builds the exact name a twin is registered under. The space before the closing bracket is part
// of the key: "ReduceRootsKernel<256>" becomes
// "cutlass::device_kernel<vorex::ReduceRootsKernel<256> >".
std::string device_kernel(const std::string& kernel) { return "cutlass::device_kernel<vorex::" + kernel + " >"; }

// ---- noise generation: the kernel's body for every thread of the block
template <int R, int C>
void noise_block(const standin::BlockCtx& b, typename NoiseGenerationKernel<R, C>::Params p) {
  kovra::emulated_launch::run_block(b, "noise generation", {}, [&] {
    noise::noise_generation_block<R, C, kovra::emu::EmulatedThreads>(p);
  });
}

// ---- tensor hash
}  // namespace

const uint32_t* key_of(const char* symbol) { return &standin::symbol_as<uint32_t>(symbol); }
// Views the digest array as tree nodes without copying, so Node must keep the size and layout of
// Digest32; indexing the result then steps one digest at a time.
Node* slots(kovra::Digest32* base) { return reinterpret_cast<Node*>(base); }

// Uses the caller's vector as scratch: the reduction overwrites it and leaves the result in
// nodes[0]. An empty vector returns early, leaving *dst untouched.
void reduce_block(std::vector<Node>& nodes, const uint32_t* key, bool root, Node* dst) {
  if (nodes.empty()) return;
  merkle_math::reduce_all(nodes.data(), static_cast<uint32_t>(nodes.size()), key, root);
  *dst = nodes[0];
}

namespace {

// Block blk hashes its own run of T leaves, starting at leaf blk * T, and writes one subroot to
// slot blk, so blocks share no output and may run in any order.
template <int T>
void direct_first_level_block(const standin::BlockCtx& b, typename MerkleTreeRootsKernelDirect<T>::Params p) {
  const uint32_t* key = key_of("vorex::c_key");
  const uint32_t blk = b.block_idx.x;
  std::vector<Node> nodes(shape::block_node_count(shape::chunk_count(p.data_size), T, blk));
  // Widening blk before the multiplication keeps the leaf index from wrapping: with T = 512, block
  // 8388608 starts at leaf 4294967296, which 32 bits would turn into 0.
  for (uint32_t t = 0; t < nodes.size(); ++t) nodes[t] = merkle_math::leaf(key, p.data, p.data_size, uint64_t(blk) * T + t);
  // Root stays false even if there is only one block, because the ROOT step belongs to a later
  // level.
  reduce_block(nodes, key, false, slots(p.subroots) + blk);
}

template <int T>
void lcg_first_level_block(const standin::BlockCtx& b, typename LcgMerkleTreeRootsKernelDirect<T>::Params p) {
  const uint32_t* key = key_of("vorex::c_key");
  const uint32_t blk = b.block_idx.x;
  std::vector<Node> nodes(shape::block_node_count(shape::chunk_count(p.data_size), T, blk));
  // Leaves are derived from the seed and the leaf index instead of being read from a data buffer;
  // the rest matches the direct variant.
  for (uint32_t t = 0; t < nodes.size(); ++t) nodes[t] = shape::lcg_leaf(key, p.seed, p.data_size, uint64_t(blk) * T + t);
  reduce_block(nodes, key, false, slots(p.subroots) + blk);
}

// Reduces in place: block x reads from slot x * L onward and puts its result in slot x * L. With L
// = 256, blocks 0, 1 and 2 write slots 0, 256 and 512, so the surviving nodes end up L slots
// apart.
template <int L, bool Final>
void second_level_block(const standin::BlockCtx& b, typename ComputeBlakeMTKernel<L, Final>::Params p) {
  const uint32_t* key = key_of("vorex::c_key");
  const uint64_t first = uint64_t(b.block_idx.x) * L;
  std::vector<Node> nodes(shape::block_node_count(p.count, L, b.block_idx.x));
  for (uint32_t t = 0; t < nodes.size(); ++t) nodes[t] = slots(p.nodes)[first + t];
  reduce_block(nodes, key, Final, slots(p.nodes) + first);
}

// Ignores the block index and gathers all the remaining nodes itself, so it is meant for a
// single-block launch. The root lands in slot 0.
template <int T>
void last_level_block(const standin::BlockCtx&, typename ReduceRootsKernel<T>::Params p) {
  const uint32_t* key = key_of("vorex::c_key");
  std::vector<Node> nodes(p.count);
  // With count 3 and stride 256 this collects slots 0, 256 and 512, the spacing a second level
  // with L = 256 leaves behind.
  for (uint32_t t = 0; t < p.count; ++t) nodes[t] = slots(p.nodes)[uint64_t(t) * p.stride];
  reduce_block(nodes, key, true, slots(p.nodes));
}

// Takes the whole launch rather than one block, which is why it is registered through
// register_twin and not register_block_twin.
void commitment(const standin::LaunchCtx& c, CommitmentHashFromMerkleRootsKernel::Params p) {
  kovra::emulated_launch::run_launch(c, "noise-seed kernel", {}, [&] { CommitmentHashFromMerkleRootsKernel::run(p); });
}

template <int R, int C>
void add_noise() {
  // Name and function come from the same R and C, so they cannot drift apart. The comma and space
  // in the name must stay as they are, since the name is matched as text.
  standin::register_block_twin(
      device_kernel("NoiseGenerationKernel<" + std::to_string(R) + ", " + std::to_string(C) + ">"), &noise_block<R, C>);
}

template <int T>
void add_per_t() {
  const std::string t = std::to_string(T);
  standin::register_block_twin(device_kernel("MerkleTreeRootsKernelDirect<" + t + ">"), &direct_first_level_block<T>);
  standin::register_block_twin(device_kernel("LcgMerkleTreeRootsKernelDirect<" + t + ">"), &lcg_first_level_block<T>);
  standin::register_block_twin(device_kernel("ReduceRootsKernel<" + t + ">"), &last_level_block<T>);
}

template <int L>
void add_per_l() {
  const std::string l = std::to_string(L);
  standin::register_block_twin(device_kernel("ComputeBlakeMTKernel<" + l + ", false>"), &second_level_block<L, false>);
  standin::register_block_twin(device_kernel("ComputeBlakeMTKernel<" + l + ", true>"), &second_level_block<L, true>);
}

// ---- what each kernel reads and writes, for the stand-in's hazard checker
standin::AccessList seeds_and_factors(const NoiseGenerationParams& p) {
  standin::AccessList out{standin::reads(p.a_noise_seed, 32), standin::reads(p.b_noise_seed, 32)};
  const void* const written[] = {p.a_left, p.a_left_aux, p.a_right, p.a_right_aux, p.b_right,
                                 p.b_right_aux, p.b_left, p.b_left_aux, p.extra};
  for (const void* w : written) {
    // Outputs may be null, and those are skipped. No sizes are worked out here, so each write is
    // declared from its pointer to the end of the allocation.
    if (w != nullptr) out.push_back(standin::writes(w, standin::bytes_to_allocation_end(w)));
  }
  return out;
}

standin::AccessList noise_access(const standin::LaunchCtx&, void** args) {
  return seeds_and_factors(*static_cast<const NoiseGenerationParams*>(args[0]));
}

standin::AccessList direct_access(const standin::LaunchCtx& c, void** args) {
  // The parameters are read as the 256 variant whatever T was launched, so their layout must not
  // depend on T.
  const auto& p = *static_cast<const MerkleTreeRootsKernelDirect<256>::Params*>(args[0]);
  // Each block writes one 32-byte subroot, so a grid of 3 blocks declares 96 bytes.
  return {standin::reads(p.data, p.data_size), standin::writes(p.subroots, uint64_t(c.grid.x) * 32)};
}

standin::AccessList lcg_access(const standin::LaunchCtx& c, void** args) {
  const auto& p = *static_cast<const LcgMerkleTreeRootsKernelDirect<256>::Params*>(args[0]);
  // Only a write is declared, because the leaves come from the seed.
  return {standin::writes(p.subroots, uint64_t(c.grid.x) * 32)};
}

// Reads the first member of the parameters as the node pointer, so both kernels' Params must keep
// it first.
standin::AccessList node_access(const standin::LaunchCtx&, void** args) {
  // ComputeBlakeMTKernel and ReduceRootsKernel: the node array, read and rewritten in place.
  Digest32* nodes = *static_cast<Digest32* const*>(args[0]);
  const std::size_t bytes = standin::bytes_to_allocation_end(nodes);
  return {standin::reads(nodes, bytes), standin::writes(nodes, bytes)};
}

standin::AccessList commitment_access(const standin::LaunchCtx&, CommitmentHashFromMerkleRootsKernel::Params p) {
  return {standin::reads(p.a_root, 32), standin::reads(p.b_root, 32), standin::reads(p.job_key, 32),
          standin::writes(p.a_noise_seed, 32), standin::writes(p.b_noise_seed, 32)};
}

// The initializer runs during static initialization, so twins and access lists are registered
// before main starts.
const bool registered = [] {
  // The trailing star lets one declaration cover every instantiation of the template.
  standin::declare_raw_access("cutlass::device_kernel<vorex::NoiseGenerationKernel*", noise_access);
  standin::declare_raw_access("cutlass::device_kernel<vorex::MerkleTreeRootsKernelDirect*", direct_access);
  standin::declare_raw_access("cutlass::device_kernel<vorex::LcgMerkleTreeRootsKernelDirect*", lcg_access);
  standin::declare_raw_access("cutlass::device_kernel<vorex::ComputeBlakeMTKernel*", node_access);
  standin::declare_raw_access("cutlass::device_kernel<vorex::ReduceRootsKernel*", node_access);
  standin::declare_access("cutlass::device_kernel<vorex::CommitmentHashFromMerkleRootsKernel>", &commitment_access);
  add_noise<64, 32>();
  add_noise<64, 64>();
  add_noise<64, 128>();
  add_noise<128, 32>();
  add_noise<128, 64>();
  add_noise<128, 128>();
  add_noise<256, 32>();
  add_noise<256, 64>();
  add_noise<256, 128>();
  // 512 is registered with 128 only; a new R and C pair needs its own line here to get a twin.
  add_noise<512, 128>();
  add_per_t<128>();
  add_per_t<256>();
  add_per_t<512>();
  add_per_l<256>();
  add_per_l<512>();
  add_per_l<1024>();
  standin::register_twin("cutlass::device_kernel<vorex::CommitmentHashFromMerkleRootsKernel>", &commitment);
  return true;
}();

}  // namespace
}  // namespace twins
}  // namespace vorex
