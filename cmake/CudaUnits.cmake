# Per-unit CUDA architecture lists.
#
#   kovra_cuda_unit(<target> ARCHS 70 75 80 86 89 90 120 [FRONTEND80] SOURCES a.cu ...)
#
# Device code is machine code only (no PTX is embedded). With FRONTEND80 every plain
# architecture from 8.0 up is compiled from one compute_80 front end (the front end is
# the slow part of nvcc; ptxas per extra target is cheap); 7.5 and the feature-specific
# "a" and "f" targets (90a, 120a, 120f) get their own front end.
#
# 7.0 (Volta): CUDA 13's nvcc has no 7.0 target, but CUDA 12.9's assembler (ptxas, from PyPI's
# nvidia-cuda-nvcc-cu12, which scripts/install-deps.sh installs) still has. For a unit that lists
# 70, each source is also compiled by this toolkit's front end to compute_75 PTX (same source,
# same options, so the same kernels with the same names), the PTX is retargeted to sm_70 and
# assembled by ptxas 12.9 (cmake/sm70_image.sh: it refuses any instruction or PTX feature 7.0
# lacks, any warning and any spill), and the cubin is put into the unit's own fat binary by
# nvcc's fatbinary step (-Xfatbin with an options file, as the comma of an image spec cannot pass
# through -Xfatbin). The runtime registers that fat binary as it does without 7.0 and picks the
# sm_70 image on a 7.0 GPU: the host code, its <<<>>> launches, symbols and the stand-in's view
# of each unit's architectures are exactly those of every other target. (Images loaded through
# the driver, kovra_gpu_image, would have needed a second launch path for every shared kernel
# that 7.0 reaches - fill, noise, tensor hash, proof, challenge solver - and their __constant__
# uploads.) After the unit is compiled, unit_image_check reads the object's fat binary: an sm_70
# image with every kernel of the unit's other image, the same parameter blocks and threads, and
# static shared memory within 7.0's 48 KiB.
#
# KOVRA_CUDA_ARCHS narrows every list for quick local work, e.g. -DKOVRA_CUDA_ARCHS=80 or "70;80";
# a unit with none of the narrowed targets keeps its first one (other than 70) so it still
# compiles.
set(KOVRA_CUDA_ARCHS "all" CACHE STRING "Narrow every unit's architecture list (\"all\" or e.g. \"80;89\")")

# ptxas: report resources per kernel, and fail the build on any register spill.
set(KOVRA_PTXAS_FLAGS "-Xptxas=--warn-on-spills,--warning-as-error" CACHE STRING "ptxas flags of every unit")

option(KOVRA_SM70 "Build 7.0 (Volta) machine code with the CUDA 12.9 assembler (PyPI nvidia-cuda-nvcc-cu12)" ON)
# Whether this build makes 7.0 machine code for the units that list it.
if(KOVRA_SM70 AND (KOVRA_CUDA_ARCHS STREQUAL "all" OR "70" IN_LIST KOVRA_CUDA_ARCHS))
  set(KOVRA_BUILDS_SM70 ON)
else()
  set(KOVRA_BUILDS_SM70 OFF)
