// The whole program on the stand-in, as a process: the command line reaches the mining
// driver through the entry, and the exit code is the run's result.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/run_command.h"
#include "common/standin_coverage.h"
#include "pool/test_pool.h"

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
       "error=\"--debug-gemm-tile requires --k multiple of 64: --k 100\""},
      // A GPU too small for the shape: the shape, the operands' size, the allocation and the
      // GPU's memory are named.
      {"KOVRA_STANDIN_DEVICES='8.6:NVIDIA GeForce RTX 3090:82:2' NO_COLOR=1 VOREX_XK_OFF=1",
       "--dry-run --devices 0 --max-attempts 1",
       "error=\"mining workspace for m=131072 n=131072 k=4096 rank=128 (A 536870912 bytes, B 536870912 bytes): "
       "cudaMalloc "},
      {"KOVRA_STANDIN_DEVICES='8.6:NVIDIA GeForce RTX 3090:82:2' NO_COLOR=1 VOREX_XK_OFF=1",
       "--dry-run --devices 0 --max-attempts 1",
       " bytes: out of memory (the GPU has 2147483648 bytes; --m and --n set the size)\"\n"},
      // No gateway at the socket: the path, the reason and the way to a pool instead.
      {kDevice, "--pool '' --m 256 --n 256 --k 2048 --max-attempts 1",
       "error=\"connect() failed for unix gateway /tmp/vorexgw.sock: No such file or directory (an empty --pool "
       "mines for a local gateway; --pool HOST mines for a pool)\"\n"},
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
// names the option (or variable) and the value; one bad value gives one exit code whichever
// way it came. A rank is checked against what the GPU's backend mines.
TEST(MinerCli, BadValuesAreNamedBeforeAnyGpuOrPoolWork) {
  // A pool that counts its connections: none may reach it.
  kovra::testing::ScriptedPool listening;
  const std::string pool = "--pool 127.0.0.1:" + std::to_string(listening.port()) +
                           " --address vrx1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqtrt39a ";
  // The backend's own kernel mines on every device here (no finder), unless a case says so.
  const std::string no_finder = " NO_COLOR=1 VOREX_XK_OFF=1 VOREX_XP_OFF=1";
  const std::string rtx4090 = "KOVRA_STANDIN_DEVICES='8.9:NVIDIA GeForce RTX 4090:128:24'" + no_finder;
  const std::string v100 = "KOVRA_STANDIN_DEVICES='7.0:Tesla V100-SXM2-16GB:80:16'" + no_finder;
  const std::string rtx2080 = "KOVRA_STANDIN_DEVICES='7.5:NVIDIA GeForce RTX 2080 Ti:68:11'" + no_finder;
  const std::string cmp = "KOVRA_STANDIN_DEVICES='8.0:NVIDIA CMP 170HX:70:8'" + no_finder;
  const std::string h100 = "KOVRA_STANDIN_DEVICES='9.0:NVIDIA H100 80GB HBM3:132:80'" + no_finder;
  const std::string rtx5090 = "KOVRA_STANDIN_DEVICES='12.0:NVIDIA GeForce RTX 5090:170:32'" + no_finder;
  const std::string shape = "--dry-run --devices 0 --max-attempts 1 --m 256 --n 256 --k 2048 ";
  const auto rank_line = [](const std::string& what, const std::string& backend, const std::string& ranks,
                            const std::string& advice = "; choose one of them with --rank") {
    return "error=\"unsupported mining rank: " + what + " on backend " + backend + ", which mines ranks " + ranks +
           advice + "\"\n";
  };
  const std::string backends =
      "' is not a backend: it must be volta, turing, ampere, cmp170hx, cmp170hx-dp2a, cmp170hx-scalar, ada, hopper, "
      "blackwell, blackwell-native, blackwell-b200, or blackwell-b300\"\n";
  const struct {
    std::string env;
    std::string args;
    int exit_code;
    std::string line;
  } cases[] = {
      // Ranks per backend, given, from a finder's profile, with and without a pool.
      {rtx4090, shape + "--rank 64", 1, rank_line("--rank 64", "ada_sm89", "128, 256 and 512")},
      {rtx4090, pool + "--rank 64", 1, rank_line("--rank 64", "ada_sm89", "128, 256 and 512")},
      {v100, shape + "--rank 256", 1, rank_line("--rank 256", "volta_sm70", "64 and 128")},
      {rtx2080, shape + "--rank 512", 1, rank_line("--rank 512", "turing_sm75", "64 and 128")},
      {kDevice, shape + "--rank 512", 1, rank_line("--rank 512", "ampere_sm8x", "64, 128 and 256")},
      {kDevice, pool + "--rank 1", 1, rank_line("--rank 1", "ampere_sm8x", "64, 128 and 256")},
      {cmp, shape + "--rank 64", 1, rank_line("--rank 64", "cmp170hx_sm80", "128 and 256")},
      {kDevice, shape + "--rank 256 --force-backend cmp170hx-dp2a", 1,
       rank_line("--rank 256", "cmp170hx_dp2a_int", "64 and 128")},
      {h100, shape + "--rank 64", 1, rank_line("--rank 64", "hopper_sm90", "128, 256 and 512")},
      {rtx5090, shape + "--rank 64", 1, rank_line("--rank 64", "blackwell_native_sm120", "128, 256 and 512")},
      {rtx5090, pool + "--rank 64 --force-backend blackwell", 1,
       rank_line("--rank 64", "blackwell_sm120", "128, 256 and 512")},
      {kXkDevice, pool + "--force-backend turing", 1,
       rank_line("--rank 256 (the xk finder's profile, whatever --rank says)", "turing_sm75", "64 and 128",
                 "; --gemm native turns the finder off")},
      {kDevice, shape + "--k 1000", 1,
       "error=\"unsupported mining k/rank shape: --k 1000 is not a positive multiple of --rank 128\"\n"},
      {kDevice, pool + "--k 1000", 1,
       "error=\"unsupported mining k/rank shape: --k 1000 is not a positive multiple of --rank 128\"\n"},
      {kDevice, "--dry-run --m -1", 1, "error=\"unsupported mining shape: --m -1 (m and n must be at least 1)\"\n"},
      {kDevice, "--dry-run --n 0", 1, "error=\"unsupported mining shape: --n 0 (m and n must be at least 1)\"\n"},
      // Numbers are read whole: what follows the digits is an error, never a different run.
      {kDevice, "--dry-run --max-attempts 1e6", 1, "error=\"--max-attempts: '1e6' is not an integer\"\n"},
      {kDevice, "--dry-run --status-interval 0.5", 1, "error=\"--status-interval: '0.5' is not an integer\"\n"},
      {kDevice, "--dry-run --m 2.5e2", 1, "error=\"--m: '2.5e2' is not an integer\"\n"},
      {std::string(kDevice) + " HEADLESS_MINER_STATUS_INTERVAL=0.5", "--dry-run", 1,
       "error=\"HEADLESS_MINER_STATUS_INTERVAL: '0.5' is not an integer\"\n"},
      {std::string(kDevice) + " HEADLESS_MINER_STRATUM_PORT=3334x", pool, 2,
       "error=\"HEADLESS_MINER_STRATUM_PORT has a non-numeric port: 3334x\"\n"},
      {kDevice, "--xk-native-bench=5x,3", 1, "error=\"--xk-native-bench: '5x' is not an integer\"\n"},
      {kDevice, "--xk-native-bench=10,129", 1,
       "error=\"--xk-native-bench: '129' is more nonces per launch than 128\"\n"},
      // One value, the same exit code from the option and from the variable.
      {kDevice, "--dry-run --status-interval 4294967306", 1,
       "error=\"--status-interval: '4294967306' is out of range (-2147483648 to 2147483647)\"\n"},
      {std::string(kDevice) + " HEADLESS_MINER_STATUS_INTERVAL=4294967306", "--dry-run", 1,
       "error=\"HEADLESS_MINER_STATUS_INTERVAL: '4294967306' is out of range (-2147483648 to 2147483647)\"\n"},
      {kDevice, pool + "--stratum-job-refresh-attempts 0", 2,
       "error=\"--stratum-job-refresh-attempts must be >= 1: 0\"\n"},
      {std::string(kDevice) + " HEADLESS_MINER_STRATUM_JOB_REFRESH_ATTEMPTS=0", pool, 2,
       "error=\"HEADLESS_MINER_STRATUM_JOB_REFRESH_ATTEMPTS must be >= 1: 0\"\n"},
      {kDevice, pool + "--stratum-port 0", 2, "error=\"--stratum-port port must be between 1 and 65535: 0\"\n"},
      {std::string(kDevice) + " HEADLESS_MINER_STRATUM_PORT=abc", pool, 2,
       "error=\"HEADLESS_MINER_STRATUM_PORT has a non-numeric port: abc\"\n"},
      // Unknown names, each under the option or variable it came from.
      {kDevice, pool + "--force-backend foo", 1, "error=\"--force-backend 'foo" + backends},
      {std::string(kDevice) + " HEADLESS_MINER_FORCE_BACKEND=foo", pool, 1,
       "error=\"HEADLESS_MINER_FORCE_BACKEND 'foo" + backends},
      {kDevice, pool + "--frobnicate", 1, "error=\"unknown argument: --frobnicate\"\n"},
      {std::string(kDevice) + " HEADLESS_MINER_CUDA_DEVICES=abc", pool, 2,
       "error=\"HEADLESS_MINER_CUDA_DEVICES: 'abc' is not a GPU index (use a comma-separated list like 0,1,2 or "
       "'all')\"\n"},
      {kDevice, "--dry-run --devices 5", 1,
       "error=\"--devices names GPU 5, but this machine has 1 GPU (0); --list-devices shows them\"\n"},
      {kDevice, "--dry-run --devices -1", 1,
       "error=\"--devices names GPU -1, but this machine has 1 GPU (0); --list-devices shows them\"\n"},
      {kDevice, "--dry-run --devices 0,,1", 1,
       "error=\"--devices names GPU 1, but this machine has 1 GPU (0); --list-devices shows them\"\n"},
      {std::string(kDevice) + " HEADLESS_MINER_CUDA_DEVICES=3", "--gpu-proof-bench --m 64 --n 64 --k 1024", 1,
       "error=\"HEADLESS_MINER_CUDA_DEVICES names GPU 3, but this machine has 1 GPU (0); --list-devices shows "
       "them\"\n"},
      {std::string(kDevice) + " HEADLESS_MINER_CUDA_DEVICES=1", "--xk-native-selftest", 1,
       "error=\"--xk-native-selftest runs on GPU 0 only, but HEADLESS_MINER_CUDA_DEVICES names 1\"\n"},
      {kDevice, "--xk-native-bench=abc", 1, "error=\"--xk-native-bench: 'abc' is not an integer\"\n"},
      {kDevice, "--devices 1 --xk-native-selftest", 1,
       "error=\"--xk-native-selftest runs on GPU 0 only, but --devices names 1\"\n"},
  };
  for (const auto& c : cases) {
    // Each case ends in well under a second; a run that wrongly went on to mine (or to retry the
    // pool, which closes every connection) is killed, and fails on its exit code.
    const Result r = run(c.env + " timeout -s KILL 30", c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.line), std::string::npos) << c.args << "\n" << r.output;
    size_t errors = 0;
    for (size_t at = r.output.find("level=ERROR"); at != std::string::npos; at = r.output.find("level=ERROR", at + 1))
      ++errors;
    EXPECT_EQ(errors, 1u) << c.args << "\n" << r.output;
    for (const char* work : {"reconnect_failed", "starting profile_m=", "workspace_ready", "[xk]", "mining_backend="}) {
      EXPECT_EQ(r.output.find(work), std::string::npos) << c.args << " reached " << work << "\n" << r.output;
    }
  }
  EXPECT_EQ(listening.connections(), 0) << "a run with a bad value contacted the pool";
}

// A one-GPU check given several GPUs says which one it checks.
TEST(MinerCli, GpuProofBenchNamesTheGpuItChecks) {
  KOVRA_SKIP_WITHOUT_IMAGE(rtx3090(), kovra::coverage::unit::kGpuProof);
  const Result r = run("KOVRA_STANDIN_DEVICES='8.6:NVIDIA GeForce RTX 3090:82:24;8.6:B:82:24' NO_COLOR=1",
                       "--devices 1,0 --gpu-proof-bench --m 128 --n 128 --k 1024 --rank 64 --force-backend ampere");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("component=benchmark gpu_proof_bench device=1 devices=1,0 checked=first_listed_only "
                          "name=\"B\"\n"),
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
  // With one GPU too, the line names the GPU it checked.
  EXPECT_NE(r.output.find("component=benchmark gpu_proof_bench device=0 devices=0 name=\"NVIDIA GeForce RTX 3090\"\n"),
            std::string::npos)
      << r.output;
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
