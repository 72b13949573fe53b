#pragma once
// What the pool-run tests share: the scripted pool's job, its handshake, a share reader that
// verifies every share from the job alone, and the miner's configuration against it.
#include <standin/standin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "frame/config.h"
#include "frame/util.h"
#include "orchestration/run_miner.h"
#include "orchestration/stratum_session.h"
#include "pool/json_fields.h"
#include "pow/gpu/challenge_solver.h"
#include "pool/target.h"
#include "pool/test_certs.h"
#include "pool/test_pool.h"
#include "share_verifier.h"

namespace kovra::pool_run {

using testing::PoolConnection;
using testing::ScriptedPool;

inline constexpr int kM = 256, kN = 256, kK = 2048, kRank = 128;
// The easiest share target whose scaled value still fits 256 bits: nearly every candidate
// hits, so every attempt reports one and the scripts can count shares.
inline const char* const kNbits = "1e3fffff";
inline const std::string kHeaderHex = "0011223344556677";

inline standin::DeviceDesc ampere() {
  standin::DeviceDesc d;
  d.name = "NVIDIA GeForce RTX 3090";
  d.major = 8;
  d.minor = 6;
  return d;
}

// 2 x 64 and 8 x 16 cells alike: the tile patterns of every GEMM path open 128 cells.
inline Uint256 share_target() { return scale_target(compact_to_target(0x1e3fffff), 2u * 64u * kK); }

// What the pool saw.
struct Shares {
  std::mutex m;
  int valid = 0;
  std::vector<std::string> invalid;
  std::vector<std::string> job_ids;
};

// The profile and share target a share is verified with: the announced ones, unless a finder
// replaced the profile. Shares of the jobs listed are verified with their own header.
struct ShareProfile {
  int m = kM, n = kN, k = kK, rank = kRank;
  Uint256 target = share_target();
  std::map<std::string, std::string> job_headers;  // job id -> header hex; others: kHeaderHex

  const std::string& header_of(const std::string& job_id) const {
    const auto it = job_headers.find(job_id);
    return it == job_headers.end() ? kHeaderHex : it->second;
  }
};

// Handshake of one miner connection (request ids first..first+2), any login with the prefix,
// announcing the profile's m, n, k and rank.
inline void miner_handshake(PoolConnection& c, int first_id, const std::string& job_id, const std::string& login_prefix,
                            const char* nbits = kNbits, const ShareProfile& profile = ShareProfile()) {
  c.expect_request(first_id, "mining.configure", R"([["vorex/v1"],{}])");
  c.send_line("{\"id\":" + std::to_string(first_id) + R"(,"result":{"vorex/v1":true},"error":null})");
  c.expect_request(first_id + 1, "mining.subscribe", R"(["kovra-miner/1.8.6"])");
  c.send_line("{\"id\":" + std::to_string(first_id + 1) + R"(,"result":[[],"00",4],"error":null})");
  const std::string auth = c.read_line();
  if (auth.find("\"method\":\"mining.authorize\",\"params\":[\"" + login_prefix) == std::string::npos) {
    throw testing::ScriptAbort{"unexpected authorize: " + auth};
  }
  c.send_line("{\"id\":" + json_integer_field(auth, "id") + R"(,"result":true,"error":null})");
  c.send_line(testing::params_line(profile.m, profile.n, profile.k, profile.rank));
  c.send_line(testing::notify_line(job_id, profile.header_of(job_id), nbits, "true"));
}

// Reads one share request, verifies it with the job key of the given tile pattern pair (that
// of the miner's GEMM path: 3 by default, 2 for the Hopper backend, 1 for the external
// kernel's sub-tiles) and returns its id.
inline std::string read_share(PoolConnection& c, Shares& shares, int pattern_pair = 3,
                              const ShareProfile& profile = ShareProfile()) {
  for (;;) {
    // Long enough for a share mined and proven under a sanitizer on a loaded machine.
    const std::string line = c.read_line(120000);
    if (line.find("\"method\":\"mining.submit\"") == std::string::npos) continue;
    const auto params = split_json_array(json_array_field(line, "params"));
    const std::string job_id = unquote_json_scalar(params.at(1));
    const std::string proof = unquote_json_scalar(params.at(2));
    std::vector<uint8_t> bytes;
    std::string why;
    try {
      bytes = [&] {
        std::vector<uint8_t> out;
        uint32_t acc = 0;
        int bits = 0;
        for (char ch : proof) {
          if (ch == '=') break;
          const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
          const char* p = std::strchr(alphabet, ch);
          if (p == nullptr || ch == '\0') throw std::runtime_error("share is not Base64");
          acc = (acc << 6) | static_cast<uint32_t>(p - alphabet);
          bits += 6;
          if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
          }
        }
        return out;
      }();
      why = testing::verify_share(bytes, hex_decode(profile.header_of(job_id)), profile.m, profile.n, profile.k, profile.rank,
                                  profile.target, pattern_pair);
    } catch (const std::exception& e) {
      why = e.what();
    }
    std::lock_guard<std::mutex> l(shares.m);
    shares.job_ids.push_back(job_id);
    if (why.empty()) {
      ++shares.valid;
    } else {
      shares.invalid.push_back(why);
    }
    return json_integer_field(line, "id");
  }
}

