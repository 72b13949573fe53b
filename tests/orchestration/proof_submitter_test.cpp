#include "orchestration/proof_submitter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include <cuda_runtime_api.h>
#include <standin/standin.h>

#include "frame/capture.h"
#include "frame/log.h"
#include "frame/util.h"
#include "orchestration/proof_task.h"
#include "orchestration/run_state.h"

namespace kovra {
namespace {

using namespace std::chrono_literals;

// A gate the fake CUDA and pool calls block on until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> l(m_);
    open_ = true;
    cv_.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> l(m_);
    open_ = false;
  }
  void pass() {
    std::unique_lock<std::mutex> l(m_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
    --waiting_;
  }
  // Waits until someone blocks at the gate.
  void wait_for_waiter() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return waiting_ > 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = true;
  int waiting_ = 0;
};

MiningJob job_of(uint64_t generation, const std::string& id, double difficulty = 1.0) {
  MiningJob job;
  job.generation = generation;
  job.job_id = id;
  job.difficulty = difficulty;
  return job;
}

ProofTask task_of(const MiningJob& job, uint8_t byte = 7) {
  ProofTask t;
  t.compact_proof = std::make_shared<std::vector<uint8_t>>(3, byte);
  t.job = job;
  t.job_key_hex = std::string(64, '0');
  return t;
}

// The pool and the CUDA waits of one submitter, scripted.
struct Fixture {
  Gate proof_gate, submit_gate;
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> sent;  // encoded proof, job id
  std::string reply = R"({"id":1,"result":true,"error":null})";
  std::string proof_error;  // thrown by the event wait when set
  std::vector<std::string> accepted_jobs;

  std::unique_ptr<AsyncEncodedPlainProofSubmitter> make() {
    AsyncEncodedPlainProofSubmitter::Platform p;
    p.select_device = [](int, const char*) {};
    p.wait_proof = [this](ProofTask&, std::chrono::nanoseconds) {
      proof_gate.pass();
      std::lock_guard<std::mutex> l(m);
      if (!proof_error.empty()) throw std::runtime_error(proof_error);
      return true;
    };
    return std::make_unique<AsyncEncodedPlainProofSubmitter>(
        [this](const std::string& enc, const MiningJob& job) {
          submit_gate.pass();
          std::lock_guard<std::mutex> l(m);
          sent.emplace_back(enc, job.job_id);
          return reply;
        },
        0, "0:Fake GPU",
        [this](const MiningJob& job) {
          std::lock_guard<std::mutex> l(m);
          accepted_jobs.push_back(job.job_id);
        },
        p);
  }
};

class SubmitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_debug_enabled = true;
    log_color_mode = ColorMode::kNever;
  }
  void TearDown() override { log_debug_enabled = false; }
};

TEST_F(SubmitterTest, EncodesSubmitsAndCountsInOrder) {
  Fixture f;
  testing::Captured cap = testing::capture_output([&] {
    auto s = f.make();
    const MiningJob job = job_of(1, "a");
    s->set_active_job(job);
    for (uint8_t i = 0; i < 3; ++i) {
      s->reserve_gpu_proof();
      s->enqueue(task_of(job, i));
    }
    s->stop();
    s->rethrow_if_failed();
    EXPECT_EQ(s->accepted(), 3u);
    EXPECT_EQ(s->rejected() + s->dropped(), 0u);
  });
  ASSERT_EQ(f.sent.size(), 3u);
  EXPECT_EQ(f.sent[0].first, "AAAA");
  EXPECT_EQ(f.sent[1].first, "AQEB");
  EXPECT_EQ(f.sent[2].first, "AgIC");
  EXPECT_EQ(f.accepted_jobs, (std::vector<std::string>{"a", "a", "a"}));
  EXPECT_NE(cap.out.find("gpu=0:Fake GPU component=proof plainproof backend=gpu raw_bytes=3 b64_chars=4"),
            std::string::npos)
      << cap.out;
  EXPECT_NE(cap.out.find("component=share accepted job=a"), std::string::npos);
}

