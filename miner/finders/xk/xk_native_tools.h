#pragma once
// The one-shot modes of the xk native pipeline, each in a driver context of its own on
// device 0: "--xk-native-selftest" checks the seed stage lane by lane against the host
// hasher; "--xk-native-bench" measures the three stages' throughput.

namespace kovra {

// 0 when every lane matches, 2 when one does not, 1 when a driver call failed.
int xk_native_selftest(int batch);
// 0 after the report line, 1 after a failure line.
int xk_native_bench(int iters, int batch);

}  // namespace kovra
