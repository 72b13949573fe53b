# ccache for C, C++ and CUDA. The base dir is the checkout root, so a fresh clone in
# another folder (CI) still hits the cache: CMake passes absolute paths to compilers.
option(KOVRA_USE_CCACHE "Compile through ccache when it is installed" ON)
find_program(KOVRA_CCACHE ccache)
if(KOVRA_USE_CCACHE AND KOVRA_CCACHE)
  set(_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
                ${KOVRA_CCACHE})
  foreach(lang C CXX CUDA)
    set(CMAKE_${lang}_COMPILER_LAUNCHER ${_launcher})
  endforeach()
endif()
