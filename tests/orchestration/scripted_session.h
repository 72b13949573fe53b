#pragma once
// A pool session in process for the mining driver's tests: it serves scripted jobs (job i
// from poll number switch_at[i]), answers every share with a fixed reply and verifies each
// share from its job alone.

#include <chrono>
#include <memory>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "orchestration/run_miner.h"
#include "pool/gateway.h"
#include "share_verifier.h"

namespace kovra::testing {

// A pool that serves scripted jobs and verifies every share it receives.
class ScriptedSession : public PoolSession {
 public:
  std::mutex m;
  std::vector<MiningJob> jobs;  // jobs[i] is served from poll number switch_at[i]
  std::vector<int> switch_at;
  int polls = 0;
  std::string reply = R"({"id":5,"result":true,"error":null})";
  int reply_ms = 0;  // the pool's time to answer a share (a real pool takes 100 to 400 ms)
  int valid = 0;
  std::vector<std::string> invalid;
  std::vector<std::string> submitted_job_ids;
  int pattern_pair = 3;  // the tile patterns of the job key (0: a finder's 16 x 16 blocks)
  std::vector<std::vector<uint8_t>> proofs;  // every share's PlainProof bytes, in order

  MiningJob current_locked() {
    std::size_t i = 0;
    while (i + 1 < jobs.size() && polls >= switch_at[i + 1]) ++i;
    return jobs[i];
  }
  bool poll_job(MiningJob& out) override {
    std::lock_guard<std::mutex> l(m);
    ++polls;
    out = current_locked();
    return true;
  }
  MiningJob wait_job() override {
    std::lock_guard<std::mutex> l(m);
    return current_locked();
  }
  std::string submit_share(const std::string& encoded, const MiningJob& job) override {
    if (reply_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply_ms));
    const std::vector<uint8_t> proof = gateway_base64_decode(encoded);
    const std::string why = testing::verify_share(proof, job.header, job.profile.m,
                                                  job.profile.n, job.profile.k, job.profile.rank,
                                                  job.target, pattern_pair);
    std::lock_guard<std::mutex> l(m);
    submitted_job_ids.push_back(job.job_id);
    proofs.push_back(proof);
    if (why.empty()) {
      ++valid;
    } else {
      invalid.push_back(why);
    }
    return reply;
  }
};

// A session for the run that forwards to a scripted session the test keeps.
inline std::unique_ptr<PoolSession> borrow(ScriptedSession& s) {
  struct Borrowed : PoolSession {
    explicit Borrowed(ScriptedSession& t) : target(t) {}
    bool poll_job(MiningJob& out) override { return target.poll_job(out); }
    MiningJob wait_job() override { return target.wait_job(); }
    std::string submit_share(const std::string& e, const MiningJob& j) override { return target.submit_share(e, j); }
    ScriptedSession& target;
  };
  return std::make_unique<Borrowed>(s);
}

inline PoolSessionFactory session_factory(ScriptedSession& s) {
  return [&s](const Config&, MinerRun&) { return borrow(s); };
}

}  // namespace kovra::testing
