"""tervox.load of large records (read by several threads) beside small ones (read in windows)."""

import os
import subprocess
import sys

import numpy as np
import pytest

import tervox

F32 = tervox.float32
MiB = 2**20


def threads():
    return len(os.listdir("/proc/self/task"))


def rand_bytes(n, seed):
    return np.random.default_rng(seed).integers(0, 256, n, dtype=np.uint8).tobytes()


def tensor(n, seed):
    return tervox.Tensor(rand_bytes(4 * n, seed), F32, [n])


def mixed_tensors():
    """Runs of small records between large ones of several chunk counts, a large composite
    member and a multi-buffer record with a large auxiliary buffer; 50 MiB in all."""
    out = {}
    large = [MiB // 4, 3 * MiB // 4 + 5, 9 * MiB // 4 + 17, MiB, 2 * MiB + 3]
    for i in range(200):
        out[f"s{i}"] = tensor(1 + i % 70, i)
        if i % 40 == 7:
            out[f"big{i}"] = tensor(large[i // 40], 1000 + i)
    out["group"] = tervox.Composite("group", shape=[4], dtype=F32, members=[tensor(3, 1), tensor(MiB // 2, 2), tensor(5, 3)])
    n = 3 * MiB // 4
    out["csr"] = tervox.Tensor(rand_bytes(4 * n, 7), F32, [1, n], layout=tervox.CsrLayout(n),
                               aux_buffers=[np.arange(n, dtype=np.uint64).tobytes(),
                                            np.array([0, n], dtype=np.uint64).tobytes()])
    return out


@pytest.fixture(scope="module")
def mixed(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("parallel") / "mixed.tvox")
    tensors = mixed_tensors()
    tervox.save(path, tensors)
    return path, list(tensors)


def test_every_byte_reads_back_and_no_thread_stays(mixed, tmp_path):
    path, keys = mixed
    before = threads()
    loaded = tervox.load(path)
    assert threads() == before
    assert list(loaded) == keys
    # Saving what was loaded writes the same file: every name, descriptor and buffer byte came back.
    again = str(tmp_path / "again.tvox")
    tervox.save(again, loaded)
    assert open(again, "rb").read() == open(path, "rb").read()


def test_names_in_any_order_read_the_same_bytes(mixed, tmp_path):
    path, keys = mixed
    order = keys[::-1][::3] + keys[1::7]
    loaded = tervox.load(path, names=order)
    everything = tervox.load(path)
    picked = str(tmp_path / "picked.tvox")
    expected = str(tmp_path / "expected.tvox")
    tervox.save(picked, loaded)
    tervox.save(expected, {k: everything[k] for k in loaded})
    assert open(picked, "rb").read() == open(expected, "rb").read()


CHILD = """
import os, sys, tervox
path, out, cores = sys.argv[1], sys.argv[2], sys.argv[3]
if cores == "one":
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
before = len(os.listdir("/proc/self/task"))
loaded = tervox.load(path)
after = len(os.listdir("/proc/self/task"))
tervox.save(out, loaded)
print(before, after, len(os.sched_getaffinity(0)))
"""


def test_one_core_and_many_give_identical_results(mixed, tmp_path):
    path, _ = mixed
    results = {}
    for cores in ("one", "all"):
        out = str(tmp_path / f"{cores}.tvox")
        run = subprocess.run([sys.executable, "-c", CHILD, path, out, cores], capture_output=True, text=True,
                             check=True)
        before, after, allowed = map(int, run.stdout.split())
        assert after == before
        assert allowed == 1 or cores == "all"
        results[cores] = open(out, "rb").read()
    assert results["one"] == results["all"] == open(path, "rb").read()


def test_failure_after_large_records_reports_the_later_error(mixed, tmp_path):
    # The large records before the missing name are queued and read first; the missing name's
    # error is what comes back, once.
    path, keys = mixed
    with pytest.raises(tervox.FileError, match='^tensor not found: "nope"$'):
        tervox.load(path, names=[k for k in keys if k.startswith("big")] + ["nope"])
