/*
 * Keeps one process-wide atomic callback that picks the GEMM path, falling back to the backend's
 * kernel when null.
 */
#include "pow/gemm_path.h"

#include <atomic>

namespace kovra {

namespace {
std::atomic<GemmPathQuery> g_query{nullptr};
}  // namespace

void install_gemm_path_query(GemmPathQuery query) { g_query.store(query); }

GemmPath current_gemm_path() {
  const GemmPathQuery query = g_query.load();
  return query != nullptr ? query() : GemmPath::kBackend;
}

}  // namespace kovra
