"""The scheduler-metadata operator: the plan it computes, its checks and its limits."""
import ctypes
import random

import pytest
import torch

import vorel_mla
from conftest import emulated_only, needs_device
from planner_model import plan

SM_COUNT = 132  # of a Hopper GPU, and of the emulated one
DEFAULT_TEXT = "  (Could this error message be improved?  If so, please report an enhancement request to PyTorch.)"


def heads_for_rows(rows):
    """(num_heads_per_head_k, num_heads_k) whose plan has `rows` rows on 132 multiprocessors."""
    assert SM_COUNT % rows == 0
    return 64, SM_COUNT // rows


def metadata(ops, device, lengths, rows):
    seqlens = torch.tensor(lengths, dtype=torch.int32, device=device)
    meta, splits = ops.get_mla_metadata(seqlens, *heads_for_rows(rows))
    return meta.cpu(), splits.cpu()


@needs_device
@pytest.mark.parametrize(
    "lengths, rows, want_rows, want_splits",
    [
        # A 700-token sequence cut at token 320; the combine step's one slot lists it, and row 1,
        # which finishes it, names slot 0.
        ([100, 700], 2, [[0, 0, 1, 320, 0, 1, 0], [1, 320, 1, 700, 1, -1, 0]], [0, 1, 3]),
        # One sequence split into four.
        ([3000], 4, [[0, 0, 0, 832, 0, 0, 0], [0, 832, 0, 1664, 1, -1, 0], [0, 1664, 0, 2496, 2, -1, 0],
                     [0, 2496, 0, 3000, 3, -1, 0]], [0, 4]),
        # Two split sequences in two slots: row 1 finishes the first (slot 0), row 2 the second (slot 1).
        ([1000, 1000], 3, [[0, 0, 0, 896, 0, 0, 0], [0, 896, 1, 448, 1, 1, 0], [1, 448, 1, 1000, 1, -1, 1]],
         [0, 2, 4]),
        # A length-0 sequence still costs the overhead; a row ending right after it ends at token 0.
        ([0, 0, 0, 0], 4, [[0, 0, 1, 0, 0, -1, 0], [2, 0, 3, 0, 0, -1, 0], [4, 0, 3, 0, 0, -1, 0],
                           [4, 0, 3, 0, 0, -1, 0]], [0, 1, 2, 3, 4]),
        # Budget 11 and costs 6 + 5: the second sequence fits on a tie, so the first row takes the
        # whole batch and the later rows are empty, ending at the last sequence.
        ([1, 0], 2, [[0, 0, 1, 0, 0, -1, 0], [2, 0, 1, 0, 0, -1, 0]], [0, 1, 2]),
        # Budget 20, first sequence 15: a budget left of exactly the overhead takes nothing more.
        ([640, 640], 2, [[0, 0, 0, 640, 0, -1, 0], [1, 0, 1, 640, 0, -1, 0]], [0, 1, 2]),
    ],
    ids=["split_at_320", "split_in_four", "two_split_sequences", "empty_sequences", "tie_fits_all_in_first_row",
         "overhead_left"],
)
def test_plan_rows_and_split_prefix(ops, device, lengths, rows, want_rows, want_splits):
    meta, splits = metadata(ops, device, lengths, rows)
    assert plan(lengths, rows) == (want_rows, want_splits)  # the model agrees with the cases
    assert meta.shape == (rows, 8)
    assert meta[:, :7].tolist() == want_rows
    assert splits.tolist() == want_splits
    assert not meta[:, 7].any()  # reserved


def mixed_batch(rng, size):
    edges = [0, 1, 63, 64, 65, 320, 4096]
    return [rng.choice(edges) if rng.random() < 0.3 else rng.randrange(0, 9000) for _ in range(size)]


@needs_device
@pytest.mark.parametrize("rows", [1, 2, 6, 33, 66, 132])
@pytest.mark.parametrize("size", [1, 7, 129, 1000])
def test_plan_matches_the_model(ops, device, rows, size):
    lengths = mixed_batch(random.Random(rows * 10007 + size), size)
    meta, splits = metadata(ops, device, lengths, rows)
    want_rows, want_splits = plan(lengths, rows)
    assert meta[:, :7].tolist() == want_rows
    assert splits.tolist() == want_splits
    # Rows tile the batch: every sequence's splits are contiguous and at most rows - 1 rows cut one.
    assert splits[-1] <= size + rows - 1


