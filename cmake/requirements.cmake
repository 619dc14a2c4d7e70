# What a build needs from the machine, checked before anything is configured: the Python
# environment's PyTorch and CUTLASS/CuTe headers, and the CUDA toolkit of the nvcc on PATH.
find_package(Python 3.9 REQUIRED COMPONENTS Interpreter)

# A package the build reads from its Python environment, and what to do when it is missing (the
# remaining arguments, joined).
function(vorel_require_python_package package)
  execute_process(COMMAND "${Python_EXECUTABLE}" -c
                  "import importlib.util as u, sys; sys.exit(u.find_spec('${package}') is None)" RESULT_VARIABLE missing)
  if(NOT missing EQUAL 0)
    string(JOIN "" hint ${ARGN})
    message(FATAL_ERROR "${Python_EXECUTABLE} cannot import ${package}. ${hint}")
  endif()
endfunction()
# An isolated build environment (pip's default) holds no PyTorch, or another one than the module
# will run with.
vorel_require_python_package(torch
  "The module is compiled against the PyTorch it runs with: install torch, then build in that environment "
  "without pip's isolated build environment: `pip install --no-build-isolation .`")
vorel_require_python_package(cutlass_library
  "The CUTLASS/CuTe headers come from it: `pip install --no-deps nvidia-cutlass==4.2.0.0`")

# Both builds read the toolkit's headers; the sm90 build also compiles with its nvcc.
find_program(NVCC nvcc)
if(NOT NVCC)
  message(FATAL_ERROR "nvcc is not on PATH: both builds need the CUDA 13 toolkit (the emulated one for its headers)")
endif()

# The kernels use the warpgroup instructions of the architecture-specific target sm_90a, which an
# older toolkit cannot compile for. Probed once per nvcc (VOREL_NVCC_SM90A names the one that could).
function(vorel_require_sm90a)
  if(VOREL_NVCC_SM90A STREQUAL NVCC)
    return()
  endif()
  set(probe "${CMAKE_BINARY_DIR}/CMakeFiles/vorel_sm90a_probe")
  file(WRITE "${probe}.cu" "__global__ void probe() { asm volatile(\"wgmma.fence.sync.aligned;\"); }\n")
  execute_process(COMMAND "${NVCC}" -gencode arch=compute_90a,code=sm_90a -c "${probe}.cu" -o "${probe}.o"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NVCC} cannot compile for sm_90a, which the sm90 build needs (the CUDA 13 toolkit "
                        "can):\n${output}")
  endif()
  set(VOREL_NVCC_SM90A "${NVCC}" CACHE INTERNAL "the nvcc that compiled for sm_90a")
endfunction()
