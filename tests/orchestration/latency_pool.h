#pragma once
// A pool as miners meet it: it answers every request after a realistic delay (a random time in
// a range, 100 to 400 ms by default), verifies every share from the job it announced, and
// keeps a ledger of what it saw. A plan adds the events that cost shares when a pool answers
// slowly: a clean job every few shares, a difficulty rise, a chain of challenges whose replies
// it holds back, a connection it drops while shares are queued.
//
// Every connection runs the same session on the scripted pool's thread; the ledger is shared.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "frame/util.h"
#include "orchestration/run_miner.h"
#include "pool/gateway.h"
#include "pool/json_fields.h"
#include "pool/target.h"
#include "pool/test_pool.h"
#include "pool_run_support.h"
#include "share_verifier.h"

namespace kovra::share_flow {

using testing::PoolConnection;
using testing::ScriptAbort;
using testing::ScriptedPool;

struct PoolPlan {
  int min_reply_ms = 100;  // every reply after a delay in [min, max] ms
  int max_reply_ms = 400;
  // When set, called (on the pool's thread) once the first share is read, before anything is
  // done about it (its reply, or a cut); a test holds the pool there until the run ends its
  // mining, so shares are queued at its end.
  std::function<void()> before_first_reply;
  int new_job_every = 0;         // a clean new job right after every Nth share received
  int raise_difficulty_after = 0;  // mining.set_difficulty (kHardDifficulty) before the Nth reply
  int challenge_after = 0;       // a challenge chain after the Nth share, before its reply
  int chain = 0;                 // challenges in that chain
  int challenge_bits = 1;        // the difficulty of its challenges
  // true: the replies to the chain's answers come only after its last answer (the pool holds
  // them); false: each reply comes behind the next challenge.
  bool hold_chain_replies = true;
  int close_after = 0;           // the connection is dropped after the Nth share (unanswered)
  // With close_after: from the drop on, connections are refused (the port is closed), for good
  // (0) or for this many ms; -1: the pool keeps listening.
  int refuse_after_close_ms = -1;
  // What a later connection's handshake announces: a new job that leaves the earlier ones open
  // (default), the job the pool had again (same id and header, clean flag set, as pools do
  // after a reconnect), or a new clean job that replaces every earlier one.
  // Or, mute: the connection is accepted and nothing is ever sent on it.
  enum class Reconnect { new_open_job, same_job_clean, new_clean_job, mute };
  Reconnect reconnect = Reconnect::new_open_job;
  int silent_after = 0;          // from the Nth share on the pool answers nothing (and stays)
  // From the Nth share on the pool answers nothing and sends harmless notifications as fast as
  // the miner takes them, for flood_ms (then it closes the connection).
  int flood_after = 0;
  int flood_ms = 60000;
  // When set, called on the pool's thread right after the reply to share N went out.
  std::function<void(int n, PoolConnection& c)> after_reply;
  int connections = 4;           // connections the pool serves in turn
  // A new job is announced while the share that brings it is checked (before its reply),
  // rather than after the reply.
  bool announce_before_reply = false;
  // What the shares are verified with: the profile the miner mines (a finder's may replace the
  // announced one) with its difficulty factor (rows x cols x k) and job key's tile pattern
  // pair, and the pool's compact target.
  pool_run::ShareProfile profile;
  uint64_t difficulty_factor = 2u * 64u * pool_run::kK;
  int pattern_pair = 3;
  std::string nbits = pool_run::kNbits;
};

// No tile of a test profile meets the target of this difficulty.
inline constexpr double kHardDifficulty = 1e9;

// What the pool saw, over every connection.
struct PoolLedger {
  int received = 0;  // shares read
  int valid = 0;     // shares that verify against their job
  int accepted = 0;  // shares answered with "result":true
  int late = 0;      // shares that arrived after their job was replaced by a clean job
  std::vector<int64_t> late_ms;       // how long after the replacement each late share came
  std::vector<std::string> invalid;   // why a share did not verify
  std::vector<std::string> job_ids;   // the job of each share, in order
  int challenges_answered = 0;
  int64_t longest_reply_wait_ms = 0;  // from a share's arrival to its reply
  // When the connection was cut (close_after) and when the flood began; zero: never.
  std::chrono::steady_clock::time_point cut_at, flood_at;
};

inline std::string header_hex_of(int job) {
  char tail[16];
  std::snprintf(tail, sizeof tail, "%04x", job & 0xffff);
  return pool_run::kHeaderHex + tail;
}

// A connection's lines as they arrive, read on a thread of their own, each with its arrival
// time: the pool answers late, but sees when a share came.
class LineFeed {
 public:
  using Clock = std::chrono::steady_clock;
  struct Line {
    std::string text;
    Clock::time_point arrived;
  };

