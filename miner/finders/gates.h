#pragma once
// The GEMM path gates: which path replaces or extends a backend's own mining kernel on the
// calling thread's current CUDA device. The other parts ask these instead of testing devices
// or the environment themselves, so that the job key's tile pattern, the mining launch and
// the handling of a hit follow one answer. At most one path is active on a device:
//   xp      xp_enabled() && xp_usable_on_device()   (8.9 and 12.0, when its image loads)
//   xk      xk_enabled()                            (8.6, 8.7, 8.9; 12.x by name or switch)
//   extgemm extgemm_resolve_enabled()               (12.x, when its image loads)
//
// The environment is read as the option parser left it ("--gemm", "--legacy" rewrite it
// before any gate runs): VOREX_LEGACY_GEMM or VOREX_XP_OFF present turns xp off, VOREX_XK_OFF
// present turns xk off (an empty value counts), each fixed at its gate's first call in the
// process; VOREX_XK_SM120 is read whenever xk_enabled recomputes. Each device gate keeps one
// answer per thread, for the last device that thread asked about. The gates never throw.

namespace kovra {

// The environment allows the xp finder. Device-independent.
bool xp_enabled();

// The current device is exactly 8.9 or 12.0 and the xp image loads on it (the first call
// per device loads it, once for the process).
bool xp_usable_on_device();

// xp is active on the current device: xp_enabled() && xp_usable_on_device(). The pool
// pipeline mines through the finder there; a run in another mode keeps its backend's own
// kernel, key and profile (the run decides, not this gate), yet neither xk nor the external
// kernel takes the device.
bool xp_active();

// The xk finder is active on the current device: xk allowed, xp not active, and the device
// 8.6, 8.7 or 8.9, or 12.x where xk_sm120_enabled says so.
bool xk_enabled();

// The extgemm sub-tile resolve path: the device has compute capability 12.x, neither xp nor
// xk is active on it, and the external GEMM kernel loaded on it (the first question per
// device loads it, once for the process). The first device of the process without a usable
// kernel logs one WARN line.
bool extgemm_resolve_enabled();

}  // namespace kovra
