"""Import benchmark: tervox.from_numpy(a, copy=False) and tervox.from_torch(x, copy=False) against
NumPy's own np.from_dlpack(np_array) round trip, each at 1 KiB and 64 MiB, in the same run.

Every call shares the source's memory, so its time must not grow with the size: each row shows
its time per call, its ratio to NumPy's round trip at the same size, and its 64 MiB time over its
1 KiB time. The last line is `interop_import: worst/numpy_dlpack=R`, the slowest import's time over
NumPy's round trip (the worse of the two sizes).

Run with the module installed into .venv (make install):
    .venv/bin/python bench/interop_import_bench.py
"""

import argparse
import timeit

import numpy as np

import tervox

SIZES = (("1KiB", 1 << 10), ("64MiB", 64 << 20))


def timed_rows(calls, number, repeat):
    """Best time per call of each (name, size, fn), the rows interleaved round by round so that a
    slow stretch of a shared machine falls on all of them alike."""
    best = [float("inf")] * len(calls)
    for _ in range(repeat + 1):  # the first round warms caches and allocators
        for i, (_, _, fn) in enumerate(calls):
            best[i] = min(best[i], timeit.timeit(fn, number=number) / number * 1e9)
    return [(name, label, ns) for (name, label, _), ns in zip(calls, best)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--number", type=int, default=5_000)
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args()
    try:
        import torch
    except ImportError:
        torch = None

    calls = []  # (name, size label, fn)
    keep = []
    for label, nbytes in SIZES:
        with tervox.aligned_allocator():
            a = np.ones(nbytes // 4, dtype=np.float32)
        assert a.ctypes.data % 64 == 0
        keep.append(a)
        calls.append(("np.from_dlpack(a)", label, lambda a=a: np.from_dlpack(a)))
        calls.append(("from_numpy(a, copy=False)", label, lambda a=a: tervox.from_numpy(a, copy=False)))
        if torch is not None:
            x = torch.ones(nbytes // 4, dtype=torch.float32)
            assert x.data_ptr() % 64 == 0
            keep.append(x)
            calls.append(("from_torch(x, copy=False)", label, lambda x=x: tervox.from_torch(x, copy=False)))
    rows = timed_rows(calls, args.number, args.repeat)

    baseline = {label: ns for name, label, ns in rows if name == "np.from_dlpack(a)"}
    small = {name: ns for name, label, ns in rows if label == SIZES[0][0]}
    print(f"{'call':28s} {'size':>6s} {'ns/call':>9s} {'/numpy_dlpack':>14s} {'/1KiB':>6s}")
    worst = 0.0
    for name, label, ns in rows:
        ratio = ns / baseline[label]
        if name != "np.from_dlpack(a)":
            worst = max(worst, ratio)
        print(f"{name:28s} {label:>6s} {ns:9.0f} {ratio:14.2f} {ns / small[name]:6.2f}")
    print(f"interop_import: worst/numpy_dlpack={worst:.2f}")


if __name__ == "__main__":
    main()