  explicit LineFeed(PoolConnection& c) : c_(c), thread_([this] { run(); }) {}
  ~LineFeed() { stop(); }
  LineFeed(const LineFeed&) = delete;
  LineFeed& operator=(const LineFeed&) = delete;

  // The next line; throws ScriptAbort when the client closed the connection or nothing came
  // within timeout_ms.
  Line next(int timeout_ms = 20000) {
    std::unique_lock<std::mutex> l(m_);
    if (!cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return !lines_.empty() || ended_; }))
      throw ScriptAbort{"timed out waiting for the client"};
    if (lines_.empty()) throw ScriptAbort{"client closed the connection"};
    Line line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }
  // Ends the reading thread (the connection is shut down in both directions).
  void stop() {
    if (!thread_.joinable()) return;
    c_.shutdown();
    thread_.join();
  }

 private:
  void run() {
    for (;;) {
      std::string text;
      try {
        text = c_.read_line(3600000);
      } catch (const ScriptAbort&) {
        break;
      }
      std::lock_guard<std::mutex> l(m_);
      lines_.push_back({std::move(text), Clock::now()});
      cv_.notify_all();
    }
    std::lock_guard<std::mutex> l(m_);
    ended_ = true;
    cv_.notify_all();
  }

  PoolConnection& c_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Line> lines_;
  bool ended_ = false;
  std::thread thread_;
};

// What a test learns of a run through its pool session: how many times the mining thread
// polled for a job (once per attempt by default) and when the run began to drain its shares.
// The sessions made by watching(inner) report both here before they pass the calls on.
class RunProbe {
 public:
  // True once the mining thread has polled `polls` times; false after timeout_ms.
  bool wait_polls(int polls, int timeout_ms = 60000) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return polls_ >= polls || drained_; });
  }
  // True once the run drains; false after timeout_ms.
  bool wait_drain(int timeout_ms = 60000) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return drained_; });
  }
  PoolSessionFactory watching(PoolSessionFactory inner) {
    return [this, inner](const Config& cfg, MinerRun& run) -> std::unique_ptr<PoolSession> {
      struct Watched : PoolSession {
        std::unique_ptr<PoolSession> s;
        RunProbe* probe;
        bool poll_job(MiningJob& out) override {
          probe->note([](RunProbe& p) { ++p.polls_; });
          return s->poll_job(out);
        }
        MiningJob wait_job() override { return s->wait_job(); }
        std::string submit_share(const std::string& e, const MiningJob& j) override { return s->submit_share(e, j); }
        void begin_drain() override {
          probe->note([](RunProbe& p) { p.drained_ = true; });
          s->begin_drain();
        }
        void set_drain_begun(std::function<void()> on_begun) override {
          s->set_drain_begun([this, on_begun] {
            probe->note([](RunProbe& p) { p.drained_ = true; });
            on_begun();
          });
        }
      };
      auto session = std::make_unique<Watched>();
      session->s = inner(cfg, run);
      session->probe = this;
      return session;
    };
  }

 private:
  template <class F>
  void note(F&& change) {
    std::lock_guard<std::mutex> l(m_);
    change(*this);
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  int polls_ = 0;
  bool drained_ = false;
};

class LatencyPool {
 public:
  explicit LatencyPool(PoolPlan plan, testing::PoolOptions options = {})
      : plan_(plan), nbits_(plan.nbits), pool_(options) {
    for (int i = 0; i < plan_.connections; ++i) pool_.add([this](PoolConnection& c) { session(c); });
  }

