"""The zero-copy bridge against NumPy's own DLPack round trip, in one run.

Each row is one call that hands a buffer across without copying it, timed at 1 KiB and 64 MiB:
the time per call (the result dropped at once, so its release is counted too), the best of
--repeat batches of --calls calls after one warm-up batch. The baseline is
`np.from_dlpack(np_array)` on an array of the same size. Every call should be O(1) in the
size: the 64 MiB time within 1.2x of the 1 KiB time.

The last line is `interop: worst/numpy_dlpack=R`, the slowest row against the baseline at the
same size, the worse of the two sizes.

A row is a name and a maker: maker(nbytes) returns the call to time (setup happens in the maker).
"""

import argparse
import gc
import time

import numpy as np

SIZES = (("1 KiB", 1 << 10), ("64 MiB", 64 << 20))


def numpy_array(nbytes):
    return np.arange(nbytes // 4, dtype=np.float32)


def tervox_tensor(nbytes):
    import tervox
    return tervox.Tensor(numpy_array(nbytes).tobytes(), tervox.float32, [nbytes // 4])


def numpy_dlpack(nbytes):
    a = numpy_array(nbytes)
    return lambda: np.from_dlpack(a)


def numpy_asarray(nbytes):
    t = tervox_tensor(nbytes)
    return lambda: np.asarray(t)


def torch_from_dlpack(nbytes):
    import torch
    t = tervox_tensor(nbytes)
    return lambda: torch.from_dlpack(t)


def from_numpy_shared(nbytes):
    import tervox
    a = aligned_numpy_array(nbytes)
    return lambda: tervox.from_numpy(a, copy=False)


def from_torch_shared(nbytes):
    import torch
    import tervox
    x = torch.from_numpy(aligned_numpy_array(nbytes))
    return lambda: tervox.from_torch(x, copy=False)


def aligned_numpy_array(nbytes):
    # Shared only when the address meets the 64-byte floor: allocate through the module's handler.
    import tervox
    with tervox.aligned_allocator():
        return numpy_array(nbytes)


def torch_from_numpy_dlpack(nbytes):
    import torch
    a = numpy_array(nbytes)
    return lambda: torch.from_dlpack(a)


BASELINE = ("np.from_dlpack(np_array)", numpy_dlpack)
ROWS = [
    ("np.asarray(t)", numpy_asarray),
    ("torch.from_dlpack(t)", torch_from_dlpack),
    ("from_numpy(a, copy=False)", from_numpy_shared),
    ("from_torch(x, copy=False)", from_torch_shared),
]
# Shown for scale, not counted in the worst ratio: what the consumer's own call costs on a
# NumPy array, the floor under the row of the same consumer.
REFERENCES = [
    ("torch.from_dlpack(np_array)", torch_from_numpy_dlpack),
]


def per_call(fn, calls, repeat):
    best = float("inf")
    for i in range(repeat + 1):
        gc.collect()
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        dt = (time.perf_counter() - t0) / calls
        if i > 0:  # the first batch warms caches and lazy imports
            best = min(best, dt)
    return best


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--calls", type=int, default=20000)
    p.add_argument("--repeat", type=int, default=7)
    args = p.parse_args()

    timings = {}
    for name, maker in [BASELINE] + ROWS + REFERENCES:
        for label, nbytes in SIZES:
            timings[name, label] = per_call(maker(nbytes), args.calls, args.repeat)

    print(f"interop: time per call in us, best of {args.repeat} x {args.calls} calls")
    print(f"  {'call':28} {'1 KiB':>8} {'64 MiB':>8} {'64M/1K':>7} {'vs numpy':>9}")
    worst = 0.0
    counted = {name for name, _ in ROWS}
    for name, _ in [BASELINE] + ROWS + REFERENCES:
        small, large = (timings[name, label] for label, _ in SIZES)
        ratio = max(timings[name, label] / timings[BASELINE[0], label] for label, _ in SIZES)
        if name in counted:
            worst = max(worst, ratio)
        note = "" if name in counted or name == BASELINE[0] else "  (reference)"
        print(f"  {name:28} {small * 1e6:8.3f} {large * 1e6:8.3f} {large / small:7.2f} {ratio:9.2f}{note}")
    print(f"interop: worst/numpy_dlpack={worst:.2f}")


if __name__ == "__main__":
    main()