// Both workers run their CUDA work on the submitter's GPU, not on the thread default (device
// 0): with two fake GPUs and the submitter on device 1, the proof wait and the submission
// (where a pool challenge is solved on the GPU) see device 1.
TEST_F(SubmitterTest, WorkersSelectTheirGpu) {
  standin::reset();
  standin::DeviceDesc gpu;
  gpu.name = "NVIDIA GeForce RTX 3090";
  gpu.major = 8;
  gpu.minor = 6;
  standin::set_devices({gpu, gpu});
  std::mutex m;
  std::vector<int> proof_devices, submit_devices;
  const auto current = [] {
    int device = -1;
    EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
    return device;
  };
  AsyncEncodedPlainProofSubmitter::Platform p;
  p.select_device = AsyncEncodedPlainProofSubmitter::cuda_platform().select_device;
  p.wait_proof = [&](ProofTask&, std::chrono::nanoseconds) {
    std::lock_guard<std::mutex> l(m);
    proof_devices.push_back(current());
    return true;
  };
  testing::Captured cap = testing::capture_output([&] {
    AsyncEncodedPlainProofSubmitter s(
        [&](const std::string&, const MiningJob&) {
          std::lock_guard<std::mutex> l(m);
          submit_devices.push_back(current());
          return std::string(R"({"id":1,"result":true,"error":null})");
        },
        1, "1:Fake GPU", nullptr, p);
    const MiningJob job = job_of(1, "a");
    s.set_active_job(job);
    for (uint8_t i = 0; i < 2; ++i) {
      s.reserve_gpu_proof();
      s.enqueue(task_of(job, i));
    }
    s.stop();
    s.rethrow_if_failed();
  });
  EXPECT_EQ(proof_devices, (std::vector<int>{1, 1}));
  EXPECT_EQ(submit_devices, (std::vector<int>{1, 1}));
  standin::reset();
}

TEST_F(SubmitterTest, ObsoleteTaskIsDroppedAtEnqueueAndReleasesTheReservation) {
  Fixture f;
  testing::Captured cap = testing::capture_output([&] {
    auto s = f.make();
    s->set_active_job(job_of(2, "new"));
    s->reserve_gpu_proof();
    s->enqueue(task_of(job_of(1, "old")));
    s->reserve_gpu_proof();  // returns at once: the dropped task released it
    s->enqueue(task_of(job_of(2, "new")));
    s->stop();
  });
  EXPECT_NE(cap.out.find("dropped reason=obsolete_job stage=enqueue job=old generation=1 active_generation=2"),
            std::string::npos)
      << cap.out;
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0].second, "new");
}

TEST_F(SubmitterTest, NewJobPurgesQueuedWorkOfOlderGenerations) {
  Fixture f;
  testing::Captured cap = testing::capture_output([&] {
    auto s = f.make();
    const MiningJob old_job = job_of(1, "old");
    s->set_active_job(old_job);
    // The first share blocks in the pool; three more wait behind it.
    f.submit_gate.close();
    for (int i = 0; i < 4; ++i) {
      s->reserve_gpu_proof();
      s->enqueue(task_of(old_job));
    }
    f.submit_gate.wait_for_waiter();
    // One proof waits for its event, a second one sits in the proof queue.
    s->reserve_gpu_proof();  // the fourth proof's event has been waited for
    f.proof_gate.close();
    s->enqueue(task_of(old_job));
    f.proof_gate.wait_for_waiter();
    s->enqueue(task_of(old_job));
    // The proof worker now waits for the fifth proof, so the fourth share is queued.
    s->set_active_job(job_of(2, "new"));
    f.proof_gate.open();
    f.submit_gate.open();
    s->reserve_gpu_proof();  // not blocked by the removed proof
    s->enqueue(task_of(job_of(2, "new")));
    s->stop();
  });
  EXPECT_NE(cap.out.find("dropped reason=obsolete_job active_job=new active_generation=2 queued_proofs=1 "
                         "queued_submits=3"),
            std::string::npos)
      << cap.out;
  EXPECT_NE(cap.out.find("dropped reason=obsolete_job stage=proof job=old generation=1 active_generation=2"),
            std::string::npos)
      << cap.out;
  // The share already with the pool is classified; the new job's share goes out.
  ASSERT_EQ(f.sent.size(), 2u);
  EXPECT_EQ(f.sent[0].second, "old");
  EXPECT_EQ(f.sent[1].second, "new");
}

