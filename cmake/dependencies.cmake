# Where the dependencies live: PyTorch and the CUTLASS/CuTe headers come from the Python
# environment the build runs in, the CUDA toolkit from the nvcc on PATH.
# One interpreter answers every question: importing torch takes seconds.
set(questions "os.path.dirname(torch.__file__)" "int(torch._C._GLIBCXX_USE_CXX11_ABI)"
    "sysconfig.get_paths()['include']" "os.path.join(os.path.dirname(cutlass_library.__file__), 'source', 'include')")
list(JOIN questions ", " questions)
execute_process(COMMAND "${Python_EXECUTABLE}" -c
                "import os, sysconfig, torch, cutlass_library; print(*[${questions}], sep=';')"
                OUTPUT_VARIABLE answers OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${Python_EXECUTABLE} could not tell where PyTorch and the CUTLASS headers are")
endif()
list(GET answers 0 TORCH_DIR)
list(GET answers 1 TORCH_CXX11_ABI)
list(GET answers 2 PYTHON_INCLUDE_DIR)
list(GET answers 3 CUTLASS_INCLUDE_DIR)

get_filename_component(CUDA_TOOLKIT_ROOT "${NVCC}" DIRECTORY)
get_filename_component(CUDA_TOOLKIT_ROOT "${CUDA_TOOLKIT_ROOT}" DIRECTORY)
set(CUDA_TOOLKIT_INCLUDE "${CUDA_TOOLKIT_ROOT}/include")

# PyTorch as an imported target: its CMake package insists on probing a CUDA toolkit and
# cuDNN of its own, while an extension needs only the headers and the shared libraries.
add_library(vorel_torch INTERFACE)
target_include_directories(vorel_torch SYSTEM INTERFACE
  "${TORCH_DIR}/include" "${TORCH_DIR}/include/torch/csrc/api/include" "${PYTHON_INCLUDE_DIR}")
target_compile_definitions(vorel_torch INTERFACE _GLIBCXX_USE_CXX11_ABI=${TORCH_CXX11_ABI})
target_link_directories(vorel_torch INTERFACE "${TORCH_DIR}/lib")
target_link_libraries(vorel_torch INTERFACE torch torch_cpu c10)

# CUTLASS/CuTe and the toolkit's declarations, which the host compiler also reads.
add_library(vorel_cutlass INTERFACE)
target_include_directories(vorel_cutlass SYSTEM INTERFACE "${CUTLASS_INCLUDE_DIR}")

add_library(vorel_cuda_headers INTERFACE)
target_include_directories(vorel_cuda_headers SYSTEM INTERFACE
  "${CUDA_TOOLKIT_INCLUDE}" "${CUDA_TOOLKIT_INCLUDE}/cccl")

# __FILE__ names sources relative to the project, as the process-ending messages print them.
# ccache with a base directory (CCACHE_BASEDIR) hands the compiler the sources by paths relative
# to the build directory, which are mapped as well.
set(VOREL_SOURCE_PREFIXES "${PROJECT_SOURCE_DIR}/")
cmake_path(RELATIVE_PATH VOREL_SOURCE_PREFIXES BASE_DIRECTORY "${CMAKE_BINARY_DIR}" OUTPUT_VARIABLE from_build)
if(NOT from_build STREQUAL ".")  # "../../" for build/<build>; "." for a build in the source folder
  list(APPEND VOREL_SOURCE_PREFIXES "${from_build}")
endif()
foreach(prefix IN LISTS VOREL_SOURCE_PREFIXES)
  add_compile_options("-fmacro-prefix-map=${prefix}=")
endforeach()

