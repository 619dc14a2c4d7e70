# VOREL_DEVICE=all, the wheel's build: the sm90 module and the emulated module side by side in one
# package. Their compile options differ throughout (language of the kernel sources, definitions,
# code generation), so each is a build of this project of its own, below this build's directory,
# configured with the same compiler, launchers, Python and build type.
vorel_require_sm90a()
include(ExternalProject)
# The builds below install nothing of their own: the modules are installed from here.
if(POLICY CMP0225)
  cmake_policy(SET CMP0225 NEW)
endif()

set(forwarded -DVOREL_BUILD_TESTS=OFF "-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}"
    "-DPython_EXECUTABLE=${Python_EXECUTABLE}" "-DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}"
    "-DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}")
foreach(variable CMAKE_CXX_COMPILER_LAUNCHER CMAKE_CUDA_COMPILER_LAUNCHER CMAKE_CUDA_COMPILER)
  if(DEFINED ${variable})
    list(APPEND forwarded "-D${variable}=${${variable}}")
  endif()
endforeach()

# The sm90 build need not probe nvcc again.
set(forwarded_sm90 "-DVOREL_NVCC_SM90A=${VOREL_NVCC_SM90A}")

foreach(device sm90 emulated)
  set(binary_dir "${PROJECT_BINARY_DIR}/${device}")
  # One after the other (the terminal's pool), each with all the build's parallelism.
  ExternalProject_Add(vorel_mla_${device}
    SOURCE_DIR "${PROJECT_SOURCE_DIR}"
    BINARY_DIR "${binary_dir}"
    CMAKE_ARGS -DVOREL_DEVICE=${device} ${forwarded} ${forwarded_${device}}
    BUILD_COMMAND ${CMAKE_COMMAND} --build "${binary_dir}" --target ${VOREL_MODULE}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_CONFIGURE ON
    USES_TERMINAL_BUILD ON)
  install(FILES "${binary_dir}/${VOREL_MODULE}.abi3.so" DESTINATION vorel_mla/_builds/${device})
endforeach()