TEST_F(SubmitterTest, SameGenerationRemovesNothingButOtherJobIdIsDroppedAtSubmit) {
  Fixture f;
  testing::Captured cap = testing::capture_output([&] {
    auto s = f.make();
    s->set_active_job(job_of(3, "x"));
    f.submit_gate.close();
    s->reserve_gpu_proof();
    s->enqueue(task_of(job_of(3, "x")));
    f.submit_gate.wait_for_waiter();
    s->reserve_gpu_proof();
    s->enqueue(task_of(job_of(3, "y")));
    s->set_active_job(job_of(3, "x"));
    f.submit_gate.open();
    s->wait_idle();
    s->stop();
  });
  EXPECT_EQ(cap.out.find("queued_proofs="), std::string::npos) << cap.out;
  EXPECT_NE(cap.out.find("dropped reason=obsolete_job stage=submit job=y generation=3 active_generation=3"),
            std::string::npos)
      << cap.out;
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0].second, "x");
}

TEST_F(SubmitterTest, BackPressureAt256QueuedShares) {
  Fixture f;
  testing::Captured cap = testing::capture_output([&] {
    auto s = f.make();
    const MiningJob job = job_of(1, "a");
    s->set_active_job(job);
    f.submit_gate.close();
    // One share with the pool, then 256 waiting.
    for (int i = 0; i < 257; ++i) {
      s->reserve_gpu_proof();
      s->enqueue(task_of(job));
    }
    f.submit_gate.wait_for_waiter();
    for (int i = 0; i < 5000 && s->queued_submits() < 256; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(s->queued_submits(), 256u);
    auto blocked = std::async(std::launch::async, [&] { s->reserve_gpu_proof(); });
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
    f.submit_gate.open();
    EXPECT_EQ(blocked.wait_for(5s), std::future_status::ready);
    blocked.get();
    s->enqueue(task_of(job));
    s->stop();
    EXPECT_EQ(s->accepted(), 258u);
  });
  EXPECT_EQ(f.sent.size(), 258u);
}

// A GPU that never finishes a proof (hung, or its event never fires) cannot hold the end of
// the run: the proof in hand gets the shutdown grace time from the stop, then it is given up,
// counted as discarded, and the run learns why.
TEST_F(SubmitterTest, AProofTheGpuNeverFinishesIsGivenUpAfterTheGraceTime) {
  std::atomic<int> waits{0};
  AsyncEncodedPlainProofSubmitter::Platform p;
  p.select_device = [](int, const char*) {};
  p.wait_proof = [&](ProofTask&, std::chrono::nanoseconds limit) {
    ++waits;
    std::this_thread::sleep_for(limit);
    return false;
  };
  std::chrono::steady_clock::duration stopping{};
  std::string error;
  uint64_t discarded = 0;
  int sent = 0;
  testing::Captured cap = testing::capture_output([&] {
    AsyncEncodedPlainProofSubmitter s([&](const std::string&, const MiningJob&) {
      ++sent;
      return std::string(R"({"id":1,"result":true,"error":null})");
    }, 0, "0:Fake GPU", nullptr, p);
    const MiningJob job = job_of(1, "a");
    s.set_active_job(job);
    s.reserve_gpu_proof();
    s.enqueue(task_of(job));
    // Mining goes on meanwhile: the worker keeps waiting without a stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(kShutdownGraceMs / 4));
    EXPECT_NO_THROW(s.rethrow_if_failed());
    const auto start = std::chrono::steady_clock::now();
    s.stop();
    stopping = std::chrono::steady_clock::now() - start;
    try {
      s.rethrow_if_failed();
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    discarded = s.discarded();
  });
  EXPECT_GT(waits.load(), 1);
  EXPECT_GE(stopping, std::chrono::milliseconds(kShutdownGraceMs));
  EXPECT_LT(stopping, std::chrono::milliseconds(kShutdownGraceMs + 1000));
  EXPECT_EQ(error, "async encoded proof proof worker failed: async GPU proof not finished " +
                       std::to_string(kShutdownGraceMs) + " ms after the run ended (the GPU does not respond)");
  EXPECT_EQ(discarded, 1u);
  EXPECT_EQ(sent, 0);
}

// The CUDA form of the wait: a proof whose event the GPU has not reached yet is not done
// after the limit, and one the GPU finished is.
TEST_F(SubmitterTest, CudaProofWaitReturnsAtTheLimitOrWhenTheEventFired) {
  standin::reset();
  ProofTask task;
  ASSERT_EQ(cudaEventCreateWithFlags(&task.proof_event.slot(), cudaEventBlockingSync | cudaEventDisableTiming),
            cudaSuccess);
  ASSERT_EQ(cudaEventRecord(task.proof_event.get(), nullptr), cudaSuccess);
  const auto wait = AsyncEncodedPlainProofSubmitter::cuda_platform().wait_proof;
  EXPECT_TRUE(wait(task, std::chrono::milliseconds(5)));
  // Two answers "not ready": at the limit, then on the next look.
  standin::inject_fault("cudaEventQuery", 1, cudaErrorNotReady);
  standin::inject_fault("cudaEventQuery", 1, cudaErrorNotReady);
  EXPECT_FALSE(wait(task, std::chrono::nanoseconds(0)));
  EXPECT_TRUE(wait(task, std::chrono::milliseconds(50)));
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // "not ready" is no error
  standin::inject_fault("cudaEventSynchronize", 1, cudaErrorLaunchFailure);
  EXPECT_THROW(wait(task, std::chrono::milliseconds(5)), std::runtime_error);
  standin::clear_faults();
  task.proof_event.reset();
  standin::reset();
}

TEST_F(SubmitterTest, ProofWorkerFailureIsRethrownOnTheMiningThread) {
  Fixture f;
  f.proof_error = "async GPU proof synchronize: unspecified launch failure";
  const std::string want =
      "async encoded proof proof worker failed: async GPU proof synchronize: unspecified launch failure";
  testing::Captured cap = testing::capture_output([&] {
    auto s = f.make();
    s->set_active_job(job_of(1, "a"));
    s->reserve_gpu_proof();
    s->enqueue(task_of(job_of(1, "a")));
    // Every later call throws the stored text.
    try {
      s->wait_idle();
      ADD_FAILURE() << "wait_idle returned";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), want);
    }
    for (int i = 0; i < 2; ++i) {
      try {
        if (i == 0) s->reserve_gpu_proof();
        if (i == 1) s->rethrow_if_failed();
        ADD_FAILURE() << "call " << i << " returned";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), want);
      }
    }
    s->stop();
    EXPECT_THROW(s->rethrow_if_failed(), std::runtime_error);
  });
  EXPECT_TRUE(f.sent.empty());
}

