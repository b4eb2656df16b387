"""tervox.StreamWriter / tervox.StreamReader against their peers, from one process to another.

Two data sets: (a) 64 float32 tensors of 16 MiB, (b) 10,000 tensors of 256 bytes. A forked
child sends, the parent receives, over one AF_UNIX socket pair with the system's default buffer
sizes, item by item:
  tervox   StreamWriter on the child's socket, StreamReader on the parent's;
  pickle5  per item pickle.dumps(protocol=5) with out-of-band buffers: a small header (lengths),
           the pickle, then each buffer raw; the receiver reads each buffer into a fresh array and
           calls pickle.loads(buffers=...);
  bare     sendall of each array's bytes / recv_into a fresh np.empty of its size.
Every receiver keeps one item at a time, as a consumer that hands each on would. A run is timed
in the receiver, from the go signal to the last byte of the last item; each timing is the best
of --repeat runs after one warm-up round, the methods taking turns.

The `stream:` line sums it up: large/bare and large/pickle are tervox's throughput over the bare
socket's and pickle's on (a); small_us is tervox's time per tensor on (b), end to end.

Then two threads of one process (a fresh one, without NumPy's worker threads): a writer thread
sends tensors of 16 bytes to a reader thread over a socket pair, 50,000 with nothing else
running and 10,000 beside a thread that spins in Python (where every wait for the interpreter
lock may last a switch interval), against plain code sending the same bytes with sendall and
reading them with recv_into. The `threads:` line gives tervox's time over plain code's in both;
the goal is at or below 1.

Last, 20,000 tensors of 69 bytes each read from a file, through a buffered file object
(open(p, "rb")) and through its raw descriptor (buffering=0), taking turns. The `file object:`
line gives the buffered object's time over the raw descriptor's; the goal is at or below 1.3.
"""

import argparse
import os
import pickle
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import tervox

METHODS = ("tervox", "pickle5", "bare")
CASES = {"large": (64, 16 << 20), "small": (10_000, 256)}


