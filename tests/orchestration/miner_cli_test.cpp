// The whole program on the stand-in, as a process: the command line reaches the mining
// driver through the entry, and the exit code is the run's result.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/run_command.h"
#include "common/standin_coverage.h"

namespace {

using Result = kovra::testing::CommandResult;

Result run(const std::string& env, const std::string& args) {
  return kovra::testing::run_command(env + " " KOVRA_MINER_STANDIN " " + args + " 2>&1");
}

// An 8.6 device mining with the backend's own kernels (the xk finder, which the path gates
// choose there, is switched off; its modes are tested below and in xk_modes_test).
const char* const kDevice = "KOVRA_STANDIN_DEVICES='8.6:NVIDIA GeForce RTX 3090:82:24' NO_COLOR=1 VOREX_XK_OFF=1";
const char* const kXkDevice = "KOVRA_STANDIN_DEVICES='8.6:NVIDIA GeForce RTX 3090:82:24' NO_COLOR=1";

// The device of kDevice, for the images it needs.
kovra::standin::DeviceDesc rtx3090() {
  return kovra::coverage::fake_device("NVIDIA GeForce RTX 3090", 8, 6);
}

TEST(MinerCli, OfflineDryRunEndsAfterMaxAttempts) {
  KOVRA_SKIP_WITHOUT_MINING_IMAGE(rtx3090(), kovra::coverage::unit::kAmpere);
  const Result r = run(kDevice,
                       "--dry-run --max-attempts 2 --m 256 --n 256 --k 2048 --rank 128 --force-backend ampere "
                       "--status-interval 1");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("component=miner workspace_ready reason=startup profile_m=256"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("gpu=0:NVIDIA GeForce RTX 3090 component=miner status attempts=1 hits=0"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("level=ERROR"), std::string::npos) << r.output;
}

// A 7.0 GPU is listed with the Volta backend, which mines there: the offline dry run ends
// without an error, and every unit a Volta run launches carries 7.0 machine code.
TEST(MinerCli, VoltaIsListedAndMinesOn70) {
  const char* const v100_env = "KOVRA_STANDIN_DEVICES='7.0:Tesla V100-SXM2-16GB:80:16' NO_COLOR=1";
  const Result listing = run(v100_env, "--list-devices");
  EXPECT_EQ(listing.exit_code, 0) << listing.output;
  EXPECT_EQ(listing.output,
            "CUDA devices available for --devices:\n"
            "  0: Tesla V100-SXM2-16GB cc=7.0 backend=volta memory_gib=16.00 sms=80\n");

  namespace unit = kovra::coverage::unit;
  const kovra::standin::DeviceDesc v100 = kovra::coverage::fake_device("Tesla V100-SXM2-16GB", 7, 0);
  KOVRA_SKIP_WITHOUT_IMAGE(v100, unit::kVolta, unit::kNoise, unit::kTensorHash, unit::kGpuProof,
                           unit::kChallengeSolver);
  for (const char* k : {unit::kVolta, unit::kNoise, unit::kTensorHash, unit::kGpuProof, unit::kChallengeSolver}) {
    EXPECT_TRUE(kovra::coverage::unit_runs_on(k, v100)) << k;
  }
  const Result r = run(v100_env, "--dry-run --max-attempts 2 --m 256 --n 256 --k 2048 --rank 128 --status-interval 1");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("gpu=0:Tesla V100-SXM2-16GB component=miner status attempts=1"), std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("level=ERROR"), std::string::npos) << r.output;
}

TEST(MinerCli, MiningErrorsEndWithOneErrorLineAndExitCode1) {
  const struct {
    const char* env;
    const char* args;
    const char* error;
  } cases[] = {
      {"KOVRA_STANDIN_DEVICES= NO_COLOR=1", "--dry-run --max-attempts 1", "error=\"cudaGetDeviceCount failed: "},
      // A profile whose tensor hash would not be its Merkle root.
      {kDevice, "--dry-run --max-attempts 1 --m 64 --n 64 --k 1024 --rank 64 --force-backend ampere",
       "error=\"mining profile m=64 n=64 k=1024 rank=64: A (m x k = 65536 bytes) has no Merkle root from the "
       "tensor hash"},
      {"KOVRA_STANDIN_DEVICES='8.6:A:82:24;8.6:B:82:24' NO_COLOR=1", "--dry-run --devices 0,1",
       "error=\"--devices with multiple GPUs currently requires Stratum mode: GPUs 0,1 are selected"},
      // Several GPUs in a one-GPU check: the GPUs chosen are named, also when no --devices was given.
      {"KOVRA_STANDIN_DEVICES='8.6:A:82:24;8.6:B:82:24' NO_COLOR=1", "--dump-coords",
       "error=\"--devices with multiple GPUs is not supported for debug modes: GPUs 0,1 are selected (without "
       "--devices, every GPU is); choose one with --devices N\"\n"},
      // The exact kernels exist for 12.0 only: elsewhere their first launch ends the check.
      {kDevice, "--debug-native-exact-rank-tile --force-backend ampere",
       "error=\"native_exact_debug_rank_tile: no kernel image is available for execution on the device\""},
      {kDevice, "--debug-gemm-tile --k 100 --force-backend ampere",
       "error=\"--debug-gemm-tile requires --k multiple of 64\""},
      // A tensor-hash setting the hash does not take is named before any hash runs.
      {"KOVRA_STANDIN_DEVICES='8.6:NVIDIA GeForce RTX 3090:82:24' NO_COLOR=1 VOREX_XK_OFF=1 VOREX_HASH_THREADS=100",
       "--dry-run --max-attempts 1 --m 256 --n 256 --k 2048",
       "error=\"VOREX_HASH_THREADS='100' is not supported; it takes 128, 256 or 512 (unset: 256)\""},
      {"KOVRA_STANDIN_DEVICES='8.6:NVIDIA GeForce RTX 3090:82:24' NO_COLOR=1 VOREX_XK_OFF=1 VOREX_HASH_STAGES=5",
       "--dry-run --max-attempts 1 --m 256 --n 256 --k 2048",
       "error=\"VOREX_HASH_STAGES='5' is not supported; it takes 2, 3 or 4 (unset: 4)\""},
      {"KOVRA_STANDIN_DEVICES='8.6:NVIDIA GeForce RTX 3090:82:24' NO_COLOR=1 VOREX_XK_OFF=1 VOREX_HASH_LEAVES=2048",
       "--dry-run --max-attempts 1 --m 256 --n 256 --k 2048",
       "error=\"VOREX_HASH_LEAVES='2048' is not supported; it takes 256, 512 or 1024 (unset: 256)\""},
  };
  for (const auto& c : cases) {
    const Result r = run(c.env, c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.error), std::string::npos) << c.args << "\n" << r.output;
    size_t errors = 0;
    for (size_t at = r.output.find("level=ERROR"); at != std::string::npos; at = r.output.find("level=ERROR", at + 1))
      ++errors;
    EXPECT_EQ(errors, 1u) << r.output;
  }
}

