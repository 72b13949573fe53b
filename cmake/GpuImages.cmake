# GPU images loaded through the driver at run time, built into the program.
#
#   kovra_gpu_image(<library> NAME <name> SOURCE <file.cu> ARCH <89|120|120a|...>
#                   SYMBOL <C symbol> CHECKER <executable target> [FLAGS ...])
#
# Compiles SOURCE into one cubin for exactly that target (machine code only, no PTX) with
# ptxas's resource report in the build log (spills fail the build), runs CHECKER on it
# ("<checker> <cubin> <ARCH>", which reads the image without a GPU and fails the build on a
# wrong target, a missing entry, a parameter block the host does not pass or too much shared
# memory), and embeds it in <library> as the EmbeddedCubin SYMBOL (u64 size, u64 0, the
# ELF bytes; 16-byte aligned). The image is rebuilt when SOURCE or a header it includes
# changes. <name>.cubin stays in the build folder for cuobjdump (and for resource reports);
# its path is left in <name>_CUBIN in the caller's scope.
#
# (The 7.0 images of the linked units do not come this way: they go into each unit's own fat
# binary, so they are launched like every other target; see cmake/CudaUnits.cmake.)
function(kovra_gpu_image library)
  cmake_parse_arguments(I "" "NAME;SOURCE;ARCH;SYMBOL;CHECKER" "FLAGS" ${ARGN})
  get_filename_component(src ${I_SOURCE} ABSOLUTE)
  set(cubin ${CMAKE_CURRENT_BINARY_DIR}/${I_NAME}.cubin)
  set(checked ${CMAKE_CURRENT_BINARY_DIR}/${I_NAME}.checked)
  set(depfile ${CMAKE_CURRENT_BINARY_DIR}/${I_NAME}.cubin.d)
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/${I_NAME}_image.S)
  add_custom_command(OUTPUT ${cubin}
    COMMAND ${PROJECT_SOURCE_DIR}/cmake/cuda_compile_report.sh ${CMAKE_CUDA_COMPILER_LAUNCHER}
            ${CMAKE_CUDA_COMPILER} -cubin -arch=sm_${I_ARCH} -std=c++17 -O3 --expt-relaxed-constexpr
            -I${PROJECT_SOURCE_DIR}/miner -I${CMAKE_BINARY_DIR}/miner
            -isystem ${KOVRA_CUTLASS_INCLUDE} -isystem ${KOVRA_BLAKE3_DIR}
            -Xptxas=-v ${KOVRA_PTXAS_FLAGS} ${I_FLAGS} -MD -MF ${depfile} -o ${cubin} ${src}
    DEPENDS ${src}
    DEPFILE ${depfile}
    COMMENT "Building GPU image ${I_NAME} (sm_${I_ARCH})"
    VERBATIM)
  add_custom_command(OUTPUT ${checked}
    COMMAND ${I_CHECKER} ${cubin} ${I_ARCH}
    COMMAND ${CMAKE_COMMAND} -E touch ${checked}
    DEPENDS ${I_CHECKER} ${cubin}
    COMMENT "Checking GPU image ${I_NAME}"
    VERBATIM)
  add_custom_target(${I_NAME}_checked ALL DEPENDS ${checked})
  set(KOVRA_IMAGE_SYMBOL ${I_SYMBOL})
  set(KOVRA_IMAGE_CUBIN ${cubin})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/embedded_cubin.S.in ${asm} @ONLY)
  set_source_files_properties(${asm} TARGET_DIRECTORY ${library}
    PROPERTIES OBJECT_DEPENDS "${cubin};${checked}")
  target_sources(${library} PRIVATE ${asm})
  set(${I_NAME}_CUBIN ${cubin} PARENT_SCOPE)
endfunction()
