#pragma once
// The GEMM path gates: which path replaces or extends a backend's own mining kernel on the
// calling thread's current CUDA device. The other parts ask these instead of testing devices
// or the environment themselves, so that the job key's tile pattern, the mining launch and
// the handling of a hit follow one answer.

namespace kovra {

// The extgemm sub-tile resolve path: the device has compute capability 12.x, no finder path
// is active on it, and the external GEMM kernel loaded on it (the first question per device
// loads it, once for the process). The answer is kept per thread for the last device asked
// about. The first device of the process without a usable kernel logs one WARN line. Never
// throws.
bool extgemm_resolve_enabled();

}  // namespace kovra
