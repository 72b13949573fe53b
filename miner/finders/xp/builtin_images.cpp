// The built-in xp images, embedded by the build (EmbeddedCubin form).
#include "finders/xp_finder.h"

extern "C" const kovra::EmbeddedCubin g_xp_image_sm89;
extern "C" const kovra::EmbeddedCubin g_xp_image_sm120;

namespace kovra {

const EmbeddedCubin* xp_builtin_image(bool sm120) { return sm120 ? &g_xp_image_sm120 : &g_xp_image_sm89; }

}  // namespace kovra
