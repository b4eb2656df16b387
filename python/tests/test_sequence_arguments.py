"""List arguments are read no further than a valid one could reach, whatever length they claim."""

import inspect
import json
import os
import re
import signal
import subprocess
import sys
import time

import pytest

import tervox

ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

RANK = "rank {} exceeds the maximum permitted rank of 64"
BIG = 2**62
VAST_SOURCE = ("StreamReader() argument 'source' holds 4611686018427387904 bytes, more than the 4294967295 a "
               "byte string may hold")


def over_rank(expression, argument="shape", claimed=BIG):
    """A case refused for a rank-sized list claiming more than 64 items."""
    return (expression, "InvalidDescriptorError", f"invalid {argument}: " + RANK.format(claimed))


def over_layout_bound(expression, argument, claimed=BIG):
    """A case refused for a layout's list claiming more than 65,536 items."""
    return (expression, "InvalidDescriptorError", f"invalid {argument}: {claimed} entries exceed the maximum of 65536")


# (expression, exception, message). `big` is range(2**62), whose len() NumPy or a list could
# never back; `repeat(x)` claims 2**62 items that are all x; `data` is a 30-million-item array.
VAST = [
    over_rank("tervox.zeros(big)"),
    # A length beyond Py_ssize_t has no number of its own.
    over_rank("tervox.zeros(range(2**64))", claimed=f"more than {2**63 - 1}"),
    over_rank("tervox.zeros(data)", claimed=30_000_000),
    over_rank("tervox.full(big, 1.0)"),
    over_rank("tervox.Tensor(bytes(8), tervox.float32, big)"),
    over_rank("tervox.sparse_coo(values, indices, big)"),
    over_rank("tervox.RowMajorLayout().validate_against_shape(big)"),
    over_rank("tervox.Composite('group', shape=big, dtype=tervox.float32, members=[t])"),
    ("tervox.Composite('group', shape=[2], dtype=tervox.float32, members=big)", "TypeError",
     "members[0] must be a tervox.Tensor or a tervox.Composite, got int"),
    over_layout_bound("tervox.StridedLayout(big)", "strides"),
    over_layout_bound("tervox.TiledLayout(big)", "tile_shape"),
    over_layout_bound("tervox.TiledLayout([2], inner_strides=big)", "inner_strides"),
    over_layout_bound("tervox.MortonLayout(big)", "morton_bits"),
    over_layout_bound("tervox.CsfLayout(2, big)", "mode_order"),
    over_layout_bound("tervox.CsfLayout(2, range(2**64))", "mode_order", f"more than {2**63 - 1}"),
    over_rank("tervox.Shard(parent_shape=big, shard_offset=[0])", "parent_shape"),
    over_rank("tervox.Shard(parent_shape=[1], shard_offset=big)", "shard_offset"),
    ("paged.validate_index_buffers(big, [])", "InvalidDescriptorError",
     f"invalid index buffers: invalid layout descriptor: block-paged: seq_ptr length {BIG} does not equal "
     "num_seqs + 1 = 3"),
    ("paged.validate_index_buffers([0, 1, 2], big)", "InvalidDescriptorError",
     f"invalid index buffers: invalid layout descriptor: block-paged: seq_ptr[num_seqs]=2 does not equal "
     f"block_table.len()={BIG}"),
    ("paged.validate_index_buffers([0, 1, 2**62], big)", "InvalidDescriptorError",
     "invalid index buffers: invalid layout descriptor: block-paged: block_table[8]=8 >= num_pages=8"),
    ("tervox.load('absent.tvox', names=big)", "TypeError", "load() argument 'names' item 0 must be str, not int"),
    ("t.__dlpack__(dl_device=big)", "TypeError", "dl_device must be a (device_type, device_id) pair"),
    ("tervox.Tensor(bytes(8), tervox.float32, [2], aux_buffers=big)", "BufferError",
     "aux_buffers[0]: expected bytes, bytearray, or a buffer-compatible object"),
    ("tervox.Tensor(bytes(8), tervox.float32, [2], aux_buffers=repeat(b''))", "InvalidDescriptorError",
     f"invalid tensor descriptor: invalid layout descriptor: buffer_count {BIG + 1} exceeds the maximum of 255 "
     "(uint8 ceiling)"),
    ("tervox.from_scipy(Matrix(big))", "InvalidDescriptorError", "scipy sparse matrix must be rank-2"),
    over_rank("tervox.from_numpy(Interface(big))"),
    # Byte strings: no descriptor or layout payload holds more than 2**32 - 1 bytes; a stream
    # source that long is no byte string, and no other kind of source either.
    ("tervox.PrivateExtensionLayout(0xF0, 1, broadcast)", "InvalidDescriptorError",
     f"invalid extension_data: {BIG} bytes exceed the maximum of 4294967295 a layout payload can hold"),
    ("tervox.UnknownLayout(0x0C, broadcast)", "InvalidDescriptorError",
     f"invalid raw_bytes: {BIG} bytes exceed the maximum of 4294967295 a layout payload can hold"),
    ("tervox.UnknownLayout(0x0C, repeat(0))", "InvalidDescriptorError",
     f"invalid raw_bytes: {BIG} bytes exceed the maximum of 4294967295 a layout payload can hold"),
    ("tervox.PrivateExtensionLayout(0xF0, 1, range(2**64))", "InvalidDescriptorError",
     f"invalid extension_data: more than {2**63 - 1} bytes exceed the maximum of 4294967295 a layout payload "
     "can hold"),
    ("tervox.StreamReader(broadcast)", "ValueError", VAST_SOURCE),
    ("tervox.StreamReader(big)", "ValueError", VAST_SOURCE),
]

