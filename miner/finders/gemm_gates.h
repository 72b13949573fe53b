#pragma once
// The GEMM path gates: for the calling thread's current CUDA device, which of the paths
// that can replace a backend's own mining kernel is active. At most one is:
//   xp      xp_enabled() && xp_usable_on_device()   (8.9 and 12.0, when its image loads)
//   xk      xk_enabled()                            (8.6, 8.7, 8.9; 12.x by name or switch)
//   extgemm extgemm_resolve_enabled()               (12.x, when its image loads)
// Every other part of the program asks these instead of testing devices or variables.
//
// The environment is read as the option parser left it ("--gemm", "--legacy" rewrite it
// before any gate runs): VOREX_LEGACY_GEMM or VOREX_XP_OFF present turns xp off, VOREX_XK_OFF
// present turns xk off (an empty value counts), each fixed at its gate's first call in the
// process. VOREX_XK_SM120 is read whenever xk_enabled recomputes. Each gate keeps one cached
// answer per thread, for the last device that thread asked about. The gates never throw.

namespace kovra {

// The environment allows the xp finder. Device-independent.
bool xp_enabled();

// The current device is exactly 8.9 or 12.0 and the xp image loads on it (the first call
// per device loads it).
bool xp_usable_on_device();

// The xk finder is active on the current device: xk allowed, xp not active, and the device
// 8.6, 8.7 or 8.9, or 12.x where xk_sm120_enabled says so.
bool xk_enabled();

// The external GEMM kernel with sub-tile resolve is active on the current device: 12.x,
// xp and xk inactive, and the kernel loads (the first call per device loads it). The first
// device of the process without a usable kernel logs one WARN.
bool extgemm_resolve_enabled();

}  // namespace kovra
