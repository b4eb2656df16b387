"""One memory record per buffer: whoever first adopts memory sets its root owner and rights, and
every view, re-wrap, capsule round trip and relay carries them on."""
import mmap
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tervox


class Relay:
    """Hands out another object's capsules, as a wrapper library would."""

    def __init__(self, inner):
        self.inner = inner

    def __tervox__(self):
        return self.inner.__tervox__()

    def __dlpack__(self, **kw):
        return self.inner.__dlpack__(**kw)

    def __dlpack_device__(self):
        return self.inner.__dlpack_device__()


def read_only_tensor():
    m = mmap.mmap(-1, 4096, prot=mmap.PROT_READ)
    return tervox.from_numpy(np.frombuffer(m, np.float32), copy=False)


def bytes_tensor():
    source = bytes(4096 + 64)  # read-only memory that must never change
    start = -np.frombuffer(source, np.uint8).ctypes.data % 64
    return tervox.from_numpy(np.frombuffer(source, np.float32, 1024, start), copy=False), source


RELAYS = {
    "from_tervox": lambda t: tervox.from_tervox(t),
    "from_tervox(relay)": lambda t: tervox.from_tervox(Relay(t)),
    "from_tervox(relay of relay)": lambda t: tervox.from_tervox(Relay(Relay(t))),
    "from_dlpack(relay)": lambda t: tervox.from_dlpack(Relay(t)),
    "asarray": lambda t: tervox.asarray(t),
    "buffer(0)": lambda t: t.buffer(0),
}


@pytest.mark.parametrize("relay", RELAYS.values(), ids=RELAYS.keys())
def test_read_only_memory_stays_read_only_through_every_relay(relay):
    t, source = bytes_tensor()
    for _ in range(3):  # and through relays of relays
        t = relay(t)
        a = np.asarray(t)
        assert not a.flags.writeable
        with pytest.raises(ValueError):
            a[0] = 1.0
        assert not np.from_dlpack(t).flags.writeable
        x = t.to_torch()  # a copy: PyTorch has no read-only tensors
        x[0] = 1.0
    assert source == bytes(4096 + 64)