  int port() const { return pool_.port(); }
  ScriptedPool& scripted() { return pool_; }
  // Waits until no session runs (the miner closed its connections); false after timeout_ms.
  bool wait_sessions_done(int timeout_ms = 5000) {
    std::unique_lock<std::mutex> l(m_);
    return done_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return active_ == 0; });
  }
  PoolLedger ledger() {
    std::lock_guard<std::mutex> l(m_);
    return ledger_;
  }
  int connections() const { return pool_.connections(); }
  std::vector<std::string> failures() { return pool_.failures(); }

 private:
  using Clock = std::chrono::steady_clock;

  int reply_delay_ms() {
    std::lock_guard<std::mutex> l(m_);
    std::uniform_int_distribution<int> d(plan_.min_reply_ms, plan_.max_reply_ms);
    return d(rng_);
  }

  // A notification of job `n` (header and target of that job); clean ones replace the others.
  void announce_job(PoolConnection& c, int n, bool clean) {
    std::string nbits;
    {
      std::lock_guard<std::mutex> l(m_);
      nbits = nbits_;
      headers_["job-" + std::to_string(n)] = header_hex_of(n);
      targets_["job-" + std::to_string(n)] = target_of(nbits);
    }
    c.send_line(testing::notify_line("job-" + std::to_string(n), header_hex_of(n), nbits, clean ? "true" : "false"));
    // From the moment the notification is on its way, shares of the jobs it replaces are late.
    std::lock_guard<std::mutex> l(m_);
    if (clean) {
      for (auto& [id, replaced] : replaced_at_)
        if (replaced == Clock::time_point{}) replaced = Clock::now();
    }
    replaced_at_["job-" + std::to_string(n)] = Clock::time_point{};
  }

  // The share target of a job announced with `nbits`: the pool's target scaled by the
  // difficulty factor of the profile the shares are mined in.
  Uint256 target_of(const std::string& nbits) const {
    return scale_target(compact_to_target(uint32_t(std::stoul(nbits, nullptr, 16))), plan_.difficulty_factor);
  }

  void handshake(PoolConnection& c, LineFeed& feed, bool reconnect) {
    // A greeting ends the client's window for an initial challenge at once.
    c.send_line(R"({"id":null,"method":"client.show_message","params":["welcome"]})");
    const std::string configure = feed.next().text;
    c.send_line("{\"id\":" + json_integer_field(configure, "id") + R"(,"result":{"vorex/v1":true},"error":null})");
    const std::string subscribe = feed.next().text;
    c.send_line("{\"id\":" + json_integer_field(subscribe, "id") + R"(,"result":[[],"00",4],"error":null})");
    const std::string authorize = feed.next().text;
    c.send_line("{\"id\":" + json_integer_field(authorize, "id") + R"(,"result":true,"error":null})");
    c.send_line(testing::params_line(pool_run::kM, pool_run::kN, pool_run::kK, pool_run::kRank));
    int n;
    bool clean = true;
    {
      std::lock_guard<std::mutex> l(m_);
      if (!reconnect || plan_.reconnect != PoolPlan::Reconnect::same_job_clean) ++jobs_;
      n = jobs_;
      // A reconnect's new job leaves the earlier jobs open unless the plan says otherwise:
      // shares queued for them still count.
      if (reconnect) clean = plan_.reconnect != PoolPlan::Reconnect::new_open_job;
    }
    announce_job(c, n, clean);
  }

  // Verifies one "mining.submit" line against its job and records it.
  void record_share(const std::string& line, Clock::time_point arrived) {
    const auto params = split_json_array(json_array_field(line, "params"));
    const std::string job_id = unquote_json_scalar(params.at(1));
    std::string why;
    std::string header;
    Uint256 target;
    bool late = false;
    int64_t late_ms = 0;
    {
      std::lock_guard<std::mutex> l(m_);
      auto h = headers_.find(job_id);
      if (h == headers_.end()) {
        why = "unknown job " + job_id;
      } else {
        header = h->second;
        target = targets_[job_id];
      }
      const auto r = replaced_at_.find(job_id);
      if (r != replaced_at_.end() && r->second != Clock::time_point{} && arrived > r->second) {
        late = true;
        late_ms = std::chrono::duration_cast<std::chrono::milliseconds>(arrived - r->second).count();
      }
    }
    if (why.empty()) {
      try {
        const pool_run::ShareProfile& p = plan_.profile;
        why = testing::verify_share(gateway_base64_decode(unquote_json_scalar(params.at(2))), hex_decode(header),
                                    p.m, p.n, p.k, p.rank, target, plan_.pattern_pair);
      } catch (const std::exception& e) {
        why = e.what();
      }
    }
    std::lock_guard<std::mutex> l(m_);
    ++ledger_.received;
    ledger_.job_ids.push_back(job_id);
    if (why.empty()) {
      ++ledger_.valid;
    } else {
      ledger_.invalid.push_back(why);
    }
    if (late) {
      ++ledger_.late;
      ledger_.late_ms.push_back(late_ms);
    }
  }

  std::string challenge_line() const {
    return R"({"id":null,"method":"vorex.challenge","params":{"seed":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","difficulty":)" +
           std::to_string(plan_.challenge_bits) + "}}";
  }

  // Lines that change nothing, sent until flood_ms passed or the miner went.
  void flood(PoolConnection& c) {
    {
      std::lock_guard<std::mutex> l(m_);
      ledger_.flood_at = Clock::now();
    }
    std::string burst;
    for (int i = 0; i < 256; ++i) burst += R"({"id":null,"method":"client.show_message","params":["busy"]})" "\n";
    const auto end = Clock::now() + std::chrono::milliseconds(plan_.flood_ms);
    try {
      while (Clock::now() < end) c.send_raw(burst);
    } catch (const ScriptAbort&) {
    }
  }

  // A chain of challenges while a share waits for its reply.
  void challenge_chain(PoolConnection& c, LineFeed& feed) {
    std::vector<std::string> held;
    c.send_line(challenge_line());
    for (int i = 0; i < plan_.chain; ++i) {
      const std::string answer = feed.next().text;
      if (answer.find("\"method\":\"vorex.challenge_response\"") == std::string::npos)
        throw ScriptAbort{"expected a challenge answer, got " + answer};
      const std::string ack = "{\"id\":" + json_integer_field(answer, "id") + R"(,"result":true,"error":null})";
      const bool more = i + 1 < plan_.chain;
      if (plan_.hold_chain_replies) {
        held.push_back(ack);
        if (more) c.send_line(challenge_line());
      } else {
        c.send_raw((more ? challenge_line() + "\n" : std::string()) + ack + "\n");
      }
    }
    for (const std::string& ack : held) c.send_line(ack);
    std::lock_guard<std::mutex> l(m_);
    ledger_.challenges_answered += plan_.chain;
  }

  void session(PoolConnection& c) {
    bool reconnect;
    {
      std::lock_guard<std::mutex> l(m_);
      reconnect = sessions_++ > 0;
      ++active_;
    }
    struct Active {
      LatencyPool& p;
      ~Active() {
        std::lock_guard<std::mutex> l(p.m_);
        --p.active_;
        p.done_.notify_all();
      }
    } active{*this};
    c.no_delay();
    LineFeed feed(c);
    if (reconnect && plan_.reconnect == PoolPlan::Reconnect::mute) {
      try {
        for (;;) feed.next(3600000);
      } catch (const ScriptAbort&) {
      }
      return;
    }
    handshake(c, feed, reconnect);
    for (;;) {
      LineFeed::Line next;
      try {
        next = feed.next(60000);
      } catch (const ScriptAbort&) {
        return;  // the miner closed the connection: its run is over
      }
      const std::string& line = next.text;
      if (line.find("\"method\":\"mining.submit\"") == std::string::npos) continue;
      const auto arrived = next.arrived;
      record_share(line, arrived);
      int n;
      {
        std::lock_guard<std::mutex> l(m_);
        n = ledger_.received;
      }
      if (n == 1 && plan_.before_first_reply) plan_.before_first_reply();
      if (plan_.flood_after == n) {
        flood(c);
        return;
      }
      if (plan_.close_after == n) {
        {
          std::lock_guard<std::mutex> l(m_);
          ledger_.cut_at = Clock::now();
        }
        if (plan_.refuse_after_close_ms >= 0) {
          pool_.refuse();
          if (plan_.refuse_after_close_ms > 0) {
            reopen_ = std::thread([this] {
              std::this_thread::sleep_for(std::chrono::milliseconds(plan_.refuse_after_close_ms));
              pool_.listen();
            });
          }
        }
        feed.stop();
        c.reset();
        return;
      }
      if (plan_.silent_after != 0 && n >= plan_.silent_after) continue;
      if (plan_.challenge_after == n) challenge_chain(c, feed);
      const bool new_job = plan_.new_job_every > 0 && n % plan_.new_job_every == 0;
      if (new_job && plan_.announce_before_reply) announce_next_job(c);
      std::this_thread::sleep_for(std::chrono::milliseconds(reply_delay_ms()));
      if (plan_.raise_difficulty_after == n) {
        // The rise comes while the share is with the pool, before its verdict.
        {
          std::lock_guard<std::mutex> l(m_);
          char text[9];
          std::snprintf(text, sizeof text, "%08x", difficulty_to_compact(kHardDifficulty));
          nbits_ = text;
        }
        c.send_line("{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[" +
                    std::to_string(int64_t(kHardDifficulty)) + "]}");
      }
      c.send_line("{\"id\":" + json_integer_field(line, "id") + R"(,"result":true,"error":null})");
      if (plan_.after_reply) plan_.after_reply(n, c);
      {
        std::lock_guard<std::mutex> l(m_);
        ++ledger_.accepted;
        ledger_.longest_reply_wait_ms = std::max<int64_t>(
            ledger_.longest_reply_wait_ms,
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - arrived).count());
      }
      if (new_job && !plan_.announce_before_reply) announce_next_job(c);
    }
  }

  void announce_next_job(PoolConnection& c) {
    int next;
    {
      std::lock_guard<std::mutex> l(m_);
      next = ++jobs_;
    }
    announce_job(c, next, true);
  }

  PoolPlan plan_;
  std::mutex m_;
  std::mt19937 rng_{12345};
  PoolLedger ledger_;
  int sessions_ = 0;
  int active_ = 0;
  std::condition_variable done_;
  int jobs_ = 0;
  std::string nbits_;
  std::map<std::string, Clock::time_point> replaced_at_;  // zero: not replaced
  std::map<std::string, std::string> headers_;
  std::map<std::string, Uint256> targets_;
  ScriptedPool pool_;  // its thread runs sessions that use the members above
  std::thread reopen_;  // opens the port again after refuse_after_close_ms

 public:
  ~LatencyPool() {
    if (reopen_.joinable()) reopen_.join();
  }
};

}  // namespace kovra::share_flow
