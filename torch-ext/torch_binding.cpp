// Operator registration and the Python module entry.
#include <torch/library.h>
#include "vorel_mla/platform/torch_device.h"
#include "vorel_mla/vorel_mla_api.h"

TORCH_LIBRARY(_vorel_mla_qgsddurmm4eh6, ops) {
  ops.def("get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]");
  ops.impl("get_mla_metadata", vorel::platform::kDispatchKey, &get_mla_metadata);
  ops.def("mha_fwd_kvcache_mla(Tensor! q, Tensor! kcache, Tensor? vcache_, int head_size_v, Tensor! seqlens_k, "
          "Tensor! block_table, float softmax_scale, bool is_causal_, Tensor! tile_scheduler_metadata, "
          "Tensor! num_splits) -> Tensor[]");
  ops.impl("mha_fwd_kvcache_mla", vorel::platform::kDispatchKey, &mha_fwd_kvcache_mla);
}

// The module exports nothing: Python reaches the operators through the framework's registry.
// It uses only the limited, version-independent interface of Python.
#define Py_LIMITED_API 0x03090000
#include <Python.h>

static PyModuleDef vorel_mla_module = {
    PyModuleDef_HEAD_INIT, "_vorel_mla_qgsddurmm4eh6", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyMODINIT_FUNC PyInit__vorel_mla_qgsddurmm4eh6() { return PyModule_Create(&vorel_mla_module); }
