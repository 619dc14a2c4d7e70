// Operator registration and the Python module entry.
#include <torch/library.h>
#include "vorel_mla/platform/torch_device.h"
#include "vorel_mla/vorel_mla_api.h"

TORCH_LIBRARY(_vorel_mla_qgsddurmm4eh6, ops) {
  ops.def("get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]");
  ops.impl("get_mla_metadata", vorel::platform::kDispatchKey, &get_mla_metadata);
}

// The module exports nothing: Python reaches the operators through the framework's registry.
// It uses only the limited, version-independent interface of Python.
#define Py_LIMITED_API 0x03090000
#include <Python.h>

static PyModuleDef vorel_mla_module = {
    PyModuleDef_HEAD_INIT, "_vorel_mla_qgsddurmm4eh6", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyMODINIT_FUNC PyInit__vorel_mla_qgsddurmm4eh6() { return PyModule_Create(&vorel_mla_module); }
