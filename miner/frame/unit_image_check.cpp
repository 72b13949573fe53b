// Build-time check of a unit's sm_70 image in its host object, without a GPU:
//   unit_image_check <object> 70
// (see check_unit_image in frame/gpu_image_check.h).
#include "frame/gpu_image_check.h"

int main(int argc, char** argv) { return kovra::cubin::unit_image_check_main(argc, argv); }
