# Per-unit CUDA architecture lists.
#
#   kovra_cuda_unit(<target> ARCHS 75 80 86 89 90 120 [FRONTEND80] SOURCES a.cu ...)
#
# Device code is machine code only (no PTX is embedded). With FRONTEND80 every plain
# architecture from 8.0 up is compiled from one compute_80 front end (the front end is
# the slow part of nvcc; ptxas per extra target is cheap); 7.5 and the feature-specific
# "a" and "f" targets (90a, 120a, 120f) get their own front end. 7.0 cannot be built by CUDA 13 and is
# dropped from every list.
#
# KOVRA_CUDA_ARCHS narrows every list for quick local work, e.g. -DKOVRA_CUDA_ARCHS=80;
# a unit with none of the narrowed targets keeps its first one so it still compiles.
set(KOVRA_CUDA_ARCHS "all" CACHE STRING "Narrow every unit's architecture list (\"all\" or e.g. \"80;89\")")

# ptxas: report resources per kernel, and fail the build on any register spill.
set(KOVRA_PTXAS_FLAGS "-Xptxas=--warn-on-spills,--warning-as-error" CACHE STRING "ptxas flags of every unit")

function(kovra_cuda_unit target)
  cmake_parse_arguments(U "FRONTEND80" "" "ARCHS;SOURCES" ${ARGN})
  set(archs)
  foreach(a IN LISTS U_ARCHS)
    if(a STREQUAL "70")
      continue()  # not supported by the CUDA 13 toolkit
    endif()
    if(NOT KOVRA_CUDA_ARCHS STREQUAL "all")
      string(REGEX REPLACE "[af]$" "" base "${a}")
      if(NOT a IN_LIST KOVRA_CUDA_ARCHS AND NOT base IN_LIST KOVRA_CUDA_ARCHS)
        continue()
      endif()
    endif()
    list(APPEND archs ${a})
  endforeach()
  if(NOT archs)
    foreach(a IN LISTS U_ARCHS)
      if(NOT a STREQUAL "70")
        set(archs ${a})
        break()
      endif()
    endforeach()
  endif()

  set(flags)
  set(shared_front_end)
  foreach(a IN LISTS archs)
    if(U_FRONTEND80 AND a MATCHES "^[0-9]+$" AND a GREATER_EQUAL 80)
      list(APPEND shared_front_end sm_${a})
    else()
      list(APPEND flags "-gencode=arch=compute_${a},code=sm_${a}")
    endif()
  endforeach()
  if(shared_front_end)
    list(JOIN shared_front_end "," codes)
    list(APPEND flags "-gencode=arch=compute_80,code=[${codes}]")
  endif()

  # Every CUDA compile keeps its ptxas resource lines beside the object (<object>.resources)
  # for the resource reports of the units that check their residency.
  set_property(TARGET ${target} PROPERTY CUDA_COMPILER_LAUNCHER
               ${PROJECT_SOURCE_DIR}/cmake/cuda_compile_report.sh ${CMAKE_CUDA_COMPILER_LAUNCHER})

  # --resource-usage puts registers, spills, stack and shared memory of every kernel and
  # target into the build log.
  set_source_files_properties(${U_SOURCES} TARGET_DIRECTORY ${target}
    PROPERTIES COMPILE_OPTIONS "${flags};${KOVRA_PTXAS_FLAGS};--resource-usage")
  target_sources(${target} PRIVATE ${U_SOURCES})
endfunction()