TEST_F(SubmitterTest, ErrorReplyFailsTheSubmitWorkerAndKeepsTheFirstError) {
  Fixture f;
  f.reply = R"({"id":1,"result":null,"error":[23,"low difficulty",null]})";
  testing::Captured cap = testing::capture_output([&] {
    auto s = f.make();
    s->set_active_job(job_of(1, "a"));
    s->reserve_gpu_proof();
    s->enqueue(task_of(job_of(1, "a")));
    try {
      s->wait_idle();
      ADD_FAILURE() << "wait_idle returned";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "async encoded proof submit worker failed: share submission returned error: " + f.reply);
    }
    EXPECT_THROW(s->enqueue(task_of(job_of(1, "a"))), std::runtime_error);
  });
  EXPECT_NE(cap.err.find("component=share submission_error response=" + f.reply), std::string::npos)
      << cap.err;
}

TEST_F(SubmitterTest, WorkLeftByAFailedSubmitterIsCountedAndLogged) {
  Fixture f;
  f.reply = R"({"error":"x"})";
  testing::Captured cap = testing::capture_output([&] {
    auto s = f.make();
    s->set_active_job(job_of(1, "a"));
    f.submit_gate.close();
    for (int i = 0; i < 3; ++i) {
      s->reserve_gpu_proof();
      s->enqueue(task_of(job_of(1, "a")));
    }
    f.submit_gate.wait_for_waiter();
    s->reserve_gpu_proof();  // the third proof's event has been waited for
    f.proof_gate.close();
    s->enqueue(task_of(job_of(1, "a")));
    f.proof_gate.wait_for_waiter();  // shares 2 and 3 are queued now
    f.submit_gate.open();            // share 1 fails the submit worker
    EXPECT_THROW(s->wait_idle(), std::runtime_error);
    f.proof_gate.open();  // the proof worker still encodes and queues share 4
    s->stop();
    s.reset();
  });
  EXPECT_NE(cap.err.find("component=share dropped reason=submitter_stopped queued_proofs=0 queued_submits=3"),
            std::string::npos)
      << cap.err;
}