def test_writing_read_only_memory_through_a_relayed_capsule_does_not_crash():
    # Before, the relayed capsule lost the mark and the write hit a PROT_READ page (SIGSEGV).
    script = textwrap.dedent("""
        import mmap, numpy as np, tervox
        m = mmap.mmap(-1, 4096, prot=mmap.PROT_READ)
        t = tervox.from_numpy(np.frombuffer(m, np.float32), copy=False)
        class Relay:
            def __tervox__(self): return t.__tervox__()
        a = np.asarray(tervox.from_tervox(Relay()))
        assert not a.flags.writeable
        try:
            a[0] = 1.0
        except ValueError:
            print("refused")
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout.strip()) == (0, "refused"), run.stderr


@pytest.mark.parametrize("relay", [RELAYS["from_tervox"], RELAYS["from_tervox(relay)"]], ids=["direct", "relay"])
def test_module_memory_labelled_for_a_device_stays_host_memory(relay):
    t = tervox.Tensor(bytes(range(16)), tervox.uint8, [16], tervox.Device("cuda", 0))
    view = relay(t).buffer(0)  # a view reads its parent's memory on the host
    writer = tervox.StreamWriter()
    writer.write(view)
    assert writer.getvalue().endswith(bytes(range(16)))


def test_a_foreign_producers_device_memory_is_never_read_on_the_host():
    bt = pytest.importorskip("_tervox_bindtest")
    raw = np.zeros(128, np.uint8)
    start = -raw.ctypes.data % 64
    lent = bt.borrowed_tensor(raw[start:start + 64], 1, 0)  # lent by native code for a cuda device
    for got in (tervox.from_tervox(lent), tervox.from_tervox(Relay(lent))):
        with pytest.raises(NotImplementedError, match="not in host memory"):
            got.buffer(0)


def test_relays_hold_the_root_owner_not_the_tensor_before():
    t = tervox.Tensor(bytes(64), tervox.float32, [16])
    first = tervox.from_tervox(Relay(t))
    before = sys.getrefcount(first)
    made = [tervox.from_tervox(first), tervox.from_tervox(Relay(first)), tervox.asarray(first),
            tervox.from_dlpack(Relay(first)), first.buffer(0)]
    assert sys.getrefcount(first) == before  # each holds the root, t
    address = np.from_dlpack(t).ctypes.data
    assert all(np.from_dlpack(m).ctypes.data == address for m in made)


CHAIN = textwrap.dedent("""
    import sys, numpy as np, tervox
    class Duck:  # lends the array as the interface's buffer object
        def __init__(self, a):
            self.a, self.nbytes, self.flags = a, a.nbytes, {"C_CONTIGUOUS": True}
        @property
        def __array_interface__(self):
            return {"data": memoryview(self.a), "shape": self.a.shape, "typestr": self.a.dtype.str, "version": 3}
    step = {"from_tervox": tervox.from_tervox, "asarray": tervox.asarray, "from_dlpack": tervox.from_dlpack,
            "from_numpy(np.asarray)": lambda t: tervox.from_numpy(np.asarray(t)),
            "asarray(view)": lambda t: tervox.asarray(np.asarray(t)[:]),
            "from_numpy(duck)": lambda t: tervox.from_numpy(Duck(np.asarray(t))),
            "sparse_coo(values)": lambda t: tervox.sparse_coo(np.asarray(t.values), np.asarray(t.indices), [16]),
            }[sys.argv[1]]
    t = tervox.Tensor(bytes(64), tervox.float32, [16])
    if sys.argv[1].startswith("sparse_coo"):
        t = tervox.sparse_coo(np.zeros(16, np.float32), np.arange(16, dtype=np.uint64).reshape(16, 1), [16])
    for _ in range(int(sys.argv[2])):
        t = step(t)
    del t
    print("freed")
""")


@pytest.mark.parametrize("step,levels", [("from_tervox", 10**5), ("asarray", 10**5), ("from_dlpack", 10**5),
                                         ("from_numpy(np.asarray)", 10**5), ("asarray(view)", 10**5),
                                         ("from_numpy(duck)", 10**5), ("sparse_coo(values)", 10**5)])
def test_freeing_a_long_chain_of_round_trips_is_flat(step, levels):
    # Each level used to hold the one before, and freeing them recursed once per level.
    run = subprocess.run([sys.executable, "-c", CHAIN, step, str(levels)], capture_output=True, text=True,
                         timeout=300)
    assert (run.returncode, run.stdout.strip()) == (0, "freed"), run.stderr[-2000:]


def test_an_array_lent_read_only_over_a_writable_tensor_stays_read_only():
    # Re-wraps of an array over our export take the tensor's record, narrowed by the array's flag.
    t = tervox.from_numpy(np.zeros(1024, np.float32))
    a = np.asarray(t)[16:]
    a.flags.writeable = False
    for got in (tervox.from_numpy(a), tervox.asarray(a), tervox.from_numpy(a[::1])):
        assert not np.asarray(got).flags.writeable
    assert np.asarray(tervox.from_numpy(np.asarray(t)[16:])).flags.writeable


HOSTILE_BASE = textwrap.dedent("""
    import sys, numpy as np, tervox
    kind = sys.argv[1]
    keep = []
    class Fresh(np.ndarray):  # each read of `base` hands out a new export of a new tensor
        @property
        def base(self):
            return tervox.from_numpy(np.zeros(0, np.float32)).__dlpack__()
    class Reuse(np.ndarray):  # fills the memory just freed with new tensors
        @property
        def base(self):
            keep.extend(tervox.Tensor(bytes(4), tervox.float32, [1]) for _ in range(20))
            return None
    if kind == "sparse_coo":
        t = tervox.sparse_coo(np.zeros(0, np.float32).view(Fresh), np.zeros((0, 1), np.uint64).view(Reuse), [4])
    elif kind == "consumed_foreign_export":  # its consumer has unmapped the record; the capsule stays
        import ctypes
        libc = ctypes.CDLL(None)
        libc.mmap.restype = ctypes.c_void_p
        libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
        libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        page = libc.mmap(None, 4096, 3, 0x22, -1, 0)  # read and write, private and anonymous
        memory = np.zeros(4, np.float32)
        DELETER = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
        deleter = DELETER(lambda managed: libc.munmap(page, 4096))
        # DLManagedTensorVersioned: version 1.0, no context, the deleter, no flags, then the
        # DLTensor: data, cpu device 0, rank 1, float32, the shape (kept in the same page).
        record = (ctypes.c_uint64 * 12).from_address(page)
        float32 = 2 << 32 | 32 << 40 | 1 << 48  # rank 1, then code, bits and lanes
        record[:] = [1, 0, ctypes.cast(deleter, ctypes.c_void_p).value, 0, memory.ctypes.data, 1, 1 | float32,
                     page + 96, 0, 0, 0, 0]
        ctypes.c_int64.from_address(page + 96).value = 4
        api = ctypes.pythonapi
        api.PyCapsule_New.restype = ctypes.py_object
        api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        name = ctypes.create_string_buffer(b"dltensor_versioned")
        used = api.PyCapsule_New(page, name, None)
        class Producer:
            def __dlpack__(self, **kw):
                return used
            def __dlpack_device__(self):
                return (1, 0)
        consumer = np.from_dlpack(Producer())
        del consumer  # NumPy consumed the capsule, and calls the deleter once done
        class Consumed(np.ndarray):
            @property
            def base(self):
                return used
        with tervox.aligned_allocator():
            t = tervox.from_numpy(np.zeros(16, np.float32).view(Consumed))
    else:  # memory the import adopts, so that the walk runs
        with tervox.aligned_allocator():
            values = np.zeros(16, np.float32).view(Fresh)
        t = tervox.from_numpy(values)
        np.zeros(0).view(Reuse).base
    del t
    for x in keep:
        repr(x)
    print("ok")
""")


@pytest.mark.parametrize("kind", ["sparse_coo", "from_numpy", "consumed_foreign_export"])
def test_an_array_whose_base_hands_out_a_fresh_export_is_read_while_held(kind):
    # The walk back to an exporting tensor kept borrowed links: the tensor behind a fresh export
    # was freed with it, then read and referenced (a crash once its memory was reused; from_numpy's
    # read of the freed tensor shows under the address sanitizer). A capsule another producer's
    # consumer has taken over holds a record that consumer may have freed: it is never read.
    run = subprocess.run([sys.executable, "-c", HOSTILE_BASE, kind], capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout.strip()) == (0, "ok"), run.stderr[-2000:]
