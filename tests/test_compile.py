"""The operators under torch.compile: the framework's operator checks, a decode step (dense and
sparse) compiled as one graph, and what that graph does with the caller's tensors."""
import pytest
import torch
from torch._functorch.aot_autograd import aot_module_simplified

import vorel_mla
from conftest import emulated_only, needs_device
from test_attention import SCALE, decode_inputs
from test_sparse_attention import small_call

pytestmark = needs_device

LAYERS = 2
MODULE = torch.ops._vorel_mla_qgsddurmm4eh6


def inputs():
    """One sequence of 100 keys, 16 query heads on one key/value head, one cache per layer."""
    q, kcache, table, seqlens = decode_inputs([100], 16, 1, torch.bfloat16)
    return q, torch.stack([kcache, kcache.flip(0)]), table, seqlens


def decode_step(q, caches, table, seqlens, *given):
    """One plan for the step, then the attention of every layer on its own cache, into the given
    results (out and lse of every layer) if any; returns the plan and every layer's results."""
    plan = vorel_mla.get_mla_metadata(seqlens, q.shape[2], 1)
    results = list(plan)
    for layer in range(LAYERS):
        kcache = caches[layer]
        into = dict(out=given[2 * layer], lse=given[2 * layer + 1]) if given else {}
        results += vorel_mla.mha_fwd_kvcache_mla(q, kcache, kcache[..., :512], 512, seqlens, table, SCALE, False,
                                                 *plan, **into)
    return results


def op_arguments(name):
    q, caches, table, seqlens = inputs()
    if name.startswith("get_mla_metadata"):
        return seqlens, 16, 1
    # No value cache: opcheck copies every argument on its own, which would turn a view of the key
    # cache into a tensor of its own, which the entry refuses.
    arguments = (q, caches[0], None, 512, seqlens, table, SCALE, False, *vorel_mla.get_mla_metadata(seqlens, 16, 1))
    if name.endswith("_out"):
        return *arguments, *(torch.empty_like(t) for t in MODULE.mha_fwd_kvcache_mla(*arguments))
    return arguments


EAGER_CHECKS = ("test_schema", "test_autograd_registration", "test_faketensor")


@emulated_only
@pytest.mark.parametrize("name, checks", [
    # The declared operators cannot be functionalized (see the next test), so only their variants
    # are traced ahead of time, which compares their results exactly.
    ("get_mla_metadata", EAGER_CHECKS),
    ("mha_fwd_kvcache_mla", EAGER_CHECKS),
    ("get_mla_metadata_functional", EAGER_CHECKS + ("test_aot_dispatch_dynamic",)),
    ("mha_fwd_kvcache_mla_functional", EAGER_CHECKS + ("test_aot_dispatch_dynamic",)),
    # The schema check also finds that it writes nothing but the two results.
    ("mha_fwd_kvcache_mla_out", EAGER_CHECKS + ("test_aot_dispatch_dynamic",)),
])
def test_opcheck(name, checks):
    results = torch.library.opcheck(getattr(MODULE, name).default, op_arguments(name), test_utils=checks)
    assert set(results.values()) == {"SUCCESS"}


def test_declared_operators_do_not_compile():
    # Their tensor arguments are marked as written and they return a tensor list: the framework
    # refuses to functionalize them, so every graph-lowering backend (inductor included) fails.
    def step(q, caches, table, seqlens):
        plan = MODULE.get_mla_metadata(seqlens, 16, 1)
        return MODULE.mha_fwd_kvcache_mla(q, caches[0], None, 512, seqlens, table, SCALE, False, *plan)

    with pytest.raises(torch._dynamo.exc.BackendCompilerFailed, match="whose output has alias annotations"):
        torch.compile(step, backend="aot_eager", fullgraph=True)(*inputs())


@pytest.mark.parametrize("given", [False, True], ids=["new_results", "given_results"])
def test_compiled_decode_step_equals_eager(given):
    args = inputs()
    eager = decode_step(*args)
    buffers = [torch.empty(t.shape, dtype=t.dtype, device=t.device) for t in eager[2:]] if given else []
    compiled = torch.compile(decode_step, fullgraph=True)(*args, *buffers)
    assert len(compiled) == len(eager) == 2 + 2 * LAYERS
    assert all(torch.equal(a, b) for a, b in zip(compiled, eager))
    # The compiled step wrote the caller's tensors themselves.
    assert all(torch.equal(a, b) for a, b in zip(buffers, eager[2:]))


