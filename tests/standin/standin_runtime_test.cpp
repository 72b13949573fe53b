// The stand-in's runtime half: twins, deferred stream execution, memory, symbols, devices.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <thread>
#include <vector>

#include "common/standin_coverage.h"
#include "standin/standin.h"
#include "standin_kernels.h"

namespace standin = kovra::standin;

namespace {

// Exercises the simulated CUDA runtime with small kernels whose work is done by host functions
// registered under the kernels' names. Launches and many asynchronous calls only join a stream's
// queue; waiting on a stream, event or device runs the queued work, and the tests then check
// results, launch logs, recorded problems and race reports. The fixture resets the shared state
// around each test, while changes to the table of twins are undone by the tests that make them.
// The last fixture adds hazard checking between two streams.
void scale_twin(const standin::LaunchCtx& ctx, const int* in, int* out, unsigned n, int factor) {
  // The bias is read when the twin runs, not when the launch is issued, and comes from the
  // constant that set_bias() wrote for the device in use.
  const int bias = standin::symbol_as<int>("standin_test::c_standin_bias");
  for (unsigned i = 0; i < n; ++i) out[i] = standin_test::scale_value(in[i], factor, bias);
}
KOVRA_STANDIN_TWIN("standin_test::scale_kernel", scale_twin);

// Linear block numbers in the order the twin saw them. The vector outlives a test, so SetUp() and
// each shuffled run clear it first.
std::vector<unsigned> g_block_visits;
void block_count_twin(const standin::BlockCtx& b, int* out) {
  const dim3 g = b.launch.grid;
  // x varies fastest. In the 4 x 3 x 2 grid used below, block (1, 2, 1) becomes 1 + 4 * (2 + 3 *
  // 1) = 21, and the last block is 23.
  const unsigned linear = b.block_idx.x + g.x * (b.block_idx.y + g.y * b.block_idx.z);
  g_block_visits.push_back(linear);
  out[linear] = static_cast<int>(b.launch.block.x * b.launch.block.y * b.launch.block.z);
}
KOVRA_STANDIN_BLOCK_TWIN("standin_test::block_count_kernel", block_count_twin);

void times3_twin(const standin::LaunchCtx&, int* p) { p[0] = 3; }
KOVRA_STANDIN_TWIN("standin_test::times_kernel<3>", times3_twin);

// The tests of this kernel check shared-memory limits at launch, so the twin has no result to
// produce.
void big_smem_twin(const standin::LaunchCtx&, int*) {}
KOVRA_STANDIN_TWIN("standin_test::big_smem_kernel", big_smem_twin);

void anonymous_twin(const standin::LaunchCtx&, int* p) { p[0] = 7; }
KOVRA_STANDIN_TWIN("(anonymous namespace)::anonymous_kernel", anonymous_twin);

void cluster_twin(const standin::LaunchCtx& ctx, int* p) {
  for (unsigned b = 0; b < ctx.grid.x; ++b) p[b] = 1;
}
KOVRA_STANDIN_TWIN("standin_test::cluster_kernel", cluster_twin);

class StandinRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::reset();
    g_block_visits.clear();
  }
  // Queued work runs before reset() clears the state it belongs to. The result is ignored because
  // some tests end without a usable device or driver.
  void TearDown() override {
    cudaDeviceSynchronize();
    standin::reset();
  }
};

// Returns a value, so it reports failure with EXPECT and callers can receive null. n counts
// elements, not bytes, and the memory reads as 0xCD bytes until something writes it.
template <typename T>
T* device_alloc(std::size_t n) {
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, n * sizeof(T)), cudaSuccess);
  return static_cast<T*>(p);
}

TEST_F(StandinRuntime, TypedTwinRunsInStreamOrderWhenWaitedFor) {
  ASSERT_EQ(standin_test::set_bias(5), cudaSuccess);
  std::vector<int> host(100);
  for (int i = 0; i < 100; ++i) host[i] = i;
  int* in = device_alloc<int>(100);
  int* out = device_alloc<int>(100);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  // 400 is 100 ints of 4 bytes. The copy and the launch share a stream, so the kernel sees the
  // uploaded values without a wait between them.
  ASSERT_EQ(cudaMemcpyAsync(in, host.data(), 400, cudaMemcpyHostToDevice, s), cudaSuccess);
  ASSERT_EQ(standin_test::launch_scale(in, out, 100, 3, dim3(2), dim3(64), s), cudaSuccess);

  // Nothing has run yet: a read without synchronisation sees fresh (0xCD) device memory.
  EXPECT_EQ(standin::pending_operations(), 2u);
  int untouched;
  // Device addresses are readable from the host here, so a plain memcpy looks at the buffer
  // without a runtime call that could run queued work.
  std::memcpy(&untouched, out, sizeof untouched);
  EXPECT_EQ(static_cast<unsigned>(untouched), 0xCDCDCDCDu);

  std::vector<int> result(100);
  ASSERT_EQ(cudaMemcpyAsync(result.data(), out, 400, cudaMemcpyDeviceToHost, s), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(result[i], i * 3 + 5) << i;
  EXPECT_EQ(standin::pending_operations(), 0u);

  const auto log = standin::launches_of("standin_test::scale_kernel");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].grid.x, 2u);
  EXPECT_EQ(log[0].block.x, 64u);
  EXPECT_EQ(log[0].shared_mem, 0u);
  EXPECT_EQ(log[0].stream, s);
  EXPECT_EQ(log[0].result, cudaSuccess);
  EXPECT_EQ(log[0].twin, "standin_test::scale_kernel");

  cudaStreamDestroy(s);
  cudaFree(in);
  cudaFree(out);
}

