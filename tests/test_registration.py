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


def test_other_device_types_find_no_kernel():
    # Only the build's own device key is registered: the dispatcher refuses before any check.
    other = torch.device("meta") if vorel_mla.build != "sm90" else torch.device("cpu")
    refusal = "Could not run '_vorel_mla_qgsddurmm4eh6::get_mla_metadata'|no fake impl or Meta kernel registered"
    with pytest.raises(NotImplementedError, match=refusal):
        vorel_mla.ops.get_mla_metadata(torch.ones(4, dtype=torch.int32, device=other), 64, 1)
