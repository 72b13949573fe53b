// A build without the external kernel image: every device mines with its backend's own
// kernel.
#include "backends/extgemm.h"

namespace kovra {

const EmbeddedCubin* extgemm_builtin_image() { return nullptr; }

}  // namespace kovra