// A blocking copy waits for streams made by cudaStreamCreate, not for those made with
// cudaStreamNonBlocking. The pending count shows it: the kernel on a stays queued through both
// copies and runs at the device-wide wait, while the kernel on b runs before the second copy.
TEST_F(StandinRuntime, LegacyStreamCopiesWaitOnlyForBlockingStreams) {
  int* a = device_alloc<int>(1);
  int* b = device_alloc<int>(1);
  cudaStream_t nonblocking, blocking;
  ASSERT_EQ(cudaStreamCreateWithFlags(&nonblocking, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&blocking), cudaSuccess);
  ASSERT_EQ(standin_test::launch_times3(a, nonblocking), cudaSuccess);
  int host = 0;
  ASSERT_EQ(cudaMemcpy(&host, b, sizeof host, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(standin::pending_operations(), 1u) << "a blocking copy ran a non-blocking stream's kernel";

  ASSERT_EQ(standin_test::launch_times3(b, blocking), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(&host, b, sizeof host, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(host, 3) << "a blocking copy must wait for blocking streams";
  EXPECT_EQ(standin::pending_operations(), 1u);

  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(standin::pending_operations(), 0u);
  cudaStreamDestroy(nonblocking);
  cudaStreamDestroy(blocking);
  cudaFree(a);
  cudaFree(b);
}

TEST_F(StandinRuntime, EventWaitOrdersWorkAcrossStreams) {
  int* p = device_alloc<int>(1);
  cudaStream_t producer, consumer;
  cudaEvent_t ready;
  ASSERT_EQ(cudaStreamCreateWithFlags(&producer, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&consumer, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&ready, cudaEventDisableTiming), cudaSuccess);
  ASSERT_EQ(standin_test::launch_anonymous(p, producer), cudaSuccess);
  // Recorded after the kernel, the event stands for the kernel's completion. Waiting on consumer
  // then has to run work that was queued on producer.
  ASSERT_EQ(cudaEventRecord(ready, producer), cudaSuccess);
  int* host = nullptr;
  ASSERT_EQ(cudaMallocHost(reinterpret_cast<void**>(&host), sizeof *host), cudaSuccess);
  *host = 0;
  ASSERT_EQ(cudaStreamWaitEvent(consumer, ready, 0), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(host, p, sizeof *host, cudaMemcpyDeviceToHost, consumer), cudaSuccess);
  EXPECT_EQ(*host, 0) << "a copy into pinned memory is asynchronous";
  ASSERT_EQ(cudaStreamSynchronize(consumer), cudaSuccess);
  EXPECT_EQ(*host, 7);

  // Into pageable memory the copy returns only when done, as with the real runtime.
  int pageable = 0;
  ASSERT_EQ(standin_test::launch_times3(p, producer), cudaSuccess);
  // Recording again moves the event to the new kernel. A wait tied to the first record would let
  // the copy read the old 7 instead of 3.
  ASSERT_EQ(cudaEventRecord(ready, producer), cudaSuccess);
  ASSERT_EQ(cudaStreamWaitEvent(consumer, ready, 0), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(&pageable, p, sizeof pageable, cudaMemcpyDeviceToHost, consumer), cudaSuccess);
  EXPECT_EQ(pageable, 3);
  // A pageable source is read when the copy is issued.
  int source = 11;
  ASSERT_EQ(cudaMemcpyAsync(p, &source, sizeof source, cudaMemcpyHostToDevice, consumer), cudaSuccess);
  source = 12;
  ASSERT_EQ(cudaMemcpyAsync(host, p, sizeof *host, cudaMemcpyDeviceToHost, consumer), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(consumer), cudaSuccess);
  EXPECT_EQ(*host, 11);
  cudaFreeHost(host);
  EXPECT_EQ(standin::launches_of("(anonymous namespace)::anonymous_kernel").size(), 1u);

  float ms = 0;
  EXPECT_EQ(cudaEventElapsedTime(&ms, ready, ready), cudaErrorInvalidResourceHandle) << "timing disabled";
  cudaEventDestroy(ready);
  cudaStreamDestroy(producer);
  cudaStreamDestroy(consumer);
  cudaFree(p);
}

TEST_F(StandinRuntime, HostFunctionsMemsetsAndEventsRunWhenWaitedFor) {
  char* d = device_alloc<char>(16);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  cudaEvent_t start, stop;
  ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&stop), cudaSuccess);
  std::vector<int> order;
  // The queue built here is start, memset, push 1, stop, push 2. Waiting for stop must run the
  // first four and leave the last, so the contents of order tell whether the wait went too far.
  ASSERT_EQ(cudaEventRecord(start, s), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(d, 0x11, 16, s), cudaSuccess);
  // The lambda captures nothing, so it converts to the plain callback type; order travels as the
  // user pointer and must outlive the queued call.
  ASSERT_EQ(cudaLaunchHostFunc(s, [](void* p) { static_cast<std::vector<int>*>(p)->push_back(1); }, &order),
            cudaSuccess);
  ASSERT_EQ(cudaEventRecord(stop, s), cudaSuccess);
  ASSERT_EQ(cudaLaunchHostFunc(s, [](void* p) { static_cast<std::vector<int>*>(p)->push_back(2); }, &order),
            cudaSuccess);
  float ms = -1;
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaErrorNotReady);
  EXPECT_EQ(static_cast<unsigned char>(d[0]), 0xCD) << "the memset is queued";
  EXPECT_TRUE(order.empty());

  ASSERT_EQ(cudaEventSynchronize(stop), cudaSuccess);
  EXPECT_EQ(order, std::vector<int>{1}) << "work after the event still waits";
  EXPECT_EQ(static_cast<unsigned char>(d[15]), 0x11);
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
  EXPECT_GE(ms, 0.0f);
  // The query lets the remaining host function run before it reports the stream as done, so
  // polling makes progress without an explicit wait.
  EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  (void)cudaGetLastError();
  cudaEventDestroy(start);
  cudaEventDestroy(stop);
  cudaStreamDestroy(s);
  cudaFree(d);
}

TEST_F(StandinRuntime, ConstantsArePerDevice) {
  // The devices are replaced before the first allocation. set_bias() then writes the copy of the
  // constant that belongs to the current device: 100 on device 0 and 200 on device 1.
  standin::set_devices({standin::DeviceDesc{}, standin::DeviceDesc{}});
  int* out[2];
  int* in[2];
  const int one = 1;
  for (int d = 0; d < 2; ++d) {
    ASSERT_EQ(cudaSetDevice(d), cudaSuccess);
    ASSERT_EQ(standin_test::set_bias(100 * (d + 1)), cudaSuccess);
    in[d] = device_alloc<int>(1);
    out[d] = device_alloc<int>(1);
    ASSERT_EQ(cudaMemcpy(in[d], &one, sizeof one, cudaMemcpyHostToDevice), cudaSuccess);
  }
  // The launches get their own pass, after both biases are set. If the constant were shared,
  // device 0 would see 200 and give 201 instead of 1 * 1 + 100 = 101.
  for (int d = 0; d < 2; ++d) {
    ASSERT_EQ(cudaSetDevice(d), cudaSuccess);
    ASSERT_EQ(standin_test::launch_scale(in[d], out[d], 1, 1, dim3(1), dim3(32), nullptr), cudaSuccess);
  }
  for (int d = 0; d < 2; ++d) {
    ASSERT_EQ(cudaSetDevice(d), cudaSuccess);
    int host = 0;
    ASSERT_EQ(cudaMemcpy(&host, out[d], sizeof host, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(host, 1 + 100 * (d + 1));
    cudaFree(in[d]);
    cudaFree(out[d]);
  }
}

TEST_F(StandinRuntime, LaunchOnUncoveredArchitectureFailsWithNoKernelImage) {
  const std::vector<int> archs = standin::kernel_architectures("standin_test::scale_kernel");
  ASSERT_FALSE(archs.empty());
  // A narrowed build (KOVRA_CUDA_ARCHS=86) keeps only the unit's sm_86 image, which 8.0
  // cannot run.
  if (kovra::coverage::full_cuda_build()) EXPECT_EQ(archs.front(), 80);
  struct Case {
    int major, minor;
    cudaError_t scale, cluster;
  };
  const Case cases[] = {
      {7, 5, cudaErrorNoKernelImageForDevice, cudaErrorNoKernelImageForDevice},
      {8, 0, cudaSuccess, cudaErrorNoKernelImageForDevice},
      {8, 9, cudaSuccess, cudaErrorNoKernelImageForDevice},  // sm_80 code runs on 8.x
      {9, 0, cudaErrorNoKernelImageForDevice, cudaSuccess},
      {10, 0, cudaErrorNoKernelImageForDevice, cudaErrorNoKernelImageForDevice},  // 90a is 9.0 only
      {12, 0, cudaErrorNoKernelImageForDevice, cudaErrorNoKernelImageForDevice},
  };
  for (const Case& c : cases) {
    standin::DeviceDesc d;
    d.major = c.major;
    d.minor = c.minor;
    standin::set_devices({d});
    int* p = device_alloc<int>(64);
    // A build narrowed to fewer architectures can lack code for a device the table marks as
    // working, and the expected value then becomes the missing-image error. With only sm_86 code,
    // device 8.0 changes from success to failure while 8.9 stays.
    const cudaError_t scale = c.scale == cudaSuccess && !kovra::coverage::build_runs_on(d, {"standin_test::scale_kernel"})
                                  ? cudaErrorNoKernelImageForDevice
                                  : c.scale;
    EXPECT_EQ(standin_test::launch_scale(p, p, 1, 1, dim3(1), dim3(1), nullptr), scale) << c.major << "." << c.minor;
    EXPECT_EQ(standin_test::launch_cluster(p, 4, 2, nullptr), c.cluster) << c.major << "." << c.minor;
    (void)cudaGetLastError();  // cudaLaunchKernelEx returns its error and also leaves it as the last one
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    cudaFree(p);
  }
  EXPECT_STREQ(cudaGetErrorString(cudaErrorNoKernelImageForDevice),
               "no kernel image is available for execution on the device");
}

TEST_F(StandinRuntime, LaunchChecksConfigurationSharedMemoryAndClusters) {
  int* p = device_alloc<int>(64);
  // The launcher returns cudaGetLastError(), which also clears it: launch errors are not sticky.
  EXPECT_EQ(standin_test::launch_scale(p, p, 1, 1, dim3(1), dim3(2048), nullptr), cudaErrorInvalidConfiguration);
  // 2048 threads is over CUDA's limit of 1024 per block. The launcher has already consumed that
  // error, so this second query finds none.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(standin_test::launch_scale(p, p, 1, 1, dim3(0), dim3(1), nullptr), cudaErrorInvalidConfiguration);

  // 64 KiB exceeds the default limit for dynamic shared memory. The same launch succeeds further
  // down, once set_big_smem_limit() has raised the kernel's limit to that size.
  EXPECT_EQ(standin_test::launch_big_smem(p, 64 * 1024, nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(standin_test::set_big_smem_limit(200 * 1024), cudaErrorInvalidValue) << "above the 8.9 opt-in";
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  ASSERT_EQ(standin_test::set_big_smem_limit(64 * 1024), cudaSuccess);
  EXPECT_EQ(standin_test::launch_big_smem(p, 64 * 1024, nullptr), cudaSuccess);
  EXPECT_EQ(standin::launch_log().back().shared_mem, 64u * 1024);
  // The attribute ends with the device's context: after cudaDeviceReset, and after the
  // stand-in's own reset, the kernel is back at the default limit.
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(standin_test::launch_big_smem(p, 64 * 1024, nullptr), cudaErrorInvalidValue);
  ASSERT_EQ(standin_test::set_big_smem_limit(64 * 1024), cudaSuccess);
  standin::reset();
  EXPECT_EQ(standin_test::launch_big_smem(p, 64 * 1024, nullptr), cudaErrorInvalidValue);

  standin::DeviceDesc hopper;
  hopper.major = 9;
  hopper.minor = 0;
  standin::set_devices({hopper});
  int* q = device_alloc<int>(8);
  EXPECT_EQ(standin_test::launch_cluster(q, 8, 2, nullptr), cudaSuccess);
  // 8 blocks split into four clusters of 2, but 7 cannot be divided evenly. The refused launch
  // still gets a log entry, which is why two are expected.
  EXPECT_EQ(standin_test::launch_cluster(q, 7, 2, nullptr), cudaErrorInvalidClusterSize);
  cudaDeviceSynchronize();
  const auto log = standin::launches_of("standin_test::cluster_kernel");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].result, cudaErrorInvalidClusterSize);
  cudaFree(p);
  cudaFree(q);
}

TEST_F(StandinRuntime, TypedTwinWithWrongParameterTypesIsRefused) {
  // The typed function pointer gives register_twin() a parameter list to compare with the
  // kernel's, here int* against unsigned*. The mismatch is reported at launch, and registering the
  // same name again replaces this twin.
  void (*wrong)(const standin::LaunchCtx&, int*) = [](const standin::LaunchCtx&, int*) {};
  standin::register_twin("standin_test::mismatch_kernel", wrong);
  unsigned* p = device_alloc<unsigned>(1);
  EXPECT_EQ(standin_test::launch_mismatch(p, nullptr), cudaErrorNotSupported);
  ASSERT_EQ(standin::problems().size(), 1u);
  EXPECT_NE(standin::problems()[0].find("takes (int*) but kernel"), std::string::npos) << standin::problems()[0];

  void (*right)(const standin::LaunchCtx&, unsigned*) = [](const standin::LaunchCtx&, unsigned* q) { q[0] = 1; };
  standin::register_twin("standin_test::mismatch_kernel", right);
  EXPECT_EQ(standin_test::launch_mismatch(p, nullptr), cudaSuccess);
  // Sets up the check for a kernel without a twin and also keeps this one from staying registered
  // after the test.
  standin::remove_twin("standin_test::mismatch_kernel");
  EXPECT_EQ(standin_test::launch_mismatch(p, nullptr), cudaErrorNotSupported) << "no twin";
  cudaDeviceSynchronize();
  cudaFree(p);
}

TEST_F(StandinRuntime, BlockTwinVisitsEveryBlockOnceInChosenOrder) {
  int* out = device_alloc<int>(24);
  ASSERT_EQ(standin_test::launch_block_count(out, dim3(4, 3, 2), dim3(8, 2), nullptr), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<unsigned> linear(24);
  for (unsigned i = 0; i < 24; ++i) linear[i] = i;
  EXPECT_EQ(g_block_visits, linear);
  std::vector<int> host(24);
  ASSERT_EQ(cudaMemcpy(host.data(), out, 96, cudaMemcpyDeviceToHost), cudaSuccess);
  for (int v : host) EXPECT_EQ(v, 16);

  standin::set_block_order(standin::BlockOrder::shuffled, 7);
  std::vector<unsigned> runs[2];
  for (auto& run : runs) {
    g_block_visits.clear();
    ASSERT_EQ(standin_test::launch_block_count(out, dim3(4, 3, 2), dim3(8, 2), nullptr), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    run = g_block_visits;
  }
  EXPECT_EQ(runs[0], runs[1]) << "the shuffle is deterministic per seed";
  EXPECT_NE(runs[0], linear);
  // Sorting a shuffled run has to give 0 to 23 again: no block skipped and none visited twice.
  std::sort(runs[0].begin(), runs[0].end());
  EXPECT_EQ(runs[0], linear);
  cudaFree(out);
}

TEST_F(StandinRuntime, MemoryIsFilledCheckedAndCounted) {
  // Counts are compared with this starting value, so the test does not depend on what is already
  // allocated. Pinned host memory counts as well as device memory, hence the + 2 below.
  const std::size_t live = standin::live_allocations();
  char* d = device_alloc<char>(100);
  void* pinned = nullptr;
  ASSERT_EQ(cudaMallocHost(&pinned, 64), cudaSuccess);
  EXPECT_EQ(standin::live_allocations(), live + 2);
  EXPECT_EQ(static_cast<unsigned char>(d[99]), 0xCD);

  char host[128] = {};
  EXPECT_EQ(cudaMemcpy(d, host, 100, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(d, host, 101, cudaMemcpyHostToDevice), cudaErrorInvalidValue) << "past the allocation";
  // The room is measured from the pointer given, not from the start of the allocation: 50 + 51 =
  // 101 bytes, one too many.
  EXPECT_EQ(cudaMemcpy(d + 50, host, 51, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
  // The declared direction is checked against where the pointers really lie. cudaMemcpyDefault
  // further down declares none and takes it from the addresses.
  EXPECT_EQ(cudaMemcpy(host, host + 64, 8, cudaMemcpyHostToDevice), cudaErrorInvalidValue) << "host destination";
  EXPECT_EQ(cudaMemcpy(d, host, 8, cudaMemcpyDeviceToHost), cudaErrorInvalidValue) << "direction";
  EXPECT_EQ(cudaMemcpy(pinned, d, 64, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(host, d, 8, cudaMemcpyDefault), cudaSuccess);
  EXPECT_EQ(cudaMemset(d, 0, 100), cudaSuccess);
  EXPECT_EQ(cudaMemset(host, 0, 8), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);

  EXPECT_EQ(cudaFree(host), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(pinned), cudaErrorInvalidValue) << "pinned memory goes to cudaFreeHost";
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(standin::live_allocations(), live);

  size_t free_bytes = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total), cudaSuccess);
  EXPECT_EQ(total, 24ull << 30);
  void* huge = nullptr;
  EXPECT_EQ(cudaMalloc(&huge, total + 1), cudaErrorMemoryAllocation);
}

TEST_F(StandinRuntime, InjectedFaultsHitTheNamedCall) {
  // The 2 counts matching calls from here on: the first cudaMalloc passes, the second fails, and
  // the third passes because the fault is used up.
  standin::inject_fault("cudaMalloc", 2, cudaErrorMemoryAllocation);
  void* a = nullptr;
  void* b = nullptr;
  EXPECT_EQ(cudaMalloc(&a, 16), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&b, 16), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaMalloc(&b, 16), cudaSuccess) << "a fault fires once";

  // The launch: prefix restricts the count to one kernel's launches, so the anonymous kernel does
  // not use up the fault and the first times_kernel launch still receives it.
  standin::inject_fault("launch:standin_test::times_kernel<3>", 1, cudaErrorLaunchOutOfResources);
  EXPECT_EQ(standin_test::launch_anonymous(static_cast<int*>(a), nullptr), cudaSuccess) << "other kernels unaffected";
  EXPECT_EQ(standin_test::launch_times3(static_cast<int*>(a), nullptr), cudaErrorLaunchOutOfResources);
  EXPECT_EQ(standin_test::launch_times3(static_cast<int*>(a), nullptr), cudaSuccess);
  cudaDeviceSynchronize();
  cudaFree(a);
  cudaFree(b);
}

TEST_F(StandinRuntime, AFaultingKernelLosesItsDeviceContextUntilReset) {
  standin::set_devices({standin::DeviceDesc{}, standin::DeviceDesc{}});
  int* p = device_alloc<int>(4);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
  // The run: prefix makes the kernel fail when it executes, unlike launch:, which fails the launch
  // call. The launch therefore succeeds and the stream wait reports the error.
  standin::inject_fault("run:standin_test::scale_kernel", 1, cudaErrorIllegalAddress);
  ASSERT_EQ(standin_test::launch_scale(p, p, 4, 2, dim3(1), dim3(32), s), cudaSuccess) << "fails when it runs";
  EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorIllegalAddress);
  EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
  EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress) << "sticky";
  void* q = nullptr;
  EXPECT_EQ(cudaMalloc(&q, 4), cudaErrorIllegalAddress);
  EXPECT_EQ(static_cast<unsigned>(p[0]), 0xCDCDCDCDu) << "the faulting kernel wrote nothing";

  // The loss is tied to device 0, so device 1 works without any clean-up. Device 0 has to be
  // current again before cudaDeviceReset(), which acts on the current device.
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&q, 4), cudaSuccess) << "other devices are unaffected";
  EXPECT_EQ(cudaFree(q), cudaSuccess);

  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaFree(p), cudaSuccess);
}

TEST_F(StandinRuntime, DeviceDescriptionsAndZeroDevices) {
  // Semicolons separate the devices; each gives major.minor, name, multiprocessor count and memory
  // in GiB. Fractions are allowed: 7.8 GiB is truncated to 8375186227 bytes.
  const auto parsed = standin::parse_devices("8.9:NVIDIA GeForce RTX 4090:128:24;8.0:NVIDIA CMP 170HX:70:7.8");
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[1].name, "NVIDIA CMP 170HX");
  EXPECT_EQ(parsed[1].major, 8);
  EXPECT_EQ(parsed[1].minor, 0);
  EXPECT_EQ(parsed[1].multiprocessors, 70);
  EXPECT_EQ(parsed[1].memory_bytes, static_cast<std::uint64_t>(7.8 * (1ull << 30)));
  EXPECT_TRUE(standin::parse_devices("").empty());
  for (const char* bad : {"8.9:name:128", "89:name:128:24", "8.9:name:x:24", "8.9:name:128:"})
    EXPECT_THROW(standin::parse_devices(bad), std::invalid_argument) << bad;

  standin::set_devices(parsed);
  cudaDeviceProp prop;
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 1), cudaSuccess);
  EXPECT_STREQ(prop.name, "NVIDIA CMP 170HX");
  EXPECT_EQ(prop.multiProcessorCount, 70);
  char bus[32];
  ASSERT_EQ(cudaDeviceGetPCIBusId(bus, sizeof bus, 1), cudaSuccess);
  EXPECT_STREQ(bus, "0000:02:00.0");
  EXPECT_EQ(cudaGetDeviceProperties(&prop, 2), cudaErrorInvalidDevice);

  standin::set_devices({});
  int count = -1;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(cudaSetDevice(0), cudaErrorNoDevice);
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, 4), cudaErrorNoDevice);

  // Brings the default devices back first, so the next error comes from the absent driver and not
  // from the empty device list.
  standin::reset();
  standin::set_driver_present(false);
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorInsufficientDriver);
  EXPECT_STREQ(cudaGetErrorString(cudaErrorInsufficientDriver),
               "CUDA driver version is insufficient for CUDA runtime version");
}

