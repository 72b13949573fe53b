# Installed dependencies (scripts/install-deps.sh puts them there); nothing is vendored.

find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)
find_package(CUDAToolkit REQUIRED)

# --- BLAKE3: the official C implementation, from the sources Debian ships in its Rust
# crate package. The crate version is globbed so a newer Debian still works.
file(GLOB _blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
set(_blake3_default "")
if(_blake3_dirs)
  list(SORT _blake3_dirs COMPARE NATURAL ORDER DESCENDING)
  list(GET _blake3_dirs 0 _blake3_default)
endif()
set(KOVRA_BLAKE3_DIR "${_blake3_default}" CACHE PATH "Folder of the official BLAKE3 C sources")
if(NOT EXISTS "${KOVRA_BLAKE3_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found (install librust-blake3-dev): '${KOVRA_BLAKE3_DIR}'")
endif()
add_library(blake3 STATIC
  ${KOVRA_BLAKE3_DIR}/blake3.c
  ${KOVRA_BLAKE3_DIR}/blake3_dispatch.c
  ${KOVRA_BLAKE3_DIR}/blake3_portable.c
  ${KOVRA_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${KOVRA_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${KOVRA_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${KOVRA_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
set_target_properties(blake3 PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
target_compile_options(blake3 PRIVATE -O3)
# blake3_impl.h (internal entry points) sits beside blake3.h; it has no extern "C" guard.
target_include_directories(blake3 SYSTEM PUBLIC ${KOVRA_BLAKE3_DIR})

# --- CUTLASS/CuTe headers from the pinned nvidia-cutlass wheel.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
execute_process(
  COMMAND ${Python3_EXECUTABLE} -c
    "import os, cutlass_library; print(os.path.join(os.path.dirname(cutlass_library.__file__), 'source', 'include'))"
  OUTPUT_VARIABLE _cutlass_include OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
set(KOVRA_CUTLASS_INCLUDE "${_cutlass_include}" CACHE PATH "CUTLASS/CuTe include folder")
if(NOT EXISTS "${KOVRA_CUTLASS_INCLUDE}/cute/tensor.hpp")
  message(FATAL_ERROR "CUTLASS headers not found (pip install --no-deps nvidia-cutlass==4.2.0.0): '${KOVRA_CUTLASS_INCLUDE}'")
endif()
add_library(cutlass_headers INTERFACE)
target_include_directories(cutlass_headers SYSTEM INTERFACE ${KOVRA_CUTLASS_INCLUDE})
# Host C++ that includes CuTe (layout tests, CPU twins) needs the toolkit's libcu++ (CCCL),
# which nvcc finds by itself.
foreach(_dir IN LISTS CUDAToolkit_INCLUDE_DIRS)
  if(EXISTS "${_dir}/cccl/cuda/std/utility")
    target_include_directories(cutlass_headers SYSTEM INTERFACE
                               $<$<COMPILE_LANGUAGE:CXX>:${_dir}/cccl>)
  endif()
endforeach()

# --- GoogleTest from Debian's libgtest-dev.
if(KOVRA_BUILD_TESTS OR NOT DEFINED KOVRA_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
