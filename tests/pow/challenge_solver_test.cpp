// The BLAKE3 challenge: the shared per-nonce math against the official library, the GPU
// solver on the stand-in, and the pool client answering a challenge with it on the
// submitting thread's own device.

#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <blake3.h>

#include <random>
#include <thread>

#include "common/error_text.h"
#include "common/standin_coverage.h"
#include "pool/client_harness.h"
#include "pow/challenge_core.h"
#include "pow/gpu/challenge_solver.h"
#include "standin/standin.h"

namespace kovra {
namespace {

namespace standin = kovra::standin;
using testing::error_of;

constexpr const char* kKernel = "kovra::solve_blake3_challenge_kernel";

std::array<uint8_t, 32> official_hash(const uint8_t seed[32], uint64_t nonce) {
  uint8_t input[40];
  std::copy(seed, seed + 32, input);
  // The nonce follows the seed with its lowest byte first: 0x0102 puts 0x02 at index 32 and 0x01
  // at index 33.
  for (int i = 0; i < 8; ++i) input[32 + i] = uint8_t(nonce >> (8 * i));
  std::array<uint8_t, 32> out;
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, input, sizeof input);
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

TEST(ChallengeCore, HashIsTheStandardBlake3OfSeedAndNonce) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 200; ++i) {
    uint8_t seed[32];
    for (uint8_t& b : seed) b = uint8_t(rng());
    // The first three rounds use 0, all ones and 2^32; the last has an empty lower half, so a hash
    // that dropped the upper 32 bits would confuse it with 0.
    const uint64_t nonce = i < 3 ? (i == 0 ? 0 : i == 1 ? ~uint64_t{0} : uint64_t{1} << 32) : rng();
    std::array<uint8_t, 32> h;
    challenge_core::challenge_hash(seed, nonce, h.data());
    EXPECT_EQ(h, official_hash(seed, nonce)) << "nonce " << nonce;
  }
}

TEST(ChallengeCore, LeadingZeroBits) {
  struct Case {
    uint8_t b0, b1;
    uint32_t bits;
    bool ok;
  };
  // The rows sit on both sides of a limit: 0x00 0x0f has 8 + 4 = 12 leading zero bits and passes
  // 12, while 0x00 0x10 has 8 + 3 = 11 and fails.
  const Case cases[] = {
      {0xff, 0xff, 0, true},  {0x00, 0xff, 8, true},   {0x01, 0x00, 8, false}, {0x00, 0x0f, 12, true},
      {0x00, 0x10, 12, false}, {0x7f, 0x00, 1, true},  {0x80, 0x00, 1, false}, {0x01, 0x00, 7, true},
      {0x01, 0x00, 8, false},  {0x00, 0x01, 15, true}, {0x00, 0x01, 16, false},
  };
  for (const Case& c : cases) {
    uint8_t h[32] = {c.b0, c.b1};
    // Bytes of 0xff end the run of zeros, so the count is decided by b0 and b1 alone.
    for (int i = 2; i < 32; ++i) h[i] = 0xff;
    EXPECT_EQ(challenge_core::leading_zero_bits_at_least(h, c.bits), c.ok)
        << int(c.b0) << " " << int(c.b1) << " bits " << c.bits;
  }
  // These are the ends of the range: an all-zero hash meets 256, and setting the very last bit
  // leaves 255.
  uint8_t zero[32] = {};
  EXPECT_TRUE(challenge_core::leading_zero_bits_at_least(zero, 256));
  zero[31] = 1;
  EXPECT_TRUE(challenge_core::leading_zero_bits_at_least(zero, 255));
  EXPECT_FALSE(challenge_core::leading_zero_bits_at_least(zero, 256));
}

class ChallengeSolver : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes first so that devices, logs and faults from an earlier test cannot affect
    // this one.
    standin::reset();
    standin::DeviceDesc a = standin::default_devices().at(0);
    KOVRA_SKIP_WITHOUT_IMAGE(a, kovra::coverage::unit::kChallengeSolver);
    standin::DeviceDesc b = a;
    b.name = "second GPU";
    standin::set_devices({a, b});
    for (int i = 0; i < 32; ++i) seed[i] = uint8_t(0xa0 + i);
  }
  uint8_t seed[32];
};

// The threads race for the flag, so the nonce is any qualifying one of the first launch's
// window, not necessarily the lowest.
TEST_F(ChallengeSolver, FindsAQualifyingNonceOfTheFirstWindow) {
  for (uint32_t bits : {0u, 8u, 12u}) {
    SCOPED_TRACE(bits);
    // Clearing the log for each difficulty lets the check below demand exactly one launch.
    standin::clear_launch_log();
    const size_t allocations = standin::live_allocations();
    const uint64_t nonce = solve_blake3_challenge(seed, bits);
    const auto h = official_hash(seed, nonce);
    EXPECT_TRUE(challenge_core::leading_zero_bits_at_least(h.data(), bits));
    // These two checks repeat the difficulty test by hand, so an error in
    // leading_zero_bits_at_least cannot hide a wrong nonce.
    if (bits == 8) EXPECT_EQ(h[0], 0);
    if (bits == 12) EXPECT_EQ(h[0] | (h[1] & 0xf0), 0);
    EXPECT_LT(nonce, kChallengeWindow);
    const auto launches = standin::launches_of(kKernel);
    // 32768 blocks of 256 threads are 8,388,608 threads, while 12 zero bits turn up about once in
    // 4096 hashes, so one launch is enough.
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].grid.x, 32768u);
    EXPECT_EQ(launches[0].block.x, 256u);
    EXPECT_EQ(launches[0].shared_mem, 0u);
    EXPECT_EQ(launches[0].stream, nullptr);
    EXPECT_EQ(launches[0].device, 0);
    EXPECT_EQ(standin::live_allocations(), allocations);
  }
  EXPECT_TRUE(standin::problems().empty());
}

