#pragma once
// Tests that need the program's built-in external kernel image skip in a build configured
// with -DKOVRA_EXTGEMM_IMAGE=OFF, which has none.
#include <gtest/gtest.h>

#include "backends/extgemm.h"

#define KOVRA_SKIP_WITHOUT_EXTGEMM_IMAGE()                                                  \
  do {                                                                                     \
    if (::kovra::extgemm_builtin_image() == nullptr) {                                     \
      GTEST_SKIP() << "this build has no built-in external kernel image (KOVRA_EXTGEMM_IMAGE=OFF)"; \
    }                                                                                      \
  } while (0)