class Claim:
    """A sequence claiming `length` items made by item(i), recording which are fetched; with a
    budget it fails the read once that many were, so a read that grows with the claimed length
    fails at once instead of running on."""

    def __init__(self, length, item, budget=None):
        self.length, self.item, self.budget, self.fetched = length, item, budget, []

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        if self.budget is not None and len(self.fetched) >= self.budget:
            raise AssertionError("read far past any limit")
        self.fetched.append(i)
        return self.item(i)


# Names the expressions use, in the child and in this process.
SETUP = inspect.getsource(Claim) + r"""
import numpy as np
import tervox

class Matrix:
    format, nnz = "csr", 0
    def __init__(self, shape):
        self.shape = shape

class Interface(np.ndarray):
    # An array subclass whose interface claims a vast shape.
    def __new__(cls, shape):
        out = np.zeros(4, dtype=np.float32).view(cls)
        out.claimed = shape
        return out
    @property
    def __array_interface__(self):
        return {"shape": self.claimed, "typestr": "<f4", "data": (self.ctypes.data, False), "version": 3}

t = tervox.zeros([2])
paged = tervox.BlockPagedLayout(4, 8, 0, 2)
# A sequence written in C: its items come without the interpreter ever looking for a signal.
broadcast = np.broadcast_to(np.uint8(0), (2**62,))
values, indices = np.zeros(2, dtype=np.float32), np.zeros((2, 1), dtype=np.uint64)
"""

CHILD = SETUP + r"""
import json, resource, signal, sys
big = range(2**62)
repeat = lambda x: Claim(2**62, lambda i: x)
data = np.arange(3 * 10**7)
vm = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + (256 << 20), resource.RLIM_INFINITY))
for expression in json.loads(sys.argv[1]):
    signal.alarm(5)  # a read that grows with the claimed length ends the child here
    try:
        eval(expression)
        out = ["no error", ""]
    except Exception as e:
        out = [type(e).__name__, str(e)]
    signal.alarm(0)
    print(json.dumps(out), flush=True)
"""


@pytest.fixture(scope="module")
def vast_results():
    proc = subprocess.run([sys.executable, "-c", CHILD, json.dumps([e for e, _, _ in VAST])],
                          capture_output=True, text=True, timeout=120)
    lines = proc.stdout.splitlines()
    return [json.loads(line) for line in lines], proc