def case_arrays(case):
    import numpy as np

    count, nbytes = CASES[case]
    base = np.arange(nbytes // 4, dtype=np.float32)
    return [base + i for i in range(count)]


def recv_exactly_into(sock, view):
    while view.nbytes:
        n = sock.recv_into(view)
        if n == 0:
            raise EOFError("the sender went away")
        view = view[n:]


def recv_exactly(sock, n):
    buf = bytearray(n)
    recv_exactly_into(sock, memoryview(buf))
    return bytes(buf)


# --- the sending child ---------------------------------------------------------------------------

def sender(sock, control):
    """Waits for (method, case) requests on `control` and sends that data set on `sock`."""
    arrays = {case: case_arrays(case) for case in CASES}
    tensors = {case: [tervox.Tensor(memoryview(a).cast("B"), tervox.float32, list(a.shape)) for a in arrays[case]]
               for case in CASES}
    while True:
        request = recv_exactly(control, 64).decode().strip()
        if request == "quit":
            return
        method, case = request.split()
        if method == "tervox":
            with tervox.StreamWriter(sock) as w:
                for t in tensors[case]:
                    w.write(t)
        elif method == "pickle5":
            for a in arrays[case]:
                buffers = []
                data = pickle.dumps(a, protocol=5, buffer_callback=buffers.append)
                raws = [b.raw() for b in buffers]
                header = struct.pack(f"<QI{len(raws)}Q", len(data), len(raws), *(r.nbytes for r in raws))
                sock.sendall(struct.pack("<I", len(header)) + header)
                sock.sendall(data)
                for r in raws:
                    sock.sendall(r)
        else:
            for a in arrays[case]:
                sock.sendall(memoryview(a).cast("B"))


# --- the receiving parent ------------------------------------------------------------------------

def receive(method, case, sock):
    import numpy as np

    count, nbytes = CASES[case]
    if method == "tervox":
        reader = tervox.StreamReader(sock)
        for _ in range(count):
            item = next(reader)
        reader.close()
        return item
    if method == "pickle5":
        for _ in range(count):
            (size,) = struct.unpack("<I", recv_exactly(sock, 4))
            header = recv_exactly(sock, size)
            length, n = struct.unpack_from("<QI", header)
            sizes = struct.unpack_from(f"<{n}Q", header, 12)
            data = recv_exactly(sock, length)
            buffers = []
            for s in sizes:
                b = np.empty(s, dtype=np.uint8)
                recv_exactly_into(sock, memoryview(b))
                buffers.append(b)
            item = pickle.loads(data, buffers=buffers)
        return item
    for _ in range(count):
        item = np.empty(nbytes // 4, dtype=np.float32)
        recv_exactly_into(sock, memoryview(item).cast("B"))
    return item


def best_times(sock, control, repeat):
    """Best time of each (method, case); runs of the methods take turns, so that a busy moment
    of the machine does not fall on one method alone."""
    best = {}
    for i in range(repeat + 1):
        for case in CASES:
            for method in METHODS:
                control.sendall(f"{method} {case}".ljust(64).encode())
                t0 = time.perf_counter()
                item = receive(method, case, sock)
                dt = time.perf_counter() - t0
                del item
                if i > 0:  # the first round warms the allocators and the socket
                    best[method, case] = min(dt, best.get((method, case), dt))
    return best


# --- two threads of one process ------------------------------------------------------------------

THREAD_ITEMS = {False: 50_000, True: 10_000}  # idle, beside a spinning thread


def thread_items(count):
    """The tensors, and each one's bytes as a stream item."""
    tensors = [tervox.Tensor(struct.pack("<4f", i, i + 1, i + 2, i + 3), tervox.float32, [4])
               for i in range(count)]
    w = tervox.StreamWriter()
    w.write(tensors[0])
    size = len(w.getvalue())
    w = tervox.StreamWriter()
    for t in tensors:
        w.write(t)
    data = w.getvalue()
    return tensors, [data[i:i + size] for i in range(0, len(data), size)]


def run_threads(method, tensors, items):
    """Time from start to the last item read, a writer thread sending to this thread."""
    a, b = socket.socketpair()
    with a, b:
        def send():
            if method == "tervox":
                with tervox.StreamWriter(a) as w:
                    for t in tensors:
                        w.write(t)
            else:
                for item in items:
                    a.sendall(item)

        writer = threading.Thread(target=send)
        t0 = time.perf_counter()
        writer.start()
        if method == "tervox":
            reader = tervox.StreamReader(b)
            for _ in range(len(tensors)):
                next(reader)
            reader.close()
        else:
            buf = bytearray(len(items[0]))
            view = memoryview(buf)
            for item in items:
                recv_exactly_into(b, view[:len(item)])
        dt = time.perf_counter() - t0
        writer.join()
    return dt


def best_thread_times(repeat):
    best = {}
    for busy in (False, True):
        tensors, items = thread_items(THREAD_ITEMS[busy])
        stop = threading.Event()
        spinner = None
        if busy:
            def spin():
                while not stop.is_set():
                    pass
            spinner = threading.Thread(target=spin)
            spinner.start()
        try:
            for i in range(repeat + 1):
                for method in ("tervox", "plain"):
                    dt = run_threads(method, tensors, items)
                    if i > 0:
                        best[method, busy] = min(dt, best.get((method, busy), dt))
        finally:
            stop.set()
            if spinner:
                spinner.join()
    return best


# --- a buffered file object against its raw descriptor ---------------------------------------------

FILE_ITEMS = 20_000


def best_file_times(repeat):
    w = tervox.StreamWriter()
    for i in range(FILE_ITEMS):
        w.write(tervox.Tensor(struct.pack("<4f", i, i + 1, i + 2, i + 3), tervox.float32, [4]))
    data = w.getvalue()
    best = {}
    with tempfile.TemporaryDirectory(dir=os.environ.get("TERVOX_BENCH_DIR")) as folder:
        path = os.path.join(folder, "items.tvs")
        with open(path, "wb") as f:
            f.write(data)
        for i in range(repeat + 1):
            for method, buffering in (("buffered", -1), ("raw", 0)):
                with open(path, "rb", buffering=buffering) as f:
                    t0 = time.perf_counter()
                    reader = tervox.StreamReader(f)
                    for _ in range(FILE_ITEMS):
                        next(reader)
                    dt = time.perf_counter() - t0
                    reader.close()
                if i > 0:
                    best[method] = min(dt, best.get(method, dt))
    return len(data) // FILE_ITEMS, best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--threads", action="store_true", help="only the two-thread case, its times as one line")
    args = parser.parse_args()
    if args.threads:
        times = best_thread_times(args.repeat)
        print(" ".join(f"{times[m, busy]:.6f}" for m in ("tervox", "plain") for busy in (False, True)))
        return

    data_a, data_b = socket.socketpair()
    control_a, control_b = socket.socketpair()
    pid = os.fork()
    if pid == 0:
        data_b.close()
        control_b.close()
        try:
            sender(data_a, control_a)
        finally:
            os._exit(0)
    data_a.close()
    control_a.close()

    try:
        times = best_times(data_b, control_b, args.repeat)
    finally:
        control_b.sendall(b"quit".ljust(64))
        os.waitpid(pid, 0)

    print("stream benchmark: one process to another over a socket pair, best of", args.repeat)
    print(f"{'method':<10} {'large GB/s':>11} {'large ms':>10} {'small ms':>10} {'small us/item':>14}")
    for method in METHODS:
        large, small = times[method, "large"], times[method, "small"]
        count, nbytes = CASES["large"]
        print(f"{method:<10} {count * nbytes / large / 1e9:>11.2f} {large * 1e3:>10.2f} {small * 1e3:>10.2f} "
              f"{small / CASES['small'][0] * 1e6:>14.2f}")
    large_bare = times["bare", "large"] / times["tervox", "large"]
    large_pickle = times["pickle5", "large"] / times["tervox", "large"]
    small_pickle = times["pickle5", "small"] / times["tervox", "small"]
    small_us = times["tervox", "small"] / CASES["small"][0] * 1e6
    print(f"small/pickle={small_pickle:.2f}")
    print(f"stream: large/bare={large_bare:.2f} large/pickle={large_pickle:.2f} small_us={small_us:.2f}")
    sys.stdout.flush()

    out = subprocess.run([sys.executable, __file__, "--threads", "--repeat", str(args.repeat)], check=True,
                         capture_output=True, text=True).stdout.split()
    values = iter(float(v) for v in out)
    threads = {(m, busy): next(values) for m in ("tervox", "plain") for busy in (False, True)}
    print(f"two threads, tensors of 16 bytes over a socket pair ({THREAD_ITEMS[False]} idle, {THREAD_ITEMS[True]} "
          "beside a spinning thread), best of", args.repeat)
    print(f"{'method':<10} {'idle ms':>10} {'busy ms':>10}")
    for method in ("tervox", "plain"):
        print(f"{method:<10} {threads[method, False] * 1e3:>10.1f} {threads[method, True] * 1e3:>10.1f}")
    idle = threads["tervox", False] / threads["plain", False]
    busy = threads["tervox", True] / threads["plain", True]
    print(f"threads: idle/plain={idle:.2f} busy/plain={busy:.2f} (goal: at or below 1)")
    sys.stdout.flush()

    size, files = best_file_times(args.repeat)
    print(f"file object: {FILE_ITEMS} tensors of {size} bytes read from a file, best of", args.repeat)
    print(f"{'method':<10} {'ms':>10}")
    for method in ("buffered", "raw"):
        print(f"{method:<10} {files[method] * 1e3:>10.1f}")
    print(f"file object: buffered/raw={files['buffered'] / files['raw']:.2f} (goal: at or below 1.3)")


if __name__ == "__main__":
    main()