TEST_F(ChallengeSolver, RefusalsAndFailuresFreeWhatWasAllocated) {
  const size_t allocations = standin::live_allocations();
  // The difficulty is refused before anything is launched, as the empty log shows.
  EXPECT_EQ(error_of([&] { solve_blake3_challenge(seed, 257); }), "BLAKE3 challenge difficulty exceeds 256 bits");
  EXPECT_TRUE(standin::launch_log().empty());

  const std::string launch_failed = std::string("solve_blake3_challenge_kernel: ") +
                                    cudaGetErrorString(cudaErrorLaunchFailure);
  standin::inject_fault("launch", 1, cudaErrorLaunchFailure);
  EXPECT_EQ(error_of([&] { solve_blake3_challenge(seed, 8); }), launch_failed);
  EXPECT_EQ(standin::live_allocations(), allocations);

  // Here an allocation fails partway: the message must name the buffer, and the live count must
  // return to where it began.
  standin::inject_fault("cudaMalloc", 3, cudaErrorMemoryAllocation);
  EXPECT_EQ(error_of([&] { solve_blake3_challenge(seed, 8); }),
            std::string("challenge nonce cudaMalloc: ") + cudaGetErrorString(cudaErrorMemoryAllocation));
  EXPECT_EQ(standin::live_allocations(), allocations);
  standin::clear_faults();
  // Reading the last error also resets it, so the provoked failure does not linger on this thread.
  cudaGetLastError();
}

TEST_F(ChallengeSolver, PoolChallengeIsSolvedOnTheSubmittingThreadsDevice) {
  using namespace kovra::testing;
  constexpr const char* kSeed = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
  ScriptedPool pool;
  std::string response;
  // The handshake uses ids 1 to 3, so the share is 4 and the challenge response 5. The pool holds
  // back the share's reply until the challenge is answered and confirms 5 before 4, so
  // submit_share has to pick out the reply that belongs to its own id.
  pool.add([&](PoolConnection& c) {
    c.handshake(1, "wallet.rig", "x");
    c.expect(R"({"id":4,"method":"mining.submit","params":["wallet.rig","job-1","QUJD"]})");
    c.send_line(std::string(R"({"id":null,"method":"vorex.challenge","params":{"seed":")") + kSeed +
                R"(","difficulty":10}})");
    response = c.read_line();
    c.send_line(R"({"id":5,"result":true,"error":null})");
    c.send_line(R"({"id":4,"result":true,"error":null})");
    c.wait_closed();
  });
  ClientHarness h;
  h.config.stratum_port = pool.port();
  StratumServices services = h.services();
  services.solve_challenge = [](const std::array<uint8_t, 32>& s, uint32_t bits, const std::function<bool()>& stop) {
    return solve_blake3_challenge(s, bits, stop);
  };
  StratumClient client(h.config, services);
  client.connect();
  const MiningJob job = client.wait_job();
  standin::clear_launch_log();
  std::string reply;
  // CUDA keeps the current device per thread, so choosing GPU 1 here leaves the main thread on its
  // own device. A solver run on another thread would show up as device 0 in the log.
  std::thread submitter([&] {
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);  // a submitting thread selects its own GPU
    reply = client.submit_share("QUJD", job);
  });
  submitter.join();
  EXPECT_EQ(reply, R"({"id":4,"result":true,"error":null})");
  // The script ends by waiting for the client to close, so the disconnect has to come before
  // wait_idle.
  client.disconnect();
  // The pool's thread writes response, so it is read only after the script has finished.
  ASSERT_TRUE(pool.wait_idle());
  for (const std::string& f : pool.failures()) ADD_FAILURE() << f;
  const std::string head = std::string(R"({"id":5,"method":"vorex.challenge_response","params":{"seed":")") + kSeed +
                           R"(","nonce":")";
  // This must hold before the substr below, which takes the 16 hex digits right after the prefix
  // as the nonce.
  ASSERT_EQ(response.rfind(head, 0), 0u) << response;
  const uint64_t nonce = std::stoull(response.substr(head.size(), 16), nullptr, 16);
  EXPECT_TRUE(challenge_nonce_ok(kSeed, nonce, 10));
  const auto launches = standin::launches_of(kKernel);
  // An empty list would make the device check in the loop pass without a launch.
  ASSERT_FALSE(launches.empty());
  for (const auto& l : launches) EXPECT_EQ(l.device, 1);
}

}  // namespace
}  // namespace kovra
