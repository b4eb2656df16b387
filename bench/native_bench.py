"""The capsule round trip: tervox.from_tervox(t) (t.__tervox__(), a full consumer walk through the
C interface, a new tensor over the same buffers) against NumPy's np.from_dlpack(a) round trip,
at 1 KiB and 64 MiB. Both share memory, so the time must not grow with the size.

Run with the module installed (make install), e.g. .venv/bin/python bench/native_bench.py
"""
import argparse
import timeit

import numpy as np

import tervox


def per_call_ns(stmt, namespace, number, repeat):
    return min(timeit.repeat(stmt, number=number, repeat=repeat, globals=namespace)) / number * 1e9


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--number", type=int, default=20000)
    args = parser.parse_args()
    print(f"{'size':>8s} {'from_tervox(t)':>16s} {'np.from_dlpack(a)':>18s} {'ratio':>7s}")
    ratios = []
    for label, nbytes in (("1 KiB", 1 << 10), ("64 MiB", 64 << 20)):
        a = np.ones(nbytes // 4, dtype=np.float32)
        t = tervox.Tensor(a.tobytes(), tervox.float32, [a.size])
        ns = {"tervox": tervox, "np": np, "t": t, "a": a}
        ours = per_call_ns("tervox.from_tervox(t)", ns, args.number, args.repeat)
        peer = per_call_ns("np.from_dlpack(a)", ns, args.number, args.repeat)
        ratios.append(ours / peer)
        print(f"{label:>8s} {ours:13.0f} ns {peer:15.0f} ns {ours / peer:7.2f}")
    print(f"ratios: small={ratios[0]:.2f} large={ratios[1]:.2f} (goal: within 1.5, equal at both sizes)")


if __name__ == "__main__":
    main()
