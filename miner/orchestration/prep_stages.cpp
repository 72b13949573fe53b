/*
 * Queues the fill, hash, noise and sparse stages of one workspace on two streams and returns
 * without waiting for the GPU. A's work goes to prep and B's to aux, with PrepStreams events
 * ordering them where one side needs the other's output. A caller may split a preparation, for
 * example (1,4] and then (4,5], but the calls must go in that order on the same workspace and
 * streams, since each stage reads what the earlier ones left there. A failed step throws, and the
 * later stages are not queued.
 */
#include "orchestration/prep_stages.h"

#include <stdexcept>
#include <string>

#include "frame/cuda_util.h"
#include "vorex-gemm/csrc/tensor_hash/tensor_hash_host.h"

namespace kovra {

// subroots must not be negative: the cast to unsigned would turn -1 into 4294967295.
void enqueue_operand_hash(const MinerRun& run, const MiningWorkspace& ws, const DeviceBuffer& data,
                          uint64_t bytes, const DeviceBuffer& root, const DeviceBuffer& scratch,
                          int32_t subroots, cudaStream_t stream) {
  vorex::tensor_hash(data.as<void>(), bytes, root.as<Digest32>(), ws.job_key.as<Digest32>(),
                     static_cast<uint32_t>(subroots), static_cast<uint32_t>(run.threads_per_block),
                     static_cast<uint32_t>(run.num_stages), static_cast<uint32_t>(run.leaves_per_mt_block),
                     scratch.as<Digest32>(), &run.props, stream);
}

void enqueue_prep_stages(const PrepStageWork& w, int from, int to) {
  const MinerRun& run = *w.run;
  const MiningBackend& be = *run.backend;
  MiningWorkspace& ws = *w.ws;
  const PrepStreams& ps = *w.streams;
  const std::string word(ps.word);
  const MiningProfile& p = ws.profile;
  auto step = [&](int result, const char* what) {
    check_cuda(static_cast<cudaError_t>(result), word + " " + what);
  };
  // The range is open below: from 1 to 4 runs stages 2, 3 and 4. Stage 1 is not tested here, so a
  // from of 0 acts like 1.
  auto runs = [&](int stage) { return from < stage && stage <= to; };
  auto done = [&](int stage) {
    if (w.after_stage) w.after_stage(stage);
  };

  if (runs(2)) {
    step(be.fill_int8(ws.a.as<int8_t>(), static_cast<int64_t>(w.a_fill_bytes), w.a_seed, ps.prep), w.a_fill_step);
    if (w.fill_b) {
      step(be.fill_int8(ws.b.as<int8_t>(), static_cast<int64_t>(ws.b_bytes), w.b_seed, ps.aux), "fill_int8 B");
    }
    done(2);
  }
  if (runs(3)) {
    if (w.hash_a) {
      // The replacement must leave A's root in ws.a_root through work queued on the prep stream,
      // because the commitment below reads it there.
      w.hash_a();
    } else {
      enqueue_operand_hash(run, ws, ws.a, ws.a_bytes, ws.a_root, ws.a_group_roots, run.a_subroots, ps.prep);
    }
    if (w.hash_b) {
      enqueue_operand_hash(run, ws, ws.b, ws.b_bytes, ws.b_root, ws.b_group_roots, run.b_subroots, ps.aux);
    }
    // Made even when B's hash is skipped, so the order of events is the same for every
    // preparation.
    ps.hash_b_done_to_prep();
    vorex::commitment_hash_from_merkle_roots(ws.a_root.as<Digest32>(), ws.b_root.as<Digest32>(),
                                             ws.job_key.as<Digest32>(), ws.a_noise_seed.as<Digest32>(),
                                             ws.b_noise_seed.as<Digest32>(), &run.props, ps.prep);
    // The commitment's launch is not checked by the library: a failure must end the attempt
    // here, before noise from stale seeds is mined as work.
    check_cuda(cudaGetLastError(), word + " commitment");
    done(3);
  }
  if (runs(4)) {
    // Null factor pointers ask the backend for A's factors only.
    int8_t* b_right = w.noise_b ? ws.b_noise_right.as<int8_t>() : nullptr;
    int8_t* b_left = w.noise_b ? ws.b_noise_left.as<int8_t>() : nullptr;
    // The code is kept rather than checked at once, because one error value leads to a second call
    // instead of a failure.
    int rc = be.noise_gen(p.rank, p.m, p.n, p.k, ws.a_noise_left.as<int8_t>(), ws.a_noise_right.as<int8_t>(),
                          b_right, b_left, ws.a_noise_seed.as<uint8_t>(), ws.b_noise_seed.as<uint8_t>(),
                          ps.prep);
    if (rc == cudaErrorInvalidValue && !w.noise_b) {
      // A backend that always generates B's factors refuses the A-only call before queueing
      // anything; B's seed is unchanged while B is reused, so its factors come out the same.
      rc = be.noise_gen(p.rank, p.m, p.n, p.k, ws.a_noise_left.as<int8_t>(), ws.a_noise_right.as<int8_t>(),
                        ws.b_noise_right.as<int8_t>(), ws.b_noise_left.as<int8_t>(),
                        ws.a_noise_seed.as<uint8_t>(), ws.b_noise_seed.as<uint8_t>(), ps.prep);
    }
    step(rc, "noise_gen");
    ps.noise_done_to_aux();
    done(4);
  }
  if (runs(5)) {
    const MiningSlotArgs args = mining_slot_args(ws);
    // In place, the noise overwrites the operand itself, so a second run of this stage without a
    // new fill would add noise to data that already has it.
    int8_t* b_out = w.noised_copies ? args.B_noised : ws.b.as<int8_t>();
    int8_t* a_out = w.noised_copies ? args.A_noised : ws.a.as<int8_t>();
    if (w.sparse_b) {
      step(be.apply_sparse_noise(args.B, args.b_left, args.b_right, b_out, args.b_idx1, args.b_idx2, args.N,
                                 args.K, args.rank, ps.aux),
           "sparse noise B");
    }
    // Recorded even when B's noise is skipped: finish_prep then waits on this preparation's record
    // and not on one left from an earlier use of the event.
    ps.record_sparse_b_done();
    step(be.apply_sparse_noise(args.A, args.a_left, args.a_right, a_out, args.a_idx1, args.a_idx2, args.M,
                               args.K, args.rank, ps.prep),
         "sparse noise A");
    // Called before finish_prep, so an event the callback records on prep comes ahead of the wait
    // for B and of prep-done.
    done(5);
    ps.finish_prep(w.prep_done);
  }
}

}  // namespace kovra
