"""tervox.save / tervox.load against their peers on the same data, warm page cache.

Two data sets: (a) 64 float32 tensors of 16 MiB, (b) 10,000 tensors of 256 bytes. For each,
every method writes the same bytes to a new file (numpy: np.save of each array into one open
file; torch: torch.save of the dict; safetensors: save_file of the numpy dict; bare: one
os.write per buffer) and reads them back (bare: np.empty plus readinto). Saves run in this
process, each into a new file after os.sync(). Each load runs in a fresh process, as loading a
checkpoint does: in one long-lived process the result would turn on whether an allocator
hands the previous run's freed memory back (glibc's malloc does once its mmap threshold has
grown; fresh huge-page mappings are zeroed by the kernel on first touch). Each timing is the
best of --repeat runs after one warm-up run.

The "limit" row is what the machine can do: the C++ program bench/limit_read.cpp reads tervox's
file with positioned reads by several threads into fresh huge-page memory, also in a fresh
process. Every load row shows the child's peak RSS.

The last line sums it up: load/limit and load/bare are tervox's load throughput over the limit's
and the bare read's on (a); load/best_peer and save/best_peer are tervox's throughput over the
fastest peer's, the worse of the two data sets; save/bare is tervox's save throughput over the
bare write's on (a); small_load/bare is tervox's load throughput over the bare read's on (b), and
small_load_us its load time per tensor.
"""

import argparse
import gc
import os
import resource
import subprocess
import sys
import time

import numpy as np


def best_of(repeat, fn, before=None):
    times = []
    for i in range(repeat + 1):
        if before is not None:
            before()
        gc.collect()
        t0 = time.perf_counter()
        result = fn()
        dt = time.perf_counter() - t0
        del result
        if i > 0:  # the first run warms the page cache and the allocator
            times.append(dt)
    return min(times)


def to_tervox(arrays):
    import tervox
    return {k: tervox.Tensor(memoryview(a).cast("B"), tervox.float32, list(a.shape)) for k, a in arrays.items()}


METHODS = ("tervox", "numpy", "torch", "safetensors", "bare")


def loader(name, path, arrays):
    """The load of one method; `arrays` only needs keys, shapes and dtypes."""
    if name == "tervox":
        import tervox
        return lambda: tervox.load(path)
    if name == "torch":
        import torch
        return lambda: torch.load(path, weights_only=True)
    if name == "safetensors":
        import safetensors.numpy
        return lambda: safetensors.numpy.load_file(path)
    if name == "numpy":
        def np_load():
            out = {}
            with open(path, "rb") as f:
                for k in arrays:
                    out[k] = np.load(f, allow_pickle=False)
            return out
        return np_load

    def bare_load():
        out = {}
        with open(path, "rb", buffering=0) as f:
            for k, a in arrays.items():
                b = np.empty(a.shape, a.dtype)
                f.readinto(memoryview(b).cast("B"))
                out[k] = b
        return out
    return bare_load


def saver(name, path, arrays):
    if name == "tervox":
        import tervox
        tensors = to_tervox(arrays)
        return lambda: tervox.save(path, tensors)
    if name == "torch":
        import torch
        torch_tensors = {k: torch.from_numpy(a) for k, a in arrays.items()}
        return lambda: torch.save(torch_tensors, path)
    if name == "safetensors":
        import safetensors.numpy
        return lambda: safetensors.numpy.save_file(arrays, path)

    if name == "numpy":
        def np_save():
            with open(path, "wb") as f:
                for a in arrays.values():
                    np.save(f, a, allow_pickle=False)
        return np_save

    def bare_save():
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            for a in arrays.values():
                os.write(fd, memoryview(a).cast("B"))
        finally:
            os.close(fd)
    return bare_save


def case_arrays(case, rng=None):
    """The data of one case; without `rng` only keys, shapes and dtypes matter (empty arrays)."""
    count, elements = {"large": (64, 4 * 2**20), "small": (10000, 64)}[case]
    make = (lambda: rng.random(elements, dtype=np.float32)) if rng else (lambda: np.empty(elements, np.float32))
    return {f"t{i}": make() for i in range(count)}