def test_compiled_decode_step_copies_nothing():
    graphs = []

    def capture(gm, example_inputs):
        def keep(graph, _):
            graphs.append(graph)
            return graph
        return aot_module_simplified(gm, example_inputs, fw_compiler=keep)

    args = inputs()
    torch.compile(decode_step, backend=capture, fullgraph=True)(*args)
    (graph,) = graphs
    nodes = list(graph.graph.nodes)
    # Only the operators, the layers' cache views and the picking of results: no copy, clone or
    # allocation of a tensor the kernels then read.
    aten = {str(n.target) for n in nodes if n.op == "call_function" and str(n.target).startswith("aten.")}
    assert aten <= {"aten.select.int", "aten.slice.Tensor"}
    calls = [n for n in nodes if n.target == MODULE.mha_fwd_kvcache_mla_functional.default]
    assert len(calls) == LAYERS
    placeholders = {tuple(n.meta["val"].shape): n for n in nodes if n.op == "placeholder"}
    q, caches, table, seqlens = (placeholders[tuple(t.shape)] for t in args)
    for layer, call in enumerate(calls):
        query, kcache, vcache, _, lengths, pages = call.args[:6]
        assert (query, lengths, pages) == (q, seqlens, table)
        assert kcache.target == torch.ops.aten.select.int and kcache.args == (caches, 0, layer)
        assert vcache.target == torch.ops.aten.slice.Tensor and vcache.args[0] is kcache


def sparse_step(q, caches, indices, lengths, sink, *given):
    """A sparse step: one plan, then the sparse attention of every layer on its own cache (into the
    given results)."""
    plan = vorel_mla.get_sparse_mla_metadata(indices, q.shape[2], lengths)
    results = list(plan)
    for layer in range(LAYERS):
        into = dict(out=given[2 * layer], lse=given[2 * layer + 1]) if given else {}
        results += vorel_mla.sparse_mla_fwd_kvcache(q, caches[layer], indices, None, SCALE, *plan,
                                                    topk_length=lengths, attn_sink=sink, **into)
    return results


def sparse_step_inputs():
    """Two tokens of one sequence (lengths 40 and 17), 16 heads, two caches, zero sinks."""
    args = small_call()
    caches = torch.stack([args["kcache"], args["kcache"].flip(0)])
    lengths = torch.tensor([[40, 17]], dtype=torch.int32, device=vorel_mla.device)
    return args["q"], caches, args["indices"], lengths, torch.zeros(16, device=vorel_mla.device)


@emulated_only
@pytest.mark.parametrize("name", ["get_sparse_mla_metadata", "sparse_mla_fwd_kvcache", "sparse_mla_fwd_kvcache_out"])
def test_sparse_opcheck(name):
    q, caches, indices, lengths, sink = sparse_step_inputs()
    plan = vorel_mla.get_sparse_mla_metadata(indices, 16, lengths)
    arguments = (q, caches[0], indices, None, SCALE, *plan, lengths, sink, None)
    if name == "get_sparse_mla_metadata":
        arguments = (indices, lengths, 16)
    elif name.endswith("_out"):
        arguments += tuple(t.new_empty(t.shape) for t in vorel_mla.ops.sparse_mla_fwd_kvcache(*arguments))
    checks = ("test_schema", "test_autograd_registration", "test_faketensor", "test_aot_dispatch_dynamic")
    results = torch.library.opcheck(getattr(vorel_mla.ops, name).default, arguments, test_utils=checks)
    assert set(results.values()) == {"SUCCESS"}


@pytest.mark.parametrize("given", [False, True], ids=["new_results", "given_results"])
def test_compiled_sparse_step_equals_eager(given):
    args = sparse_step_inputs()
    eager = sparse_step(*args)
    buffers = [t.new_empty(t.shape) for t in eager[2:]] if given else []
    compiled = torch.compile(sparse_step, fullgraph=True)(*args, *buffers)
    assert all(torch.equal(a, b) for a, b in zip(compiled, eager))
    assert all(torch.equal(a, b) for a, b in zip(buffers, eager[2:]))