endif()
if(KOVRA_BUILDS_SM70)
  execute_process(
    COMMAND ${Python3_EXECUTABLE} -c "import nvidia; print(';'.join(p + '/cuda_nvcc/bin' for p in nvidia.__path__))"
    OUTPUT_VARIABLE _sm70_hints OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # Never the toolkit's own ptxas (CUDA 13): only the CUDA 12 package's.
  find_program(KOVRA_SM70_PTXAS ptxas HINTS ${_sm70_hints} NO_DEFAULT_PATH)
  set(_sm70_version "")
  if(KOVRA_SM70_PTXAS)
    execute_process(COMMAND ${KOVRA_SM70_PTXAS} --version OUTPUT_VARIABLE _sm70_version ERROR_QUIET)
  endif()
  if(NOT _sm70_version MATCHES "release 12\\.9,")
    message(FATAL_ERROR "7.0 (Volta) machine code needs the CUDA 12.9 assembler, ptxas from PyPI's "
            "nvidia-cuda-nvcc-cu12 12.9 (found: '${KOVRA_SM70_PTXAS}'): run scripts/install-deps.sh, "
            "or configure with -DKOVRA_SM70=OFF to build without 7.0")
  endif()
  message(STATUS "7.0 (Volta) machine code: CUDA 12.9 assembler ${KOVRA_SM70_PTXAS}")
elseif(NOT KOVRA_SM70)
  message(WARNING "KOVRA_SM70=OFF: this build has no 7.0 (Volta) machine code; a 7.0 GPU ends at "
          "its first launch with the runtime's no-kernel-image error")
endif()

function(kovra_cuda_unit target)
  cmake_parse_arguments(U "FRONTEND80" "" "ARCHS;SOURCES" ${ARGN})
  set(archs)
  set(sm70 OFF)
  foreach(a IN LISTS U_ARCHS)
    if(NOT KOVRA_CUDA_ARCHS STREQUAL "all")
      string(REGEX REPLACE "[af]$" "" base "${a}")
      if(NOT a IN_LIST KOVRA_CUDA_ARCHS AND NOT base IN_LIST KOVRA_CUDA_ARCHS)
        continue()
      endif()
    endif()
    if(a STREQUAL "70")
      set(sm70 ${KOVRA_BUILDS_SM70})  # from compute_75 PTX by the CUDA 12.9 assembler (above)
    else()
      list(APPEND archs ${a})
    endif()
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

  if(sm70)
    foreach(src IN LISTS U_SOURCES)
      kovra_sm70_image(${target} ${src})
    endforeach()
  endif()
endfunction()

# The sm_70 image of one source of <target>'s unit, put into the unit's fat binary. Its cubin
# (whose ptxas lines are in <cubin>.resources) and the target that builds it are the global
# properties KOVRA_SM70_CUBIN_<name> and KOVRA_SM70_TARGET_<name> (<name>: the source's file
# name without extension), for the resource report and the kernel census; the unit objects
# that carry sm_70 images are listed in KOVRA_SM70_OBJECTS (generator expressions).
function(kovra_sm70_image target src)
  get_filename_component(abs ${src} ABSOLUTE)
  get_filename_component(name ${src} NAME_WE)
  set(image ${name}_sm70)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${image})
  set(cubin ${dir}/${name}.sm_70.cubin)
  # The PTX compile needs source properties of its own (the unit's -gencode options are
  # properties of the source in this directory), so it lives in a directory of its own. It
  # gets the unit's usage requirements, options, definitions and include folders.
  get_target_property(KOVRA_SM70_LIBS ${target} LINK_LIBRARIES)
  get_target_property(KOVRA_SM70_OPTIONS ${target} COMPILE_OPTIONS)
  get_target_property(KOVRA_SM70_DEFINITIONS ${target} COMPILE_DEFINITIONS)
  get_target_property(KOVRA_SM70_INCLUDES ${target} INCLUDE_DIRECTORIES)
  set(KOVRA_SM70_SOURCE ${abs})
  set(KOVRA_SM70_IMAGE ${image})
  set(KOVRA_SM70_CUBIN ${cubin})
  add_subdirectory(${PROJECT_SOURCE_DIR}/cmake/sm70 ${dir})

  # nvcc hands the options file to fatbinary; ccache hashes the cubin through
  # cmake/cuda_compile_report.sh, which reads the file.
  set(options_file ${dir}/${name}.sm_70.fatbin-options)
  file(WRITE ${options_file} "--image3=kind=elf,sm=70,file=${cubin}\n")
  set_property(SOURCE ${src} TARGET_DIRECTORY ${target} APPEND PROPERTY
               COMPILE_OPTIONS "-Xfatbin=--options-file=${options_file}")
  set_property(SOURCE ${src} TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS ${cubin})
  add_dependencies(${target} ${image})

  # The unit's fat binary as the runtime registers it: the sm_70 image against the unit's
  # other one.
  string(REPLACE "." "\\." object_re "${name}.cu.o")
  set(object "$<FILTER:$<TARGET_OBJECTS:${target}>,INCLUDE,/${object_re}$>")
  set(checked ${dir}/${name}.sm_70.checked)
  add_custom_command(OUTPUT ${checked}
    COMMAND unit_image_check ${object} 70
    COMMAND ${CMAKE_COMMAND} -E touch ${checked}
    DEPENDS unit_image_check ${object}
    COMMENT "Checking the sm_70 image in the fat binary of ${name}"
    VERBATIM)
  add_custom_target(${image}_checked ALL DEPENDS ${checked})

  set_property(GLOBAL APPEND PROPERTY KOVRA_SM70_OBJECTS ${object})
  set_property(GLOBAL PROPERTY KOVRA_SM70_CUBIN_${name} ${cubin})
  set_property(GLOBAL PROPERTY KOVRA_SM70_TARGET_${name} ${image})
endfunction()
