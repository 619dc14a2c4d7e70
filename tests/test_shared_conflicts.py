"""Bank conflicts of the attention kernel's block loop: every instance serves the shared-memory
traffic of one 64-key block within 3% of its ideal wavefronts, as the emulated device's counting
mode costs it (scripts/profile_counts.py: two launches that differ by one key block). A tile
layout that makes the lanes of a warp instruction share banks fails here, as a serialised
pipeline fails the SASS guard (make test-resources).

The counts need the race-checking build, whose kernels carry the instrumentation that sees their
plain loads and stores (make test-conflicts); the other builds skip this file.
"""
import pathlib
import sys

import pytest

import vorel_mla

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "scripts"))
import perf_model  # noqa: E402
import profile_counts  # noqa: E402
from profile_counts import Config  # noqa: E402

pytestmark = pytest.mark.skipif(vorel_mla.build != "emulated-racecheck",
                                reason="the counting mode sees plain accesses in the race-checking build only")

# The kernel instances, one configuration each: the query type, the positions (two are causal, a
# run-time flag of every instance), the page size (64 with a 16-bit cache is the instance of
# block-sized pages, any other size the instance of pages of any size) and the cache type (an 8-bit
# cache has the second kind only; the 656-byte tokens are for bfloat16 queries); the loop for few
# rows one per row count (16 and 32) and cache type; the sparse step, never causal, one per row
# count (16, 32, 64) and cache type.
INSTANCES = [Config(positions, page_size, e4m3, element)
             for element in ("bfloat16", "float16")
             for positions, page_size, e4m3 in ((1, 64, False), (2, 16, False), (2, 64, True))] \
    + [Config(2, 64, True, "bfloat16", tokens=True)] \
    + [Config(1, 64, e4m3 or tokens, element, tokens, sparse=True, rows=rows)
       for element in ("bfloat16", "float16") for e4m3, tokens in ((False, False), (True, False), (False, True))
       for rows in (16, 32, 64) if not (tokens and element == "float16")] \
    + [Config(positions, 64, e4m3 or tokens, element, tokens, rows=rows)
       for element in ("bfloat16", "float16") for e4m3, tokens in ((False, False), (True, False), (False, True))
       for positions, rows in ((1, 16), (2, 32)) if not (tokens and element == "float16")]

# Wavefronts served beyond the ideal, as a share of the ideal. The 16-bit block loop serves 16
# beyond its 2,394: both warpgroups read the rescale factors of a row pair (8 bytes a thread) as two
# 32-bit loads, which pairs lanes t and t + 16 in one bank (16 loads of 2 wavefronts, not 1).
TOLERANCE = 0.03


@pytest.fixture(scope="module")
def counts(tmp_path_factory):
    return profile_counts.measure_here(INSTANCES, tmp_path_factory.mktemp("profile"))


def describe(config: Config) -> str:
    cache = "tokens" if config.tokens else "e4m3" if config.e4m3 else "same"
    step = "-sparse" if config.sparse else ""
    rows = f"-{config.rows}rows" if config.rows != profile_counts.QUERY_ROWS else ""
    return f"{config.element}-{config.positions}pos-page{config.page_size}-{cache}{step}{rows}"


@pytest.mark.parametrize("config", INSTANCES, ids=describe)
def test_block_loop_serves_shared_memory_without_bank_conflicts(counts, config):
    block, launch = counts[config]
    # The configuration runs the instance it stands for, and the difference of its two launches
    # is one key block: the designed MMAs of a block.
    instance = perf_model.Instance.for_shape(config.positions, config.page_size, config.e4m3, config.element,
                                             config.tokens, config.sparse, config.rows)
    assert perf_model.Instance.of(launch.kernel, config.positions > 1) == instance, launch.kernel
    assert launch.instrumented, "the kernel's code carries no instrumentation"
    assert block.mma == instance.designed_mmas
    worst = "; ".join(f"{x.site} {x.served:.0f} served of {x.ideal:.0f}" for x in block.worst_lines)
    assert block.shared_served <= (1 + TOLERANCE) * block.shared_ideal, (
        f"{block.shared_served:.0f} wavefronts served per block, {block.shared_ideal:.0f} ideal: {worst}")