TEST_F(StandinRuntime, StreamPrioritiesAndPrimaryContextActivation) {
  // This has to come before the test's first runtime call, since even a query such as the priority
  // range activates the context.
  EXPECT_FALSE(standin::primary_context(0).active);
  // Equal start values make the later comparison fail if the call writes nothing. CUDA gives more
  // urgent streams lower numbers, so greatest must end up below least.
  int least = 1, greatest = 1;
  ASSERT_EQ(cudaDeviceGetStreamPriorityRange(&least, &greatest), cudaSuccess);
  EXPECT_TRUE(standin::primary_context(0).active) << "runtime use creates the primary context";
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreateWithPriority(&s, cudaStreamNonBlocking, greatest), cudaSuccess);
  int prio = 0;
  unsigned flags = 0;
  ASSERT_EQ(cudaStreamGetPriority(s, &prio), cudaSuccess);
  ASSERT_EQ(cudaStreamGetFlags(s, &flags), cudaSuccess);
  EXPECT_EQ(prio, greatest);
  EXPECT_LT(greatest, least);
  EXPECT_EQ(flags, unsigned(cudaStreamNonBlocking));
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaErrorInvalidResourceHandle);
}

TEST(StandinNames, LookupNamesCoverRdcPrefixesTemplatesAndAnonymousNamespaces) {
  using Names = std::vector<std::string>;
  // The forms run from exact to loose: the mangled symbol, the full signature, the name with
  // template arguments and the bare name. A function that is not a template, like the next one,
  // has one form fewer.
  EXPECT_EQ(standin::lookup_names("_Z5scaleILi3EiEvPT0_i"),
            (Names{"_Z5scaleILi3EiEvPT0_i", "void scale<3, int>(int*, int)", "scale<3, int>", "scale"}));
  EXPECT_EQ(standin::lookup_names("_ZN44_GLOBAL__N__58e6e536_11_kernels2_cu_c96cc8766thriceEPii"),
            (Names{"_ZN44_GLOBAL__N__58e6e536_11_kernels2_cu_c96cc8766thriceEPii",
                   "(anonymous namespace)::thrice(int*, int)", "(anonymous namespace)::thrice"}));
  // The list is searched, not compared whole: what matters is that the source name c_bias appears
  // among the forms once the generated prefix is removed.
  const Names rdc = standin::lookup_names("__nv_static_33__58e6e536_11_kernels2_cu_c96cc876_c_bias");
  EXPECT_NE(std::find(rdc.begin(), rdc.end(), "c_bias"), rdc.end());
  const Names var = standin::lookup_names("_ZN5miner6c_seedE");
  EXPECT_NE(std::find(var.begin(), var.end(), "miner::c_seed"), var.end());
  // A name the demangler rejects keeps only its mangled form (match it with a prefix).
  EXPECT_EQ(standin::lookup_names("_ZN7cutlass13device_kernelI"), (Names{"_ZN7cutlass13device_kernelI"}));
}

