#pragma once
// What the twins of the TMA mining kernels were given: the decoded descriptors of A' and B'
// of every launch, in launch order (tensor_core_twins.cpp fills it; tests clear it).
#include <standin/standin.h>

#include <utility>
#include <vector>

namespace kovra {

std::vector<std::pair<standin::TensorMapDesc, standin::TensorMapDesc>>& tma_twin_maps();

}  // namespace kovra