def peak_rss_kib():
    """This process's peak RSS. VmHWM belongs to the process image; ru_maxrss would start from
    the parent's peak, which a fork and exec carry over."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def child_load(name, path, case):
    """(seconds, peak RSS in bytes) of one load in a fresh process."""
    out = subprocess.run([sys.executable, __file__, "--child", name, path, case], check=True,
                         capture_output=True, text=True)
    seconds, rss_kib = out.stdout.split()
    return float(seconds), int(rss_kib) * 1024


def limit_load(exe, path):
    out = subprocess.run([exe, path], check=True, capture_output=True, text=True)
    seconds, rss_kib = out.stdout.split()
    return float(seconds), int(rss_kib) * 1024


def best_load(repeat, load):
    load()  # warm-up
    runs = [load() for _ in range(repeat)]
    return min(r[0] for r in runs), max(r[1] for r in runs)


def run_case(label, case, arrays, folder, repeat, limit_exe):
    total = sum(a.nbytes for a in arrays.values())
    path = os.path.join(folder, "file_bench.bin")

    def fresh_target():
        # Every method writes a new file into a clean page cache: freeing the previous file's
        # blocks and writing back earlier runs' dirty pages belong to no serializer.
        if os.path.exists(path):
            os.unlink(path)
        os.sync()

    rows = {}
    for name in METHODS:
        save = saver(name, path, arrays)
        t_save = best_of(repeat, save, fresh_target)
        save()  # the file this method reads
        t_load, rss = best_load(repeat, lambda: child_load(name, path, case))
        rows[name] = (t_save, t_load, rss)
        if name == "tervox" and limit_exe:
            t_limit, rss_limit = best_load(repeat, lambda: limit_load(limit_exe, path))
            rows["limit"] = (None, t_limit, rss_limit)
        os.unlink(path)
    print(f"\n{label}: {len(arrays)} tensors, {total / 2**20:.1f} MiB")
    print(f"{'method':<12} {'save GB/s':>10} {'load GB/s':>10} {'save ms':>9} {'load ms':>9} "
          f"{'tervox save x':>14} {'tervox load x':>14} {'load peak MiB':>14}")
    ts, tl, _ = rows["tervox"]
    for name, (s, l, rss) in rows.items():
        save_cols = (f"{total / s / 1e9:>10.2f}", f"{s * 1e3:>9.2f}", f"{s / ts:>14.2f}") if s else \
            (f"{'-':>10}", f"{'-':>9}", f"{'-':>14}")
        print(f"{name:<12} {save_cols[0]} {total / l / 1e9:>10.2f} {save_cols[1]} {l * 1e3:>9.2f} "
              f"{save_cols[2]} {l / tl:>14.2f} {rss / 2**20:>14.1f}")
    return rows


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", default="build/bench")
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--limit-exe", help="bench/limit_read.cpp built; without it no limit row")
    p.add_argument("--child", nargs=3, metavar=("METHOD", "PATH", "CASE"), help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        name, path, case = args.child
        load = loader(name, path, case_arrays(case))
        t0 = time.perf_counter()
        load()
        print(time.perf_counter() - t0, peak_rss_kib())
        return 0
    os.makedirs(args.dir, exist_ok=True)
    rng = np.random.default_rng(7)

    print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}, "
          f"cores allowed: {len(os.sched_getaffinity(0))}")
    large = case_arrays("large", rng)
    payload = sum(a.nbytes for a in large.values())
    a = run_case("(a) large", "large", large, args.dir, args.repeat, args.limit_exe)
    del large
    gc.collect()
    small = case_arrays("small", rng)
    b = run_case("(b) small", "small", small, args.dir, args.repeat, args.limit_exe)

    peers = ("numpy", "torch", "safetensors")
    load_limit = a["limit"][1] / a["tervox"][1] if "limit" in a else float("nan")
    load_bare = a["bare"][1] / a["tervox"][1]
    load_peer = min(min(r[p][1] for p in peers) / r["tervox"][1] for r in (a, b))
    save_bare = a["bare"][0] / a["tervox"][0]
    save_peer = min(min(r[p][0] for p in peers) / r["tervox"][0] for r in (a, b))
    small_bare = b["bare"][1] / b["tervox"][1]
    small_us = b["tervox"][1] / 10000 * 1e6
    over = (a["tervox"][2] - payload) / 2**20
    print(f"\nload peak RSS over the payload on (a): {over:.1f} MiB")
    print(f"\nratios: load/limit={load_limit:.2f} load/bare={load_bare:.2f} load/best_peer={load_peer:.2f} "
          f"save/bare={save_bare:.2f} save/best_peer={save_peer:.2f} small_load/bare={small_bare:.2f} "
          f"small_load_us={small_us:.2f}")


if __name__ == "__main__":
    sys.exit(main())
