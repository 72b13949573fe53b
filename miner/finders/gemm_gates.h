#pragma once
// The GEMM path gates (provisional: the xk gate alone, until the gates of every path land).

namespace kovra {

// The xk finder is active on the current device.
bool xk_enabled();

}  // namespace kovra
