#pragma once
// The instructions the xp kernel body (xp_mine.h) is written against, on the GPU: the
// register-level tensor-core primitives shared with the xk image.

#include "backends/device_mma.cuh"

namespace kovra::xp {

using DevicePrimitives = DeviceMma;

}  // namespace kovra::xp