// Values the run cannot use end it before any GPU work or pool contact, with one line that
// names the option (or variable) and the value.
TEST(MinerCli, BadValuesAreNamedBeforeAnyGpuOrPoolWork) {
  // Nothing listens on this port: a run that reached the pool would log its reconnects.
  const std::string pool = "--pool 127.0.0.1:1 --address vrx1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqtrt39a ";
  const struct {
    std::string env;
    std::string args;
    int exit_code;
    std::string line;
  } cases[] = {
      {kDevice, "--dry-run --devices 0 --k 1000", 1,
       "error=\"unsupported mining k/rank shape: --k 1000 is not a positive multiple of --rank 128\"\n"},
      {kDevice, pool + "--k 1000", 1,
       "error=\"unsupported mining k/rank shape: --k 1000 is not a positive multiple of --rank 128\"\n"},
      {kDevice, "--dry-run --rank 1", 1,
       "error=\"unsupported mining k/rank shape: --rank 1 (the noise ranks are 64, 128, 256 and 512)\"\n"},
      {kDevice, pool + "--rank 1", 1,
       "error=\"unsupported mining k/rank shape: --rank 1 (the noise ranks are 64, 128, 256 and 512)\"\n"},
      {kDevice, "--dry-run --m -1", 1, "error=\"unsupported mining shape: --m -1 (m and n must be at least 1)\"\n"},
      {kDevice, "--dry-run --n 0", 1, "error=\"unsupported mining shape: --n 0 (m and n must be at least 1)\"\n"},
      {kDevice, "--dry-run --devices 5", 1,
       "error=\"--devices names GPU 5, but this machine has 1 GPU (0); --list-devices shows them\"\n"},
      {kDevice, "--dry-run --devices -1", 1,
       "error=\"--devices names GPU -1, but this machine has 1 GPU (0); --list-devices shows them\"\n"},
      {kDevice, "--dry-run --devices 0,,1", 1,
       "error=\"--devices names GPU 1, but this machine has 1 GPU (0); --list-devices shows them\"\n"},
      {std::string(kDevice) + " HEADLESS_MINER_CUDA_DEVICES=3", "--gpu-proof-bench --m 64 --n 64 --k 1024", 1,
       "error=\"--devices names GPU 3, but this machine has 1 GPU (0); --list-devices shows them\"\n"},
      {kDevice, "--xk-native-bench=abc", 1, "error=\"--xk-native-bench: 'abc' is not an integer\"\n"},
      {kDevice, "--xk-native-bench=10,0", 1, "error=\"--xk-native-bench: '0' is out of range (1 to 128)\"\n"},
      {kDevice, "--devices 1 --xk-native-selftest", 1,
       "error=\"--xk-native-selftest runs on GPU 0 only, but --devices names 1\"\n"},
      {kDevice, pool + "--stratum-port 0", 2, "error=\"--stratum-port port must be between 1 and 65535: 0\"\n"},
      {std::string(kDevice) + " HEADLESS_MINER_STRATUM_PORT=abc", pool, 2,
       "error=\"HEADLESS_MINER_STRATUM_PORT port must be between 1 and 65535: abc\"\n"},
  };
  for (const auto& c : cases) {
    const Result r = run(c.env, c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.line), std::string::npos) << c.args << "\n" << r.output;
    size_t errors = 0;
    for (size_t at = r.output.find("level=ERROR"); at != std::string::npos; at = r.output.find("level=ERROR", at + 1))
      ++errors;
    EXPECT_EQ(errors, 1u) << c.args << "\n" << r.output;
    for (const char* work : {"reconnect_failed", "starting profile_m=", "scheduling=", "[xk]", "mining_backend="}) {
      EXPECT_EQ(r.output.find(work), std::string::npos) << c.args << " reached " << work << "\n" << r.output;
    }
  }
}

