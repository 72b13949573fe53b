// CUDA helpers on the stand-in: error texts, stream and event flavours, row copies.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "frame/cuda_util.h"
#include "standin/standin.h"

namespace standin = kovra::standin;

namespace {

class CudaUtil : public ::testing::Test {
 protected:
  void SetUp() override { standin::reset(); }
  void TearDown() override { standin::reset(); }
};

// Returns the text of a std::runtime_error thrown by body, or a marker that matches no expected
// text, so a missing throw shows up as a readable mismatch. Other exception types pass through:
// std::length_error derives from std::logic_error and has to be tested with EXPECT_THROW instead.
std::string thrown_text(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no exception)";
}

TEST_F(CudaUtil, ResultChecksNameTheStepAndTheError) {
  EXPECT_NO_THROW(kovra::check_cuda(cudaSuccess, "anything"));
  EXPECT_NO_THROW(kovra::check_cu(CUDA_SUCCESS, "anything"));
  struct Case {
    std::function<void()> body;
    const char* want;
  };
  // Both checkers join the caller's step and the error's description with a colon; check_cu also
  // puts the driver's error name between them. The calls sit in lambdas so that they run inside
  // thrown_text, where the exception is caught.
  const Case cases[] = {
      {[] { kovra::check_cuda(cudaSetDevice(7), "cudaSetDevice"); }, "cudaSetDevice: invalid device ordinal"},
      {[] { kovra::check_cuda(cudaErrorNoKernelImageForDevice, "fill A"); },
       "fill A: no kernel image is available for execution on the device"},
      {[] { kovra::check_cuda(cudaErrorMemoryAllocation, "cudaMalloc"); }, "cudaMalloc: out of memory"},
      {[] { kovra::check_cu(CUDA_ERROR_INVALID_VALUE, "cuModuleLoadData"); },
       "cuModuleLoadData: CUDA_ERROR_INVALID_VALUE: invalid argument"},
      {[] { kovra::check_cu(CUDA_ERROR_NO_BINARY_FOR_GPU, "xk load"); },
       "xk load: CUDA_ERROR_NO_BINARY_FOR_GPU: no kernel image is available for execution on the device"},
      // A result the driver knows neither name nor description of.
      {[] { kovra::check_cu(static_cast<CUresult>(4242), "cuInit"); }, "cuInit: CUDA_ERROR"},
  };
  for (const Case& c : cases) EXPECT_EQ(thrown_text(c.body), c.want);
}

// Without any driver the runtime only calls its driver "insufficient": the text says plainly
// that none was found and keeps the runtime's words. An installed driver that is too old
// keeps the runtime's text alone.
TEST_F(CudaUtil, NoDriverAtAllIsSaidPlainly) {
  // Takes the wording from the runtime, since both expected forms are built from it. The
  // comparison below must come before set_driver_present(false): the same error code has a longer
  // text once the driver is gone.
  const std::string runtime_text = cudaGetErrorString(cudaErrorInsufficientDriver);
  EXPECT_EQ(kovra::cuda_error_text(cudaErrorInsufficientDriver), runtime_text);
  standin::set_driver_present(false);
  int count = 0;
  const cudaError_t result = cudaGetDeviceCount(&count);
  ASSERT_EQ(result, cudaErrorInsufficientDriver);
  EXPECT_EQ(kovra::cuda_error_text(result), "no NVIDIA driver was found (" + runtime_text + ")");
  EXPECT_EQ(thrown_text([] { kovra::check_cuda(cudaSetDevice(0), "cudaSetDevice"); }),
            "cudaSetDevice: no NVIDIA driver was found (" + runtime_text + ")");
  EXPECT_EQ(kovra::cuda_error_text(cudaErrorMemoryAllocation), "out of memory");
}

TEST_F(CudaUtil, StreamCreatorsReplaceTheSlotAtTheRightPriority) {
  int least = 0, greatest = 0;
  ASSERT_EQ(cudaDeviceGetStreamPriorityRange(&least, &greatest), cudaSuccess);
  // With equal ends of the range, the low and high creators could be swapped unnoticed. CUDA
  // counts lower numbers as higher priority, so greatest is normally the smaller value.
  ASSERT_NE(least, greatest);
  struct Case {
    void (*create)(kovra::CudaStream&, std::string_view);
    int priority;
  };
  const Case cases[] = {{kovra::create_low_priority_stream, least},
                        {kovra::create_high_priority_stream, greatest},
                        {kovra::create_nonblocking_stream, 0}};
  for (const Case& c : cases) {
    kovra::CudaStream slot;
    c.create(slot, "create mining stream");
    cudaStream_t first = slot.get();
    c.create(slot, "create mining stream");
    ASSERT_NE(slot.get(), nullptr);
    int prio = 99;
    EXPECT_EQ(cudaStreamGetPriority(first, &prio), cudaErrorInvalidResourceHandle) << "old stream destroyed";
    unsigned flags = 0;
    ASSERT_EQ(cudaStreamGetPriority(slot.get(), &prio), cudaSuccess);
    ASSERT_EQ(cudaStreamGetFlags(slot.get(), &flags), cudaSuccess);
    EXPECT_EQ(prio, c.priority);
    EXPECT_EQ(flags, unsigned(cudaStreamNonBlocking));
    // The owner destroys its stream once.
    const cudaStream_t last = slot.get();
    slot.reset();
    EXPECT_EQ(cudaStreamGetPriority(last, &prio), cudaErrorInvalidResourceHandle);
  }
  (void)cudaGetLastError();

  kovra::CudaStream slot;
  // The count 1 makes the next call of this function fail. The caller's step must head the
  // message, and the slot must stay empty.
  standin::inject_fault("cudaStreamCreateWithPriority", 1, cudaErrorMemoryAllocation);
  EXPECT_EQ(thrown_text([&] { kovra::create_low_priority_stream(slot, "create proof stream"); }),
            "create proof stream: out of memory");
  EXPECT_FALSE(slot);
}

