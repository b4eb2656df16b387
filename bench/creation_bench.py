"""Creation functions against NumPy's same call: each makes a 64 MiB result.

Prints one row per function (best and median of --repeat runs, tervox and NumPy) and ends with
`creation: worst/numpy=R`, R being the largest ratio of tervox's median to NumPy's.
"""

import argparse
import gc
import statistics
import time

import numpy as np

import tervox

MIB = 2**20
N = 64 * MIB // 8  # float64 / int64 elements in 64 MiB
SIDE = int((64 * MIB // 8) ** 0.5)  # eye: a side x side float64 matrix of about 64 MiB

CASES = [
    ("zeros", lambda: tervox.zeros([N]), lambda: np.zeros(N)),
    ("ones", lambda: tervox.ones([N]), lambda: np.ones(N)),
    ("full", lambda: tervox.full([N], 2.5), lambda: np.full(N, 2.5)),
    ("arange", lambda: tervox.arange(N), lambda: np.arange(N)),
    ("linspace", lambda: tervox.linspace(0.0, 1.0, N), lambda: np.linspace(0.0, 1.0, N)),
    ("eye", lambda: tervox.eye(SIDE), lambda: np.eye(SIDE)),
]


def times(make, repeat):
    out = []
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        result = make()
        out.append(time.perf_counter() - start)
        del result
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args()
    print(f"creation: 64 MiB results, {args.repeat} runs each (ms: best / median)")
    print(f"  {'function':<10}{'tervox':>18}{'numpy':>18}{'ratio':>8}")
    worst = 0.0
    for name, ours, theirs in CASES:
        # Interleaved warm-up, so neither side alone meets cold page tables.
        times(ours, 2)
        times(theirs, 2)
        t = times(ours, args.repeat)
        n = times(theirs, args.repeat)
        ratio = statistics.median(t) / statistics.median(n)
        worst = max(worst, ratio)
        print(f"  {name:<10}{min(t) * 1e3:8.2f} / {statistics.median(t) * 1e3:7.2f}"
              f"{min(n) * 1e3:8.2f} / {statistics.median(n) * 1e3:7.2f}{ratio:8.2f}")
    print(f"creation: worst/numpy={worst:.2f}")


if __name__ == "__main__":
    main()