// A one-GPU check given several GPUs says which one it checks.
TEST(MinerCli, GpuProofBenchNamesTheGpuItChecks) {
  KOVRA_SKIP_WITHOUT_IMAGE(rtx3090(), kovra::coverage::unit::kGpuProof);
  const Result r = run("KOVRA_STANDIN_DEVICES='8.6:NVIDIA GeForce RTX 3090:82:24;8.6:B:82:24' NO_COLOR=1",
                       "--devices 1,0 --gpu-proof-bench --m 128 --n 128 --k 1024 --rank 64 --force-backend ampere");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("component=benchmark gpu_proof_bench device=1 devices=1,0 checked=first_listed_only\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find(" bytes_match=true first_mismatch=0 "), std::string::npos) << r.output;
}

// The replay check of a directory that is not there says so (not "invalid k=0").
TEST(MinerCli, ReplayCheckOfAMissingDirectoryNamesIt) {
  const Result r = run(kDevice, "--gemm-replay-check /nonexistent-kovra-dump");
  EXPECT_EQ(r.exit_code, 2) << r.output;
  EXPECT_NE(r.output.find("\n[replaychk] cannot read the dump directory '/nonexistent-kovra-dump': No such file or "
                          "directory\n"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("invalid k="), std::string::npos) << r.output;
}

kovra::standin::DeviceDesc rtx5090() {
  return kovra::coverage::fake_device("NVIDIA GeForce RTX 5090", 12, 0);
}

// The native exact self-test prints its report line; mismatches end the run with exit code
// 1 (a 128-wide debug tile, Ampere's, leaves half the checked tile unwritten and says so).
TEST(MinerCli, NativeExactSelfTestReportsAndFailsOnMismatches) {
  KOVRA_SKIP_WITHOUT_IMAGE(rtx5090(), "vorex_blackwell_native_exact::debug_rank_tile_kernel",
                           kovra::coverage::unit::kBlackwell, kovra::coverage::unit::kAmpere);
  const char* env = "KOVRA_STANDIN_DEVICES='12.0:NVIDIA GeForce RTX 5090:170:32' NO_COLOR=1";
  const Result ok = run(env, "--debug-native-exact-rank-tile --force-backend blackwell");
  EXPECT_EQ(ok.exit_code, 0) << ok.output;
  EXPECT_NE(ok.output.find(
                "\ndebug_native_exact_rank_tile candidates=256 hash_mismatches=0 "
                "transcript_mismatches=0 owner_hash_mismatches=0 owner_transcript_mismatches=0 "
                "backend_hash_mismatches=0 backend_bad_counts=0 full_rank_steps=32 "
                "full_owner_transcript_mismatches=0 full_tile_hash_mismatches=0 "
                "full_tile_transcript_mismatches=0\n"),
            std::string::npos)
      << ok.output;
  EXPECT_EQ(ok.output.find("level=ERROR"), std::string::npos) << ok.output;

  const Result half = run(env, "--debug-native-exact-rank-tile --force-backend ampere");
  EXPECT_EQ(half.exit_code, 1) << half.output;
  EXPECT_NE(half.output.find(" backend_bad_counts=16384 "), std::string::npos) << half.output;
  EXPECT_NE(half.output.find(" checked_tile=128x256 backend_written_tile=128x128\n"),
            std::string::npos)
      << half.output;
  EXPECT_NE(half.output.find("component=debug native exact rank-tile check found mismatches"),
            std::string::npos)
      << half.output;
}

// The datacenter Blackwell entries are listed but not built: a run on a 10.x GPU, or with a
// datacenter backend forced, ends before any GPU work with one line naming what is missing.
TEST(MinerCli, DatacenterBlackwellRunEndsWithOneError) {
  const char* const b200 = "KOVRA_STANDIN_DEVICES='10.0:NVIDIA B200:148:180' NO_COLOR=1";
  const struct {
    const char* env;
    const char* args;
    const char* error;
  } cases[] = {
      {b200, "--dry-run --max-attempts 1", "backend=blackwell_b200_sm100 cc=10.0"},
      {"KOVRA_STANDIN_DEVICES='10.3:NVIDIA B300:148:268' NO_COLOR=1", "--dry-run --max-attempts 1",
       "backend=blackwell_b300_sm103 cc=10.3"},
      {b200, "--gpu-proof-bench --m 64 --n 64 --k 1024", "backend=blackwell_b200_sm100 cc=10.0"},
      {"KOVRA_STANDIN_DEVICES='12.0:NVIDIA GeForce RTX 5090:170:32' NO_COLOR=1",
       "--dry-run --max-attempts 1 --force-backend blackwell-b300", "backend=blackwell_b300_sm103 cc=12.0"},
  };
  for (const auto& c : cases) {
    const Result r = run(c.env, c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(std::string("error=\"datacenter Blackwell backend is not built into this binary (") +
                            c.error + ")\"\n"),
              std::string::npos)
        << c.args << "\n" << r.output;
    EXPECT_EQ(r.output.find("no kernel image"), std::string::npos) << r.output;
    size_t errors = 0;
    for (size_t at = r.output.find("level=ERROR"); at != std::string::npos; at = r.output.find("level=ERROR", at + 1))
      ++errors;
    EXPECT_EQ(errors, 1u) << c.args << "\n" << r.output;
  }
}

// The kernel checks from the command line: their reports on standard output, exit code 0
// for twins that compute what the CPU computes.
// The xk native one-shot modes run on device 0 in a context of their own: the self-test
// agrees on every lane; a device without an xk image ends either mode with its DRV line.
TEST(MinerCli, XkNativeSelfTestAndBenchmarkStartup) {
  const Result lanes = run(kXkDevice, "--xk-native-selftest");
  EXPECT_EQ(lanes.exit_code, 0) << lanes.output;
  EXPECT_NE(lanes.output.find("[xk] native-selftest NVIDIA GeForce RTX 3090: 64/64 lanes emit CONSENSUS a_noise_seed"),
            std::string::npos)
      << lanes.output;
  const char* a100 = "KOVRA_STANDIN_DEVICES='8.0:NVIDIA A100:108:40' NO_COLOR=1";
  const Result bench = run(a100, "--xk-native-bench=1,1");
  EXPECT_EQ(bench.exit_code, 1);
  EXPECT_NE(bench.output.find("[xk] DRV xk_load_module(&mod) @ 1054: "), std::string::npos) << bench.output;
  const Result none = run("KOVRA_STANDIN_DEVICES= NO_COLOR=1", "--xk-native-selftest");
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.output.find(" @ 1154: "), std::string::npos) << none.output;
}

// A finder that mines with its own profile says so in one INFO line when that replaces a shape
// given on the command line, naming both; nothing is said when no shape was given, when the
// shapes agree, or when the backend's own kernel mines.
TEST(MinerCli, FinderProfileReplacingTheGivenShapeIsLogged) {
  KOVRA_SKIP_WITHOUT_MINING_IMAGE(rtx3090(), kovra::coverage::unit::kAmpere);
  const std::string xk = std::string(kXkDevice) + " VOREX_XK_M=256 VOREX_XK_N=256";
  const char* const finder = " finder_m=256 finder_n=256 finder_k=4096 finder_rank=256\n";
  const struct {
    std::string env;
    const char* args;
    std::string line;  // empty: none
  } cases[] = {
      {xk, "--m 256 --n 256 --k 2048",
       std::string("component=miner finder_profile_replaces_given finder=xk given_m=256 given_n=256 given_k=2048 "
                   "given_rank=128") + finder},
      {xk, "--rank 64",
       std::string("finder_profile_replaces_given finder=xk given_m=131072 given_n=131072 given_k=4096 given_rank=64") +
           finder},
      {xk, "", ""},
      {xk, "--m 256 --n 256 --k 4096 --rank 256", ""},
      {kDevice, "--m 256 --n 256 --k 2048", ""},
  };
  for (const auto& c : cases) {
    const std::string args = std::string("--dry-run --max-attempts 1 ") + c.args;
    const Result r = run(c.env, args);
    EXPECT_EQ(r.exit_code, 0) << args << "\n" << r.output;
    size_t lines = 0;
    for (size_t at = r.output.find("finder_profile_replaces_given"); at != std::string::npos;
         at = r.output.find("finder_profile_replaces_given", at + 1))
      ++lines;
    EXPECT_EQ(lines, c.line.empty() ? 0u : 1u) << args << "\n" << r.output;
    if (!c.line.empty()) EXPECT_NE(r.output.find(c.line), std::string::npos) << args << "\n" << r.output;
  }
}

TEST(MinerCli, KernelChecks) {
  KOVRA_SKIP_WITHOUT_MINING_IMAGE(rtx3090(), kovra::coverage::unit::kAmpere);
  const struct {
    const char* args;
    const char* report;
  } cases[] = {
      {"--dump-coords --force-backend ampere", "\nbackend=ampere_sm8x threads="},
      {"--debug-gemm-tile --k 128 --force-backend ampere", "\ndebug_gemm_tile k=128 mismatches=0 bad_counts=0\n"},
      // "--debug-dump" alone: a dry run whose every hit is replayed and compared.
      {"--debug-dump --debug-logs --max-attempts 1 --m 256 --n 256 --k 2048 --rank 128 --force-backend ampere",
       "\njackpot_debug_result all GPU per-step jackpot entries match CPU replay for the winning candidate\n"},
      {"--debug-dump --debug-logs --max-attempts 1 --m 256 --n 256 --k 2048 --rank 128 --force-backend ampere",
       " component=jackpot_verify ok\n"},
  };
  for (const auto& c : cases) {
    const Result r = run(kDevice, c.args);
    EXPECT_EQ(r.exit_code, 0) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.report), std::string::npos) << c.args << "\n" << r.output;
    EXPECT_EQ(r.output.find("level=ERROR"), std::string::npos) << r.output;
  }
}