// A job replaced without the clean flag still takes its shares: nothing queued is dropped.
TEST_F(SubmitterTest, AJobReplacedWithoutTheCleanFlagKeepsItsQueuedShares) {
  Fixture f;
  std::unique_ptr<AsyncEncodedPlainProofSubmitter> s;
  testing::Captured cap = testing::capture_output([&] {
    s = f.make();
    s->set_active_job(job_of(1, "old"));
    f.submit_gate.close();
    for (int i = 0; i < 3; ++i) {
      s->reserve_gpu_proof();
      s->enqueue(task_of(job_of(1, "old")));
    }
    f.submit_gate.wait_for_waiter();
    MiningJob next = job_of(2, "next");
    next.clean = false;
    s->set_active_job(next);
    f.submit_gate.open();
    s->stop();
  });
  EXPECT_EQ(cap.out.find("dropped reason=obsolete_job"), std::string::npos) << cap.out;
  EXPECT_EQ(f.sent.size(), 3u);
  EXPECT_EQ(s->found(), 3u);
  EXPECT_EQ(s->accepted(), 3u);
}

// The end of a run with shares queued behind a slow pool: stop sends every one and classifies
// its reply, and each share ends in exactly one count.
TEST_F(SubmitterTest, StopSendsEveryQueuedShareAndCountsEachOnce) {
  const std::vector<std::string> replies = {
      R"({"id":1,"result":true,"error":null})",
      R"({"id":2,"result":null,"error":null})",
      R"({"id":3,"result":null,"error":null,"dropped":true,"rejected":true})",
      R"({"id":4,"result":null,"error":null,"dropped":true})",
      R"({"id":null,"result":null,"error":null,"dropped":true,"reason":"obsolete_job"})",
      R"({"id":6,"result":true,"error":null})",
  };
  std::mutex m;
  size_t next = 0;
  std::vector<std::string> accepted_jobs;
  AsyncEncodedPlainProofSubmitter::Platform p;
  p.select_device = [](int, const char*) {};
  p.wait_proof = [](ProofTask&, std::chrono::nanoseconds) { return true; };
  std::unique_ptr<AsyncEncodedPlainProofSubmitter> s;
  testing::capture_output([&] {
    s = std::make_unique<AsyncEncodedPlainProofSubmitter>(
        [&](const std::string&, const MiningJob&) {
          std::this_thread::sleep_for(50ms);  // the pool's time
          std::lock_guard<std::mutex> l(m);
          return replies[next++];
        },
        0, "0:Fake GPU",
        [&](const MiningJob& job) {
          std::lock_guard<std::mutex> l(m);
          accepted_jobs.push_back(job.job_id);
        },
        p);
    const MiningJob job = job_of(1, "a");
    s->set_active_job(job);
    for (size_t i = 0; i < replies.size(); ++i) {
      s->reserve_gpu_proof();
      s->enqueue(task_of(job));
    }
    s->stop();
  });
  EXPECT_EQ(next, replies.size());
  EXPECT_EQ(s->found(), 6u);
  EXPECT_EQ(s->accepted(), 2u);
  EXPECT_EQ(s->rejected(), 2u);
  EXPECT_EQ(s->dropped(), 2u);
  EXPECT_EQ(accepted_jobs.size(), 2u);
}

TEST(PlainProofLine, SecondsInGStyle) {
  EXPECT_EQ(format_seconds_g(0.000123456789), "0.000123457");
  EXPECT_EQ(format_seconds_g(0.0000123), "1.23e-05");
  EXPECT_EQ(format_seconds_g(1.5), "1.5");
  EXPECT_EQ(format_seconds_g(1234567.0), "1.23457e+06");
  PlainProofLine p;
  p.raw_bytes = 3000;
  p.b64_chars = 4000;
  p.job_key_hex = std::string(64, 'a');
  p.a_root[0] = 0x12;
  p.b64_seconds = 0.25;
  const std::string m = plainproof_message(p);
  EXPECT_EQ(m.rfind("plainproof backend=gpu raw_bytes=3000 b64_chars=4000 job_key=" +
                        std::string(64, 'a') + " gpu_a_root=12" + std::string(62, '0') +
                        " gpu_b_root=",
                    0),
            0u)
      << m;
  EXPECT_NE(m.find(" compact_d2h_seconds=0 gpu_proof_seconds=0 b64_seconds=0.25"), std::string::npos)
      << m;
}

}  // namespace
}  // namespace kovra