TEST_F(StandinRuntime, TwinsFoundByTemplateLessNameOrPrefix) {
  int* p = device_alloc<int>(1);
  // The exact entry has to go first, or it would win over both twins under test. The values 30 and
  // 300 then tell which of them ran.
  standin::remove_twin("standin_test::times_kernel<3>");
  void (*by_name)(const standin::LaunchCtx&, int*) = [](const standin::LaunchCtx&, int* q) { q[0] = 30; };
  standin::register_twin("standin_test::times_kernel", by_name);
  void (*by_prefix)(const standin::LaunchCtx&, int*) = [](const standin::LaunchCtx&, int* q) { q[0] = 300; };
  standin::register_twin("_ZN12standin_test12times_kernel*", by_prefix);
  int host = 0;
  ASSERT_EQ(standin_test::launch_times3(p, nullptr), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(&host, p, sizeof host, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(host, 30) << "an exact form wins over a prefix";
  standin::remove_twin("standin_test::times_kernel");
  ASSERT_EQ(standin_test::launch_times3(p, nullptr), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(&host, p, sizeof host, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(host, 300);
  EXPECT_EQ(standin::launch_log().back().twin, "_ZN12standin_test12times_kernel*");
  standin::remove_twin("_ZN12standin_test12times_kernel*");
  // Puts back the entry taken out at the start, because other tests launch this kernel and expect
  // 3.
  standin::register_twin("standin_test::times_kernel<3>", times3_twin);
  cudaFree(p);
}

TEST_F(StandinRuntime, ThreadsDriveTheirOwnDevicesConcurrently) {
  standin::set_devices({standin::DeviceDesc{}, standin::DeviceDesc{}, standin::DeviceDesc{}});
  std::vector<int> results(3, 0);
  std::vector<std::thread> threads;
  for (int d = 0; d < 3; ++d) {
    // CUDA keeps the current device per thread, so each thread's stream, allocations and bias
    // belong to the device it selects. results has its final size before the threads start and
    // each writes a different element, so no lock is needed. If selecting the device fails, the
    // element stays 0, which the final check rejects.
    threads.emplace_back([d, &results] {
      if (cudaSetDevice(d) != cudaSuccess) return;
      cudaStream_t s;
      cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking);
      int* in = nullptr;
      int* out = nullptr;
      cudaMalloc(reinterpret_cast<void**>(&in), sizeof(int));
      cudaMalloc(reinterpret_cast<void**>(&out), sizeof(int));
      standin_test::set_bias(d);
      int v = 1;
      for (int i = 0; i < 20; ++i) {
        // v is pageable, so its value is taken when the copy is issued, and the later copy back
        // into it cannot disturb the upload. Each round feeds the previous result in again.
        cudaMemcpyAsync(in, &v, sizeof v, cudaMemcpyHostToDevice, s);
        standin_test::launch_scale(in, out, 1, 2, dim3(1), dim3(32), s);
        cudaMemcpyAsync(&v, out, sizeof v, cudaMemcpyDeviceToHost, s);
        cudaStreamSynchronize(s);
      }
      results[d] = v;
      cudaFree(in);
      cudaFree(out);
      cudaStreamDestroy(s);
    });
  }
  for (auto& t : threads) t.join();
  // v -> 2v + d, twenty times, each thread with its own device's bias.
  for (int d = 0; d < 3; ++d) {
    // In closed form the result is (d + 1) * 2^20 - d, which gives 1048576, 2097151 and 3145726.
    // Another device's bias slipping in would change it.
    int want = 1;
    for (int i = 0; i < 20; ++i) want = standin_test::scale_value(want, 2, d);
    EXPECT_EQ(results[d], want) << d;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Hazard checking
// ---------------------------------------------------------------------------------------

class StandinHazards : public StandinRuntime {
 protected:
  // Streams, event and buffers are created and the input uploaded before checking is switched on,
  // so the checks begin with the test's own operations. A bias of 0 makes the scale kernel a plain
  // multiplication.
  void SetUp() override {
    StandinRuntime::SetUp();
    ASSERT_EQ(standin_test::set_bias(0), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&s1, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaStreamCreateWithFlags(&s2, cudaStreamNonBlocking), cudaSuccess);
    ASSERT_EQ(cudaEventCreateWithFlags(&ev, cudaEventDisableTiming), cudaSuccess);
    in = device_alloc<int>(64);
    mid = device_alloc<int>(64);
    out = device_alloc<int>(64);
    std::vector<int> host(64, 1);
    ASSERT_EQ(cudaMemcpy(in, host.data(), 256, cudaMemcpyHostToDevice), cudaSuccess);
    standin::set_hazard_checking(true);
  }
  void TearDown() override {
    cudaDeviceSynchronize();
    cudaEventDestroy(ev);
    cudaStreamDestroy(s1);
    cudaStreamDestroy(s2);
    cudaFree(in);
    cudaFree(mid);
    cudaFree(out);
    StandinRuntime::TearDown();
  }

 public:
  // Public because the ordering lambdas in the first test reach these through a StandinHazards
  // reference, which protected access would not allow from the derived test class.
  cudaStream_t s1 = nullptr, s2 = nullptr;
  cudaEvent_t ev = nullptr;
  int *in = nullptr, *mid = nullptr, *out = nullptr;
};

// A producer on s1 writes `mid`, a consumer on s2 reads it; `order` is what stands between.
TEST_F(StandinHazards, UnorderedCrossStreamAccessIsARaceAndEachOrderingClearsIt) {
  // Each row supplies the step placed between producer and consumer. Recording an event orders
  // nothing by itself; it takes a wait on s2 or on the host.
  const struct {
    const char* name;
    std::function<void(StandinHazards&)> order;
    bool race;
  } cases[] = {
      {"nothing", [](StandinHazards&) {}, true},
      {"event wait",
       [](StandinHazards& t) {
         ASSERT_EQ(cudaEventRecord(t.ev, t.s1), cudaSuccess);
         ASSERT_EQ(cudaStreamWaitEvent(t.s2, t.ev, 0), cudaSuccess);
       },
       false},
      {"event recorded, not waited for", [](StandinHazards& t) { ASSERT_EQ(cudaEventRecord(t.ev, t.s1), cudaSuccess); },
       true},
      {"host waits for the stream", [](StandinHazards& t) { ASSERT_EQ(cudaStreamSynchronize(t.s1), cudaSuccess); },
       false},
      {"host waits for an event",
       [](StandinHazards& t) {
         ASSERT_EQ(cudaEventRecord(t.ev, t.s1), cudaSuccess);
         ASSERT_EQ(cudaEventSynchronize(t.ev), cudaSuccess);
       },
       false},
      {"device synchronize", [](StandinHazards&) { ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin::clear_races();
    standin::set_hazard_checking(true);
    ASSERT_EQ(standin_test::launch_scale(in, mid, 64, 2, dim3(1), dim3(64), s1), cudaSuccess);
    c.order(*this);
    ASSERT_EQ(standin_test::launch_scale(mid, out, 64, 3, dim3(1), dim3(64), s2), cudaSuccess);
    // This wait comes after both launches, so it runs them without putting one before the other.
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const auto races = standin::races();
    ASSERT_EQ(races.size(), c.race ? 1u : 0u) << (races.empty() ? "" : races[0].text);
    if (!c.race) continue;
    // The report names both operations, their streams and the overlapping ranges.
    EXPECT_EQ(races[0].first, "standin_test::scale_kernel");
    EXPECT_EQ(races[0].second, "standin_test::scale_kernel");
    EXPECT_EQ(races[0].first_stream, s1);
    EXPECT_EQ(races[0].second_stream, s2);
    EXPECT_TRUE(races[0].first_write);
    EXPECT_FALSE(races[0].second_write);
    EXPECT_EQ(races[0].first_ptr, mid);
    EXPECT_EQ(races[0].second_ptr, mid);
    EXPECT_NE(races[0].text.find("no stream order, event wait or host synchronisation"), std::string::npos);
  }
}

TEST_F(StandinHazards, ReadsSameStreamAndDisjointRangesAreNoRace) {
  // Two readers of `in` on two streams; one stream's write followed by its own read.
  ASSERT_EQ(standin_test::launch_scale(in, mid, 64, 2, dim3(1), dim3(64), s1), cudaSuccess);
  ASSERT_EQ(standin_test::launch_scale(in, out, 64, 2, dim3(1), dim3(64), s2), cudaSuccess);
  ASSERT_EQ(standin_test::launch_scale(mid, mid, 64, 2, dim3(1), dim3(64), s1), cudaSuccess);
  // Separates the kernels from the copies. Without it, the copy into out on s1 would overlap the
  // kernel's unordered write to out on s2.
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // Copies into different halves of one allocation.
  std::vector<int> host(32, 5);
  ASSERT_EQ(cudaMemcpyAsync(out, host.data(), 128, cudaMemcpyHostToDevice, s1), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(out + 32, host.data(), 128, cudaMemcpyHostToDevice, s2), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_TRUE(standin::races().empty()) << standin::races()[0].text;
}

TEST_F(StandinHazards, CopyAndMemsetRangesAreChecked) {
  ASSERT_EQ(standin_test::launch_scale(in, mid, 64, 2, dim3(1), dim3(64), s1), cudaSuccess);
  // mid + 8 is byte 32, so the memset covers bytes 32 to 47, inside the 256 bytes the kernel
  // writes. The report must give the memset's own range, not the whole buffer.
  ASSERT_EQ(cudaMemsetAsync(mid + 8, 0, 16, s2), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const auto races = standin::races();
  ASSERT_EQ(races.size(), 1u);
  EXPECT_EQ(races[0].second, "cudaMemsetAsync 16 bytes");
  EXPECT_EQ(races[0].second_ptr, static_cast<const void*>(mid + 8));
  EXPECT_EQ(races[0].second_bytes, 16u);
}

// A consumer on s2 reads `mid` while s1 overwrites it without waiting for the consumer. In
// issue order the stand-in would run the consumer first and hide the fault; with random
// interleaving the overwrite runs first for some seeds, so the result is wrong too.
TEST_F(StandinHazards, RandomInterleavingMakesAMissingWaitAWrongResult) {
  for (const bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "with the wait" : "without the wait");
    int wrong = 0;
    for (uint64_t seed = 1; seed <= 24; ++seed) {
      // The seed decides how work from the two streams is interleaved. The race list is cleared
      // along with it because the count below is per seed.
      standin::set_hazard_checking(true, seed);
      standin::clear_races();
      ASSERT_EQ(standin_test::launch_scale(in, mid, 64, 1, dim3(1), dim3(64), s1), cudaSuccess);  // mid = 1
      // Orders the first write before everything that follows, leaving the consumer and the memset
      // as the one unordered pair.
      ASSERT_EQ(cudaStreamSynchronize(s1), cudaSuccess);
      ASSERT_EQ(standin_test::launch_scale(mid, out, 64, 1, dim3(1), dim3(64), s2), cudaSuccess);  // out = mid
      if (wait) {
        ASSERT_EQ(cudaEventRecord(ev, s2), cudaSuccess);
        ASSERT_EQ(cudaStreamWaitEvent(s1, ev, 0), cudaSuccess);
      }
      ASSERT_EQ(cudaMemsetAsync(mid, 0, 256, s1), cudaSuccess);  // mid = 0
      ASSERT_EQ(cudaStreamSynchronize(s2), cudaSuccess);
      ASSERT_EQ(cudaStreamSynchronize(s1), cudaSuccess);
      int host = -1;
      ASSERT_EQ(cudaMemcpy(&host, out, sizeof host, cudaMemcpyDeviceToHost), cudaSuccess);
      // out holds 1 if the consumer read mid before the memset and 0 if it read it afterwards.
      if (host != 1) ++wrong;
      // Without the wait, the race must be reported for each seed, including those whose order
      // happened to give the right value.
      EXPECT_EQ(standin::races().size(), wait ? 0u : 1u);
    }
    if (wait) {
      EXPECT_EQ(wrong, 0);
    } else {
      EXPECT_GT(wrong, 0);
      // Some seeds have to give the right value and some the wrong one; otherwise the interleaving
      // would amount to a fixed order.
      EXPECT_LT(wrong, 24);
    }
  }
}

TEST_F(StandinHazards, ActivityLogListsLaunchesAndHostWaitsInOrder) {
  ASSERT_EQ(standin_test::launch_scale(in, mid, 64, 2, dim3(1), dim3(64), s1), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(ev, s1), cudaSuccess);
  ASSERT_EQ(cudaEventSynchronize(ev), cudaSuccess);
  ASSERT_EQ(standin_test::launch_scale(mid, out, 64, 2, dim3(1), dim3(64), s2), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s2), cudaSuccess);
  const auto log = standin::activity_log();
  // Two launches and two host waits. Recording the event adds no entry, and neither does the copy
  // made in SetUp().
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].kind, standin::Activity::launch);
  EXPECT_EQ(log[0].kernel, "standin_test::scale_kernel");
  EXPECT_EQ(log[0].stream, s1);
  EXPECT_EQ(log[1].kind, standin::Activity::host_waits_event);
  EXPECT_EQ(log[1].stream, s1);
  EXPECT_EQ(log[2].stream, s2);
  EXPECT_EQ(log[3].kind, standin::Activity::host_waits_stream);
  EXPECT_EQ(log[3].stream, s2);
}
