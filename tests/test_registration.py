"""The module and its operators as the framework sees them, on every build."""
import pytest
import torch

import vorel_mla

SCHEMAS = {
    "get_mla_metadata": "get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]",
    "mha_fwd_kvcache_mla": "mha_fwd_kvcache_mla(Tensor! q, Tensor! kcache, Tensor? vcache_, int head_size_v, "
                           "Tensor! seqlens_k, Tensor! block_table, float softmax_scale, bool is_causal_, "
                           "Tensor! tile_scheduler_metadata, Tensor! num_splits) -> Tensor[]",
}


@pytest.mark.parametrize("name", sorted(SCHEMAS))
def test_schema_is_exactly_the_declared_one(name):
    schema = getattr(vorel_mla.ops, name).default._schema
    assert schema == torch._C.parse_schema(f"{vorel_mla.MODULE_NAME}::{SCHEMAS[name]}")
    # Mutation marks on every tensor argument but the optional value cache.
    assert all(a.alias_info.is_write for a in schema.arguments if str(a.type) == "Tensor")


def test_module_exports_nothing():
    import sys
    module = sys.modules[vorel_mla.MODULE_NAME]
    assert set(vars(module)) <= {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


@pytest.mark.parametrize("name", sorted(SCHEMAS))
def test_functional_variant_differs_only_in_its_marks(name):
    # The variant that torch.compile can trace: same arguments and results, nothing written.
    original = getattr(vorel_mla.ops, name).default._schema
    functional = getattr(vorel_mla.ops, name + "_functional").default._schema
    assert [(a.name, str(a.type)) for a in functional.arguments] == [(a.name, str(a.type)) for a in original.arguments]
    assert [str(r.type) for r in functional.returns] == [str(r.type) for r in original.returns]
    assert not functional.is_mutable and all(a.alias_info is None for a in functional.arguments)


def test_out_variant_writes_exactly_the_results():
    # The allocating operator's arguments, then the caller's results: the only ones written.
    original = vorel_mla.ops.mha_fwd_kvcache_mla.default._schema
    into = vorel_mla.ops.mha_fwd_kvcache_mla_out.default._schema
    arguments = [(a.name, str(a.type)) for a in original.arguments] + [("out", "Tensor"), ("softmax_lse", "Tensor")]
    assert [(a.name, str(a.type)) for a in into.arguments] == arguments
    written = [a.name for a in into.arguments if a.alias_info is not None and a.alias_info.is_write]
    assert written == ["out", "softmax_lse"] and into.returns == []


def test_other_dispatch_keys_find_no_kernel():
    # Only the build's own device keys (on sm90 also CPU, below) and the shape-only Meta kernel
    # are registered: the dispatcher refuses anything else, sparse tensors for instance, before
    # any check.
    lengths = torch.ones(4, dtype=torch.int32).to_sparse()
    with pytest.raises(NotImplementedError, match="Could not run '_vorel_mla_qgsddurmm4eh6::get_mla_metadata'"):
        vorel_mla.ops.get_mla_metadata(lengths, 64, 1)


@pytest.mark.skipif(vorel_mla.build != "sm90", reason="CPU tensors are the emulated device's own")
def test_sm90_refuses_cpu_tensors_with_the_entries_error():
    # NotImplementedError is a RuntimeError too: the dispatcher's refusal must not pass for the entry's.
    lengths = torch.ones(2, dtype=torch.int32)
    for planner in (vorel_mla.get_mla_metadata, vorel_mla.ops.get_mla_metadata):
        with pytest.raises(RuntimeError, match="^seqlens_k must be on CUDA") as refused:
            planner(lengths, 16, 1)
        assert not isinstance(refused.value, NotImplementedError)
    q, kcache = torch.zeros(2, 1, 16, 576, dtype=torch.bfloat16), torch.zeros(4, 64, 1, 576, dtype=torch.bfloat16)
    plan = torch.zeros(1, 8, dtype=torch.int32), torch.zeros(3, dtype=torch.int32)
    # The compute capability is checked first: without a GPU the call fails there, with the runtime's error.
    with pytest.raises(RuntimeError, match="^q must be on CUDA" if torch.cuda.is_available() else "") as refused:
        vorel_mla.mha_fwd_kvcache_mla(q, kcache, None, 512, lengths, torch.zeros(2, 4, dtype=torch.int32), 0.1,
                                      False, *plan)
    assert not isinstance(refused.value, NotImplementedError)
