// Operator registration and the Python module entry.
#include <torch/library.h>
#include "vorel_mla/cache_writer/cache_write_api.h"
#include "vorel_mla/platform/torch_device.h"
#include "vorel_mla/sparse/sparse_mla_api.h"
#include "vorel_mla/vorel_mla_api.h"

namespace {

// An entry for the build's device, and for the tensors off it that the entry refuses itself.
template <typename Entry>
void impl_entry(torch::Library& ops, const char* name, Entry* entry) {
  ops.impl(name, vorel::platform::kDispatchKey, entry);
  for (const c10::DispatchKey key : vorel::platform::kRefusedDispatchKeys) ops.impl(name, key, entry);
}

}  // namespace

TORCH_LIBRARY(_vorel_mla_qgsddurmm4eh6, ops) {
  ops.def("get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]");
  impl_entry(ops, "get_mla_metadata", &get_mla_metadata);
  ops.def(
      "mha_fwd_kvcache_mla(Tensor! q, Tensor! kcache, Tensor? vcache_, int head_size_v, Tensor! seqlens_k, "
      "Tensor! block_table, float softmax_scale, bool is_causal_, Tensor! tile_scheduler_metadata, "
      "Tensor! num_splits) -> Tensor[]");
  impl_entry(ops, "mha_fwd_kvcache_mla", &mha_fwd_kvcache_mla);
  // New tokens into the cache: the one tensor it writes is the one marked as written.
  ops.def(
      "write_cache(Tensor latent, Tensor rope, Tensor(a!) cache, Tensor slots, Tensor? k_scale, "
      "bool power_of_two_scales) -> ()");
  impl_entry(ops, "write_cache", &write_cache);
}

// The entries write none of their arguments, yet the schemas above mark their tensors as
// written; with those marks and a tensor-list result the framework cannot functionalize the
// operators, so torch.compile's graph-lowering backends refuse them. These variants declare the
// same entries without the marks. The attention entry rebinds q, so it gets a handle of its own.
namespace {

std::vector<at::Tensor> get_mla_metadata_functional(const at::Tensor& seqlens_k, int64_t num_heads_per_head_k,
                                                    int64_t num_heads_k) {
  at::Tensor lengths = seqlens_k;
  return get_mla_metadata(lengths, num_heads_per_head_k, num_heads_k);
}

std::vector<at::Tensor> mha_fwd_kvcache_mla_functional(const at::Tensor& q, const at::Tensor& kcache,
                                                       const std::optional<at::Tensor>& vcache_, int64_t head_size_v,
                                                       const at::Tensor& seqlens_k, const at::Tensor& block_table,
                                                       double softmax_scale, bool is_causal_,
                                                       const at::Tensor& tile_scheduler_metadata,
                                                       const at::Tensor& num_splits) {
  at::Tensor query = q;
  return mha_fwd_kvcache_mla(query, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
                             tile_scheduler_metadata, num_splits);
}

}  // namespace

TORCH_LIBRARY_FRAGMENT(_vorel_mla_qgsddurmm4eh6, ops) {
  ops.def("get_mla_metadata_functional(Tensor seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]");
  impl_entry(ops, "get_mla_metadata_functional", &get_mla_metadata_functional);
  ops.def(
      "mha_fwd_kvcache_mla_functional(Tensor q, Tensor kcache, Tensor? vcache_, int head_size_v, "
      "Tensor seqlens_k, Tensor block_table, float softmax_scale, bool is_causal_, "
      "Tensor tile_scheduler_metadata, Tensor num_splits) -> Tensor[]");
  impl_entry(ops, "mha_fwd_kvcache_mla_functional", &mha_fwd_kvcache_mla_functional);
  // The results into the caller's tensors, the only arguments marked as written, so that
  // torch.compile keeps them in place and copies nothing else.
  ops.def(
      "mha_fwd_kvcache_mla_out(Tensor q, Tensor kcache, Tensor? vcache_, int head_size_v, Tensor seqlens_k, "
      "Tensor block_table, float softmax_scale, bool is_causal_, Tensor tile_scheduler_metadata, "
      "Tensor num_splits, Tensor(a!) out, Tensor(b!) softmax_lse) -> ()");
  impl_entry(ops, "mha_fwd_kvcache_mla_out", &mha_fwd_kvcache_mla_out);
  // The same over an 8-bit cache with its scale, a tensor on the device.
  ops.def(
      "mha_fwd_kvcache_mla_scaled_out(Tensor q, Tensor kcache, Tensor? vcache_, int head_size_v, Tensor seqlens_k, "
      "Tensor block_table, float softmax_scale, bool is_causal_, Tensor tile_scheduler_metadata, "
      "Tensor num_splits, Tensor k_scale, Tensor(a!) out, Tensor(b!) softmax_lse) -> ()");
  impl_entry(ops, "mha_fwd_kvcache_mla_scaled_out", &mha_fwd_kvcache_mla_scaled_out);
  // The sparse step: its planner, and its attention call with new results or into the caller's.
  ops.def("get_sparse_mla_metadata(Tensor indices, Tensor? topk_length, int num_heads) -> Tensor[]");
  impl_entry(ops, "get_sparse_mla_metadata", &get_sparse_mla_metadata);
  ops.def(
      "sparse_mla_fwd_kvcache(Tensor q, Tensor kcache, Tensor indices, Tensor? block_table, float softmax_scale, "
      "Tensor tile_scheduler_metadata, Tensor num_splits, Tensor? topk_length, Tensor? attn_sink, "
      "Tensor? k_scale) -> Tensor[]");
  impl_entry(ops, "sparse_mla_fwd_kvcache", &sparse_mla_fwd_kvcache);
  ops.def(
      "sparse_mla_fwd_kvcache_out(Tensor q, Tensor kcache, Tensor indices, Tensor? block_table, "
      "float softmax_scale, Tensor tile_scheduler_metadata, Tensor num_splits, Tensor? topk_length, "
      "Tensor? attn_sink, Tensor? k_scale, Tensor(a!) out, Tensor(b!) lse) -> ()");
  impl_entry(ops, "sparse_mla_fwd_kvcache_out", &sparse_mla_fwd_kvcache_out);
}

// The module exports nothing: Python reaches the operators through the framework's registry.
// It uses only the limited, version-independent interface of Python.
#define Py_LIMITED_API 0x03090000
#include <Python.h>

static PyModuleDef vorel_mla_module = {
    PyModuleDef_HEAD_INIT, "_vorel_mla_qgsddurmm4eh6", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyMODINIT_FUNC PyInit__vorel_mla_qgsddurmm4eh6() { return PyModule_Create(&vorel_mla_module); }