TEST_F(CudaUtil, EventCreatorsChooseTimingOrBlockingSync) {
  kovra::CudaEvent timing, sync;
  kovra::create_timing_event(timing, "create timing event");
  kovra::create_sync_event(sync, "create setup event");
  // Both events are recorded and the device is synchronized first, because cudaEventElapsedTime
  // also refuses an event that was never recorded. Without this, the refusal for sync would not
  // show that it was created without timing.
  ASSERT_EQ(cudaEventRecord(timing.get(), nullptr), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(sync.get(), nullptr), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  float ms = -1;
  EXPECT_EQ(cudaEventElapsedTime(&ms, timing.get(), timing.get()), cudaSuccess);
  EXPECT_EQ(cudaEventElapsedTime(&ms, sync.get(), sync.get()), cudaErrorInvalidResourceHandle)
      << "timing disabled";
  (void)cudaGetLastError();

  // A failed creation leaves the slot empty; the event it held is released.
  standin::inject_fault("cudaEventCreateWithFlags", 1, cudaErrorMemoryAllocation);
  EXPECT_EQ(thrown_text([&] { kovra::create_sync_event(sync, "create noise event"); }),
            "create noise event: out of memory");
  EXPECT_FALSE(sync);
}

TEST_F(CudaUtil, MemoryOwnersReleaseTheirAllocationOnce) {
  const std::size_t baseline = standin::live_allocations();
  {
    kovra::DeviceBuffer device = kovra::allocate_device(64, "device");
    kovra::PinnedBuffer pinned = kovra::allocate_pinned(16, "pinned");
    EXPECT_EQ(device.bytes(), 64u);
    EXPECT_EQ(pinned.bytes(), 16u);
    EXPECT_EQ(standin::live_allocations(), baseline + 2);
    // The move leaves device empty, so the end of the scope has two allocations to free, not
    // three. The zero-byte request below yields an empty buffer as well.
    kovra::DeviceBuffer moved = std::move(device);
    EXPECT_FALSE(device);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.bytes(), 64u);
    EXPECT_FALSE(kovra::allocate_device(0, "nothing"));
  }
  EXPECT_EQ(standin::live_allocations(), baseline);
  standin::inject_fault("cudaMalloc", 1, cudaErrorMemoryAllocation);
  // The failed allocation names the bytes it asked for.
  EXPECT_EQ(thrown_text([] { (void)kovra::allocate_device(64, "cudaMalloc a"); }),
            "cudaMalloc a 64 bytes: out of memory");
  EXPECT_EQ(standin::live_allocations(), baseline);
}

TEST_F(CudaUtil, RowCopiesReadTheRequestedRows) {
  constexpr int kRows = 4, kRowBytes = 8;
  std::vector<uint8_t> matrix(kRows * kRowBytes);
  // Byte i holds the value i, so row r holds 8r to 8r+7 and a copy from a wrong row or offset
  // cannot look right.
  for (size_t i = 0; i < matrix.size(); ++i) matrix[i] = static_cast<uint8_t>(i);
  void* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, matrix.size()), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d, matrix.data(), matrix.size(), cudaMemcpyHostToDevice), cudaSuccess);

  const auto rows = kovra::copy_device_rows_to_host(d, 1, 2, kRowBytes, "copy rows");
  EXPECT_EQ(rows, std::vector<uint8_t>(matrix.begin() + 8, matrix.begin() + 24));
  // The list order is kept and a repeated row takes space again: three entries give 24 bytes, with
  // row 3 at offset 0 and row 0 at offset 8.
  const auto gathered = kovra::gather_device_rows(d, {3, 0, 3}, kRowBytes, "gather rows");
  ASSERT_EQ(gathered.size(), 24u);
  EXPECT_EQ(std::vector<uint8_t>(gathered.begin(), gathered.begin() + 8),
            std::vector<uint8_t>(matrix.begin() + 24, matrix.end()));
  EXPECT_EQ(std::vector<uint8_t>(gathered.begin() + 8, gathered.begin() + 16),
            std::vector<uint8_t>(matrix.begin(), matrix.begin() + 8));

  // Two rows from row 3 would end at byte 40 of a 32-byte allocation. Row index 4 in the gather
  // below starts at byte 32, just past the end.
  EXPECT_EQ(thrown_text([&] { kovra::copy_device_rows_to_host(d, 3, 2, kRowBytes, "copy debug A' rows"); }),
            "copy debug A' rows: invalid argument");
  EXPECT_EQ(thrown_text([&] { kovra::gather_device_rows(d, {0, 4}, kRowBytes, "gather B columns"); }),
            "gather B columns: invalid argument");
  EXPECT_THROW(kovra::copy_device_rows_to_host(d, 0, 1, -8, "negative"), std::length_error);

  // An empty list never touches the device: the pending fault is still there afterwards.
  standin::inject_fault("cudaMemcpy", 1, cudaErrorUnknown);
  EXPECT_TRUE(kovra::gather_device_rows(d, {}, kRowBytes, "gather").empty());
  EXPECT_TRUE(kovra::copy_device_rows_to_host(d, 0, 0, kRowBytes, "copy").empty());
  uint8_t byte = 0;
  // This direct copy receives the injected fault, which an earlier cudaMemcpy would have used up.
  EXPECT_EQ(cudaMemcpy(&byte, d, 1, cudaMemcpyDeviceToHost), cudaErrorUnknown);
  (void)cudaGetLastError();
  cudaFree(d);
}

}  // namespace