@pytest.mark.skipif(ASAN, reason="an address-space limit cannot be set under the sanitizer")
@pytest.mark.parametrize("index", range(len(VAST)), ids=[e for e, _, _ in VAST])
def test_a_vast_sequence_is_refused_at_once(vast_results, index):
    pytest.importorskip("numpy")
    pytest.importorskip("scipy")
    results, proc = vast_results
    assert index < len(results), f"the child stopped here (status {proc.returncode}): {proc.stderr[-2000:]}"
    exc, text = VAST[index][1:]
    assert results[index] == [exc, text]


@pytest.mark.parametrize("expression, exc, text", [case for case in VAST if "big" in case[0] or "repeat" in case[0]],
                         ids=[e for e, _, _ in VAST if "big" in e or "repeat" in e])
def test_a_vast_sequence_is_read_no_further_than_needed(expression, exc, text):
    # The same calls, each sequence failing the read once 1000 items are fetched (also under the
    # sanitizer, where no address-space limit can be set).
    pytest.importorskip("numpy")
    pytest.importorskip("scipy")
    # A layout's lists are read to one past their bound of 65,536 entries.
    budget = 65537 if "entries exceed the maximum of 65536" in text else 1000
    ns = {}
    exec(SETUP, ns)
    ns["big"] = ns["Claim"](2**62, lambda i: i, budget=budget)
    ns["repeat"] = lambda x: ns["Claim"](2**62, lambda i: x, budget=budget)
    with pytest.raises(Exception) as e:
        eval(expression, ns)
    assert [type(e.value).__name__, str(e.value)] == [exc, text]


T = tervox.zeros([2])


@pytest.mark.parametrize("call, item, exc, text, fetched", [
    # Shapes: 65 items read, so a bad one among them is reported as before, and the rank after.
    (lambda s: tervox.zeros(s), lambda i: 1, tervox.InvalidDescriptorError, "invalid shape: " + RANK.format(10**9),
     65),
    (lambda s: tervox.zeros(s), lambda i: -1 if i == 64 else 1, tervox.InvalidDescriptorError,
     "shape dimensions must be non-negative, got -1; use None for a dynamic dimension", 65),
    (lambda s: tervox.zeros(s), lambda i: "x" if i == 3 else 1, TypeError,
     "zeros() argument 'shape' item 3 must be int, not str", 4),
    (lambda s: tervox.ones(s), lambda i: None if i == 10 else 1, tervox.InvalidDescriptorError,
     "tervox.ones() cannot take a dynamic dimension (None at index 10)", 65),
    (lambda s: tervox.StridedLayout(s), lambda i: 1, tervox.InvalidDescriptorError,
     f"invalid strides: {10**9} entries exceed the maximum of 65536", 65537),
    (lambda s: tervox.CsfLayout(2, s), lambda i: "x" if i == 70 else 1, TypeError,
     "CsfLayout() argument 'mode_order' item 70 must be int, not str", 71),
    # No limit but the items: the first bad one ends the read.
    (lambda s: tervox.load("absent.tvox", names=s), lambda i: "a" if i < 5 else 5, TypeError,
     "load() argument 'names' item 5 must be str, not int", 6),
    (lambda s: tervox.Composite("group", shape=[2], dtype=tervox.float32, members=s),
     lambda i: T if i < 7 else "x", TypeError, "members[7] must be a tervox.Tensor or a tervox.Composite, got str",
     8),
    (lambda s: T.__dlpack__(dl_device=s), lambda i: 1, TypeError, "dl_device must be a (device_type, device_id) pair",
     3),
    (lambda s: tervox.Tensor(bytes(8), tervox.float32, [2], aux_buffers=s), lambda i: b"", tervox.InvalidDescriptorError,
     "buffer_count 1000000001 exceeds the maximum of 255", 255),
    (lambda s: tervox.BlockPagedLayout(4, 8, 0, 2).validate_index_buffers(s, []), lambda i: i,
     tervox.InvalidDescriptorError, f"seq_ptr length {10**9} does not equal num_seqs + 1 = 3", 4),
])
def test_items_are_read_one_at_a_time_up_to_the_limit(call, item, exc, text, fetched):
    seq = Claim(10**9, item, budget=max(1000, fetched))
    with pytest.raises(exc, match=re.escape(text)):
        call(seq)
    assert seq.fetched == list(range(fetched))