@needs_device
def test_row_count_follows_the_head_layout(ops, device):
    seqlens = torch.tensor([5000, 17], dtype=torch.int32, device=device)
    for per_head_k, heads_k, rows in [(128, 1, 66), (16, 1, 132), (64, 2, 66), (65, 1, 66), (129, 3, 14)]:
        assert ops.get_mla_metadata(seqlens, per_head_k, heads_k)[0].shape == (rows, 8)


@needs_device
def test_batch_edges(ops, device):
    # An empty batch: one prefix entry, rows that are empty and never read before seqlens_k.
    meta, splits = ops.get_mla_metadata(torch.zeros(0, dtype=torch.int32, device=device), 64, 66)
    assert splits.tolist() == [0]
    assert meta[:, :7].tolist() == [[0, 0, -1, 0, 0, -1, 0]] * 2
    # The largest batch the planner takes.
    lengths = mixed_batch(random.Random(5), 4095)
    meta, splits = metadata(ops, device, lengths, 66)
    assert (meta[:, :7].tolist(), splits.tolist()) == plan(lengths, 66)
    # Lengths near the integer limit: their block counts, and the batch's cost of about 2^37 blocks.
    lengths = [2**31 - 1, 2**31 - 64, 2**31 - 65, 0] * 1000
    meta, splits = metadata(ops, device, lengths, 66)
    assert (meta[:, :7].tolist(), splits.tolist()) == plan(lengths, 66)
    # More than one dimension: dimension 0 is the batch, read as consecutive values.
    seqlens = torch.tensor([[100, 700], [5, 5]], dtype=torch.int32, device=device)
    meta, splits = ops.get_mla_metadata(seqlens, 64, 66)
    assert (meta[:, :7].tolist(), splits.tolist()) == plan([100, 700], 2)


@needs_device
def test_results_are_new_and_repeatable(ops, device):
    seqlens = torch.tensor(mixed_batch(random.Random(9), 300), dtype=torch.int32, device=device)
    first = ops.get_mla_metadata(seqlens, 128, 1)
    second = ops.get_mla_metadata(seqlens, 128, 1)
    assert first[0].data_ptr() != second[0].data_ptr()
    assert torch.equal(first[0], second[0]) and torch.equal(first[1], second[1])  # every entry, the reserved one too
    assert seqlens.tolist() == mixed_batch(random.Random(9), 300)  # never written


@needs_device
@pytest.mark.parametrize(
    "make, args, error, message",
    [
        (lambda d: torch.arange(8, dtype=torch.int32, device=d)[::2], (64, 1), RuntimeError,
         "Expected seqlens_k.is_contiguous() to be true, but got false." + DEFAULT_TEXT),
        (lambda d: torch.ones(4, dtype=torch.int64, device=d), (64, 1), RuntimeError,
         "Expected seqlens_k.dtype() == torch::kInt32 to be true, but got false." + DEFAULT_TEXT),
        (lambda d: torch.tensor(3, dtype=torch.int32, device=d), (64, 1), RuntimeError,
         "seqlens_k must have a dimension 0 (batch_size), got a tensor of none"),
        (lambda d: torch.ones(4096, dtype=torch.int32, device=d), (64, 1), RuntimeError,
         "get_mla_metadata plans at most 4095 sequences, got 4096"),
        (lambda d: torch.ones(4, dtype=torch.int32, device=d), (64, 0), RuntimeError,
         "num_heads_k must be at least 1, got 0"),
        (lambda d: torch.ones(4, dtype=torch.int32, device=d), (0, 1), RuntimeError,
         "num_heads_per_head_k must be between 1 and 2147483584, got 0"),
        (lambda d: torch.ones(4, dtype=torch.int32, device=d), (64, 133), RuntimeError,
         "get_mla_metadata: num_heads_k (133) x ceil(num_heads_per_head_k / 64) (1) exceeds the 132 "
         "multiprocessors of the device, so the plan would have no rows"),
    ],
    ids=["not_contiguous", "not_int32", "zero_dimensional", "batch_of_4096", "no_kv_heads", "no_query_rows",
         "no_plan_rows"],
)
def test_argument_errors(ops, device, make, args, error, message):
    with pytest.raises(error) as caught:
        ops.get_mla_metadata(make(device), *args)
    assert str(caught.value).splitlines()[0] == message


@emulated_only
def test_multiprocessor_count_comes_from_the_device(ops, device):
    hooks = ctypes.CDLL(str(vorel_mla.library_path))
    hooks.emu_testing_set_device_properties(9, 0, 100)
    try:
        assert ops.get_mla_metadata(torch.ones(3, dtype=torch.int32), 128, 1)[0].shape == (50, 8)
    finally:
        hooks.emu_testing_reset_device_properties()
