"""Micro-benchmark: tensor property access and decoding a small descriptor.

Run with the module on the path, e.g.
    PYTHONPATH=build/py/python .venv/bin/python bench/tensor_props_bench.py
"""
import struct
import timeit

import tervox


def per_call_ns(stmt, number, namespace):
    best = min(timeit.repeat(stmt, number=number, repeat=7, globals=namespace))
    return best / number * 1e9


def main():
    t = tervox.Tensor(struct.pack("6f", *range(6)), tervox.float32, [2, 3])
    encoded = t.descriptor.encode()
    ns = {"t": t, "encoded": encoded, "Descriptor": tervox.Descriptor}
    cases = [
        ("t.shape", 1_000_000),
        ("t.dtype", 1_000_000),
        ("t.ndim", 1_000_000),
        ("t.size", 1_000_000),
        ("t.buffer_handles", 200_000),
        ("t.descriptor", 200_000),
        ("Descriptor.decode(encoded)", 200_000),
    ]
    print(f"descriptor: {len(encoded)} bytes")
    for stmt, number in cases:
        print(f"{stmt:32s} {per_call_ns(stmt, number, ns):8.1f} ns/call")

    # Construction copies the bytes once into a fresh owned block; for large blocks the cost is
    # dominated by first-touch page faults of the new memory.
    for mib in (1, 64, 256):
        src = bytes(mib << 20)
        ns["src"] = src
        ns["shape"] = [mib << 20]
        sec = min(timeit.repeat("tervox.Tensor(src, tervox.uint8, shape)", number=3, repeat=5,
                                globals={**ns, "tervox": tervox})) / 3
        print(f"Tensor(bytes({mib} MiB))             {sec * 1e3:8.2f} ms  ({mib / 1024 / sec:5.1f} GiB/s)")


if __name__ == "__main__":
    main()