class LenRaises:
    def __len__(self):
        raise ZeroDivisionError("len")

    def __getitem__(self, i):
        return 1


class ItemRaises:
    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i == 1:
            raise KeyError("item")
        return 1


class IndexRaises:
    def __index__(self):
        raise ValueError("index")


class ShortOnItems:
    """Claims 100 items and has 2."""

    def __len__(self):
        return 100

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        return 1


class LongOnItems:
    """Claims 2 items and answers for any index."""

    def __len__(self):
        return 2

    def __getitem__(self, i):
        return 3


@pytest.mark.parametrize("shape, exc, text", [
    (LenRaises(), ZeroDivisionError, "len"),
    (ItemRaises(), KeyError, "item"),
    ([1, IndexRaises()], ValueError, "index"),
    (ShortOnItems(), IndexError, "2"),
    ((n for n in [1, 2]), TypeError, "zeros\\(\\) argument 'shape' must be a sequence, not generator"),
    ({1: 2}, TypeError, "must be a sequence, not dict"),
    ("12", TypeError, "must be a sequence, not str"),
])
def test_a_sequence_that_fails_is_refused_with_its_own_error(shape, exc, text):
    with pytest.raises(exc, match=text):
        tervox.zeros(shape)


def test_a_sequence_is_read_as_long_as_it_claims():
    assert tervox.zeros(LongOnItems()).shape == (3, 3)


def test_numpy_arrays_as_shapes():
    np = pytest.importorskip("numpy")
    assert tervox.zeros(np.array([2, 3])).shape == (2, 3)
    with pytest.raises(TypeError, match="zeros\\(\\) argument 'shape' item 0 must be int, not ndarray"):
        tervox.zeros(np.zeros((2, 2), dtype=np.int64))
    with pytest.raises(tervox.InvalidDescriptorError, match="^invalid shape: " + RANK.format(100) + "$"):
        tervox.zeros(np.ones(100, dtype=np.int64))


# Long reads of sequences written in C stop on Ctrl-C: the child starts one such read and the
# test sends it SIGINT 0.3 s later, timing how long the KeyboardInterrupt takes to arrive.
INTERRUPTED = SETUP + r"""
import json, signal, sys
def repeated(item, n=2**40):
    # An object array's items are the object itself: NumPy runs no Python code to make them.
    one = np.empty((), dtype=object)
    one[()] = item
    return np.broadcast_to(one, (n,))
names = repeated("a")
members = repeated(t)
under_bound = np.broadcast_to(np.uint8(0), (2**31,))
path = sys.argv[2]
tervox.save(path, {"a": t})
signal.alarm(60)
print("reading", flush=True)
try:
    eval(sys.argv[1])
    print("no error", flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
"""


@pytest.mark.parametrize("expression", [
    "tervox.load(path, names=names)",
    "tervox.Composite('group', shape=[2], dtype=tervox.float32, members=members)",
    "tervox.PrivateExtensionLayout(0xF0, 1, under_bound)",
    "tervox.UnknownLayout(0x0C, under_bound)",
    "tervox.StreamReader(under_bound)",
])
def test_long_reads_stop_on_ctrl_c(expression, tmp_path):
    pytest.importorskip("numpy")
    proc = subprocess.Popen([sys.executable, "-c", INTERRUPTED, expression, str(tmp_path / "a.tvx")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "reading\n", proc.stderr.read()
        time.sleep(0.3)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        line = proc.stdout.readline()
        delay = time.monotonic() - sent
    finally:
        proc.kill()
        proc.wait()
    assert line == "KeyboardInterrupt\n"
    assert delay < 1.5, delay  # the aim is 0.1 s; the machine may be loaded