inline std::string accepted(const std::string& id) { return "{\"id\":" + id + R"(,"result":true,"error":null})"; }

inline Config pool_config(const ScriptedPool& pool, bool tls) {
  Config cfg;
  cfg.m = kM;
  cfg.n = kN;
  cfg.k = kK;
  cfg.rank = kRank;
  cfg.rank_given = true;
  cfg.force_backend = "ampere";
  cfg.pool_host = "127.0.0.1";
  cfg.pool_requested = true;
  cfg.stratum_port = pool.port();
  cfg.tls = tls;
  cfg.tls_ca_file = testing::test_certificates().ca_file;
  cfg.login = "wallet.rig";
  cfg.password = "x";
  cfg.max_attempts = 2;
  cfg.status_interval_s = 0;
  cfg.devices = {0};
  return cfg;
}

// The profile a test's finder imposes in place of the product's (which only GPU-sized planes
// reach): present exactly when the run's own finder profile is.
inline std::function<std::optional<FinderProfile>()> scaled_finder_profile(const MinerRun& run,
                                                                        const FinderProfile& small) {
  return [real = run_finder_profile(run), small]() -> std::optional<FinderProfile> {
    if (!real()) return std::nullopt;
    return small;
  };
}

// Pool sessions with short time-outs and no back-off sleeps. A share's reply may take as long
// as the pool's own check of the share (the test pool verifies every proof on the CPU, slow
// for long k or under a sanitizer): a shorter bound would count shares the pool accepts as
// dropped. Tests of a silent pool pass their own bound.
// With gpu_solver, pool challenges are solved by the program's own solver on the GPU; with
// a finder profile, a finder that mines imposes it instead of its own.
// `adjust`, when set, changes the services last (a test's own bounds, the real back-off).
inline PoolSessionFactory quick_sessions(int32_t submit_read_ms = 120000, bool gpu_solver = false,
                                         std::optional<FinderProfile> finder = std::nullopt,
                                         std::function<void(StratumServices&)> adjust = {}) {
  return [submit_read_ms, gpu_solver, finder, adjust](const Config& cfg, MinerRun& run) {
    StratumServices s;
    s.finder_profile = finder ? scaled_finder_profile(run, *finder) : run_finder_profile(run);
    s.rank_refusal = run_rank_refusal(run);
    s.timeouts.connect_ms = 3000;
    s.timeouts.tls_handshake_ms = 3000;
    s.timeouts.initial_challenge_ms = 50;
    s.timeouts.handshake_read_ms = 3000;
    s.timeouts.wait_job_ms = 5000;
    s.timeouts.rpc_read_ms = 5000;
    s.timeouts.submit_read_ms = submit_read_ms;
    s.timeouts.write_ms = 3000;
    s.timeouts.drain_reconnect_ms = 500;
    s.sleep_ms = [](int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(ms, 20))); };
    s.solve_challenge = [](const std::array<uint8_t, 32>& seed, uint32_t bits, const std::function<bool()>&) {
      return testing::solve_challenge_on_cpu(seed.data(), bits);
    };
    if (gpu_solver) {
      s.solve_challenge = [](const std::array<uint8_t, 32>& seed, uint32_t bits, const std::function<bool()>& stop) {
        return solve_blake3_challenge(seed, bits, stop);
      };
    }
    if (adjust) adjust(s);
    return open_stratum_session(cfg, std::move(s));
  };
}

// The counts of a run's closing line ("share_totals accepted=.. rejected=.. dropped=.. found=..").
struct ShareTotals {
  int accepted = -1, rejected = -1, dropped = -1, found = -1;
};
inline ShareTotals share_totals_of(const std::string& out) {
  ShareTotals t;
  const size_t at = out.rfind("share_totals ");
  if (at == std::string::npos) return t;
  std::sscanf(out.c_str() + at, "share_totals accepted=%d rejected=%d dropped=%d found=%d", &t.accepted, &t.rejected,
              &t.dropped, &t.found);
  return t;
}

inline int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

inline int mine_on_thread(const Config& cfg, const PoolSessionFactory& f) {
  int rc = -1;
  std::thread([&] { rc = run_miner(cfg, 0, 0, 1, f); }).join();
  return rc;
}

}  // namespace kovra::pool_run