TEST(MinerCli, GpuProofBench) {
  KOVRA_SKIP_WITHOUT_IMAGE(rtx3090(), kovra::coverage::unit::kGpuProof);
  const Result r = run(kDevice, "--gpu-proof-bench --m 128 --n 128 --k 1000 --rank 64");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("mining_backend=ampere_sm8x\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(" bytes_match=true first_mismatch=0 "), std::string::npos) << r.output;
}

// A TLS trust file that is a FIFO (nobody writes to it) ends the run at once with one error
// line and exit code 1, before any connection: it is never opened for a blocking read.
TEST(MinerCli, ATrustFileThatIsAFifoEndsTheRunWithOneLine) {
  char dir[] = "/tmp/kovra-cli-trust-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/ca.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Result r = run(kDevice, "--pool 127.0.0.1:1 --tls --tls-ca-file " + fifo +
                                    " --address vrx1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqtrt39a"
                                    " --force-backend ampere");
  ::unlink(fifo.c_str());
  ::rmdir(dir);
  EXPECT_EQ(r.exit_code, 1) << r.output;
  const size_t line = r.output.find("level=ERROR");
  ASSERT_NE(line, std::string::npos) << r.output;
  const std::string error = r.output.substr(line, r.output.find('\n', line) - line);
  EXPECT_NE(error.find("TLS CA file load failed path="), std::string::npos) << error;
  EXPECT_NE(error.find(fifo), std::string::npos) << error;
  EXPECT_NE(error.find(": not a regular file"), std::string::npos) << error;
  EXPECT_EQ(r.output.find("reconnect_failed"), std::string::npos) << r.output;
  size_t errors = 0;
  for (size_t at = r.output.find("level=ERROR"); at != std::string::npos; at = r.output.find("level=ERROR", at + 1))
    ++errors;
  EXPECT_EQ(errors, 1u) << r.output;
}

}  // namespace
