// The run's pool session: the GPU's StratumClient, connected before any other thread of the
// GPU uses it. A pool challenge is solved on the GPU of the thread that meets it (the mining
// thread, or the submit worker, which selects the same GPU).
#include <memory>

#include "orchestration/stratum_session.h"

#include "finders/gates.h"
#include "finders/xk/xk_module.h"
#include "finders/xp_finder.h"
#include "frame/stop_signal.h"
#include "orchestration/run_miner.h"
#include "pow/gpu/challenge_solver.h"

namespace kovra {
namespace {

class StratumSession : public PoolSession {
 public:
  StratumSession(const Config& cfg, StratumServices services) : client_(cfg, std::move(services)) {}
  void connect() { client_.connect(); }
  bool poll_job(MiningJob& out) override { return client_.poll_job(out); }
  MiningJob wait_job() override { return client_.wait_job(); }
  std::string submit_share(const std::string& encoded_proof, const MiningJob& job) override {
    return client_.submit_share(encoded_proof, job);
  }
  void begin_drain() override { client_.begin_drain(); }
  void set_drain_begun(std::function<void()> on_begun) override { client_.set_drain_begun(std::move(on_begun)); }

 private:
  StratumClient client_;
};

}  // namespace

std::unique_ptr<PoolSession> open_stratum_session(const Config& cfg, StratumServices services) {
  // A stop request (a signal) ends the mining thread's waits for the pool; shares still go out.
  if (!services.mining_stopped) services.mining_stopped = [] { return stop_requested(); };
  auto session = std::make_unique<StratumSession>(cfg, std::move(services));
  session->connect();
  return session;
}

std::function<std::optional<FinderProfile>()> run_finder_profile(const MinerRun& run) {
  return [xp = run.xp, xk = run.xk_mode]() -> std::optional<FinderProfile> {
    if (xp) {
      return xp_finder_profile(xp_default_m(), xp_default_n(), xp_default_k(), xp_default_rank());
    }
    if (xk) return xk_finder_profile(int32_t(xk_default_m()), int32_t(xk_default_n()));
    return std::nullopt;
  };
}

StratumTimeouts& program_stratum_timeouts() {
  static StratumTimeouts timeouts;
  return timeouts;
}

std::function<std::string(int32_t)> run_rank_refusal(const MinerRun& run) {
  return [backend = run.backend](int32_t rank) {
    if (backend_mines_rank(*backend, rank)) return std::string();
    return std::string("backend ") + backend->name + " mines ranks " + backend_mining_ranks_text(*backend);
  };
}

std::unique_ptr<PoolSession> open_stratum_session(const Config& cfg, MinerRun& run) {
  StratumServices services;
  services.timeouts = program_stratum_timeouts();
  services.solve_challenge = [](const std::array<uint8_t, 32>& seed, uint32_t bits,
                                const std::function<bool()>& stop) { return solve_blake3_challenge(seed, bits, stop); };
  services.finder_profile = run_finder_profile(run);
  services.rank_refusal = run_rank_refusal(run);
  return open_stratum_session(cfg, std::move(services));
}

}  // namespace kovra
