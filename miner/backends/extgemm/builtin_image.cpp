// The built-in external kernel image, embedded by extgemm_image.S.
#include "backends/extgemm.h"

extern "C" const kovra::EmbeddedCubin g_extgemm_image_sm120a;

namespace kovra {

const EmbeddedCubin* extgemm_builtin_image() { return &g_extgemm_image_sm120a; }

}  // namespace kovra
