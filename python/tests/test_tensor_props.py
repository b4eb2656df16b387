import gc
import os
import struct
import subprocess
import sys

import pytest

import tervox
from helpers import SYNC_TEXT, coo, csr, named, over, patched
from tervox import InvalidDescriptorError, UnsupportedError

F32 = tervox.float32
U64 = tervox.uint64

def dense(shape=(2, 3), dtype=F32, data=None, **kw):
    n = 1
    for d in shape:
        n *= d
    if data is None:
        data = struct.pack(f"{n}f", *range(n)) if dtype == F32 else bytes(n * 8)
    return tervox.Tensor(data, dtype, list(shape), **kw)


def csc():
    return tervox.Tensor(struct.pack("2f", 5, 7), F32, [2, 2], layout=tervox.CscLayout(2),
                         aux_buffers=[struct.pack("2Q", 0, 1), struct.pack("3Q", 0, 1, 2)])


def csf():
    return tervox.Tensor(bytes(8), F32, [2, 2, 2], layout=tervox.CsfLayout(2, [0, 1, 2]),
                         aux_buffers=[bytes(16), b"", b"", b"", b"", bytes(16)])


def test_basic_properties():
    t = dense()
    assert t.dtype is F32 and t.device is sys.modules["tervox.device"].cpu
    assert (t.shape, t.ndim, t.size, t.buffer_count) == ((2, 3), 2, 6, 1)
    assert t.layout == tervox.RowMajorLayout() and t.layout is not t.layout
    assert t.buffer_handles[0].device is t.device
    assert t.descriptor == t.descriptor and t.descriptor is not t.descriptor
    assert (t.quantization, t.statistics, t.shard, t.extension_type) == (None, None, None, None)


@pytest.mark.parametrize("shape,size", [([], 1), ([None, 3], None), ([0, 5], 0)])
def test_size(shape, size):
    t = tervox.Tensor(b"", tervox.uint8, shape) if size != 1 else tervox.Tensor(b"\0", tervox.uint8, shape)
    assert t.size == size
    assert t.shape == tuple(shape)


@pytest.mark.parametrize("make,attr,layout", [
    (dense, "values", "row_major"),
    (dense, "indices", "row_major"),
    (dense, "nnz", "row_major"),
    (csf, "nnz", "csf"),
    (csr, "indices", "csr"),
    (csr, "row_indices", "csr"),
    (coo, "col_ptr", "coo"),
    (csc, "row_ptr", "csc"),
])
def test_missing_component(make, attr, layout):
    t = make()
    with pytest.raises(AttributeError) as e:
        getattr(t, attr)
    assert str(e.value) == f"'Tensor' object has no attribute '{attr}'; this is a {layout} tensor"
    assert not hasattr(t, attr)


@pytest.mark.parametrize("make,attr,shape,dtype,text", [
    (csr, "values", (2,), F32, "[5. 7.]"),
    (csr, "col_indices", (2,), U64, "[0 1]"),
    (csr, "row_ptr", (3,), U64, "[0 1 2]"),
    (csc, "row_indices", (2,), U64, "[0 1]"),
    (csc, "col_ptr", (3,), U64, "[0 1 2]"),
    (coo, "indices", (2, 2), U64, "[[0 0]\n [1 1]]"),
    (coo, "values", (2,), F32, "[5. 7.]"),
])
def test_component_views(make, attr, shape, dtype, text):
    t = make()
    v = getattr(t, attr)
    assert v.shape == shape and v.dtype == dtype and v.dtype is not dtype
    assert v.layout == tervox.RowMajorLayout()
    assert v.buffer_handles[0].alignment % 64 == 0
    assert str(v) == text
    assert t.nnz == 2


def test_buffer_view_and_refusals():
    t = csr()
    b = t.buffer(2)
    assert b.shape == (24,) and b.dtype == tervox.uint8
    with pytest.raises(IndexError) as e:
        dense().buffer(1)
    assert str(e.value) == "no buffer at index 1; this tensor has 1"
    with pytest.raises(OverflowError):
        dense().buffer(-1)
    with pytest.raises(TypeError):
        dense().buffer("0")
    assert tervox.Tensor.buffer.__text_signature__ == "($self, index)"


def test_view_keeps_parent_alive():
    t = csr()
    v = t.values
    del t
    gc.collect()
    assert str(v) == "[5. 7.]"
    vv = v.buffer(0)
    del v
    gc.collect()
    assert vv.shape == (8,)


def test_freeing_a_long_chain_of_views_is_flat():
    # Each view holds what keeps the bytes alive (the root), not its parent view, so freeing
    # 100,000 views does not recurse once a level.
    script = """
import tervox
t = tervox.Tensor(bytes(range(64)), tervox.uint8, [64])
v = t.buffer(0)
for _ in range(10**5):
    v = v.buffer(0)
del t
assert str(v.buffer(0)).startswith("[ 0  1  2")
del v
"""
    subprocess.run([sys.executable, "-c", script], check=True)


def test_view_device_has_number_zero():
    dev = tervox.Device("cpu", 1)
    t = tervox.Tensor(struct.pack("2f", 5, 7), F32, [2, 2], dev, layout=tervox.CsrLayout(2),
                      aux_buffers=[bytes(16), bytes(24)])
    assert t.device is dev
    v = t.values
    assert v.device.device_id == 0 and v.device.kind == "cpu"
    assert t.descriptor.device.device_id == 0


def test_quantization_and_descriptor():
    q = tervox.PerChannelAffine.symmetric(0, 1)
    t = tervox.Tensor(bytes(4), tervox.int8, [4], quantization=q, aux_buffers=[bytes(16)])
    assert t.quantization == q and t.quantization is not t.quantization
    d = t.descriptor
    assert d.quantization == q and d.dtype is tervox.int8
    assert tervox.Descriptor.decode(d.encode()) == d


def test_t_hash_eq():
    t = dense()
    with pytest.raises(NotImplementedError) as e:
        t.T
    assert str(e.value) == "Tensor.T is not yet implemented"
    with pytest.raises(TypeError) as e:
        hash(t)
    assert str(e.value) == "unhashable type: 'Tensor'"
    assert t == t and dense() != dense()


@pytest.mark.parametrize("make,text", [
    (lambda: dense(), "tervox.Tensor([[0. 1. 2.]\n [3. 4. 5.]], dtype=float32)"),
    (lambda: tervox.Tensor(bytes(4), tervox.bfloat16, [2]), "tervox.Tensor(shape=(2,), dtype=bfloat16, device="
                                                           "tervox.Device(kind='cpu', device_id=0, memory_class='standard'))"),
    (lambda: tervox.Tensor(bytes(25), F32, [2, 3]), "tervox.Tensor(shape=(2, 3), dtype=float32, device="
                                                    "tervox.Device(kind='cpu', device_id=0, memory_class='standard'))"),
    (lambda: tervox.Tensor(b"\x05\x02", tervox.bool, [10]),
     "tervox.Tensor([ True False  True False False False False False False  True], dtype=bool)"),
    (lambda: tervox.Tensor(struct.pack("6f", *range(6)), F32, [2, 3], layout=tervox.ColMajorLayout()),
     "tervox.Tensor([[0. 2. 4.]\n [1. 3. 5.]], dtype=float32)"),
    (lambda: coo(), "tervox.Tensor(layout='coo', shape=(2, 2), nnz=2, dtype=float32)"),
    (lambda: tervox.Tensor(b"", F32, [None, 3]), "tervox.Tensor(shape=(None, 3), dtype=float32, device="
                                                  "tervox.Device(kind='cpu', device_id=0, memory_class='standard'))"),
])
def test_repr(make, text):
    assert repr(make()) == text


def test_repr_other_device():
    t = tervox.Tensor(bytes(8), F32, [2], tervox.Device("cuda", 3))
    assert repr(t) == ("tervox.Tensor(shape=(2,), dtype=float32, device="
                       "tervox.Device(kind='cuda', device_id=3, memory_class='standard'))")


def test_str():
    assert str(dense()) == "[[0. 1. 2.]\n [3. 4. 5.]]"
    assert str(coo()) == repr(coo())
    assert str(tervox.Tensor(bytes(4), tervox.bfloat16, [2])) == repr(tervox.Tensor(bytes(4), tervox.bfloat16, [2]))


def raise_fault(*a, **k):
    pytest.importorskip("_tervox_bindtest").fault("boom")


def raise_keyboard_interrupt(*a, **k):
    raise KeyboardInterrupt


def raise_memory_error(*a, **k):
    raise MemoryError


@pytest.mark.parametrize("boom", [raise_keyboard_interrupt, raise_memory_error, raise_fault])
@pytest.mark.parametrize("text", [repr, str])
def test_repr_does_not_swallow_base_exceptions(monkeypatch, boom, text):
    np = pytest.importorskip("numpy")
    monkeypatch.setattr(np, "array2string", boom)
    with pytest.raises(BaseException) as e:
        text(dense())
    assert not isinstance(e.value, Exception) or isinstance(e.value, MemoryError)


def test_repr_swallows_ordinary_exceptions(monkeypatch):
    np = pytest.importorskip("numpy")

    def fail(*a, **k):
        raise RuntimeError("x")

    monkeypatch.setattr(np, "array2string", fail)
    assert repr(dense()).startswith("tervox.Tensor(shape=(2, 3)")
    assert str(dense()).startswith("tervox.Tensor(shape=(2, 3)")


PRINT_OPTIONS = [{}, dict(edgeitems=0), dict(edgeitems=1, threshold=5), dict(threshold=0), dict(edgeitems=50),
                 dict(threshold=10, linewidth=20), dict(legacy="1.13")]


@pytest.mark.parametrize("shape", [[], [0, 5], [10], [1001], [3, 5, 7], [40, 40], [7, 1000], [9, 9, 9, 9]])
@pytest.mark.parametrize("order", ["C", "F"])
def test_data_text_is_numpys(shape, order):
    # Bool elements are bits, of which only those the text shows are unpacked; the other types are
    # given to NumPy as they lie. Either way the text is NumPy's, under any print options.
    np = pytest.importorskip("numpy")
    n = int(np.prod(shape))
    layout = tervox.ColMajorLayout() if order == "F" else tervox.RowMajorLayout()
    flags = (np.arange(n) % 3 == 0).reshape(shape)
    values = (np.arange(n, dtype=np.float32) * 1.5).reshape(shape)
    cases = [(flags, tervox.Tensor(np.packbits(flags.ravel(order=order), bitorder="little").tobytes(),
                                   tervox.bool, shape, layout=layout)),
             (values, tervox.Tensor(values.tobytes(order=order), F32, shape, layout=layout))]
    for array, t in cases:
        for options in PRINT_OPTIONS:
            with np.printoptions(**options):
                assert str(t) == np.array2string(array), options


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="an address-space limit cannot be set under the sanitizer")
def test_text_of_a_large_tensor_costs_no_copy_of_it():
    # 256 MiB tensors of fresh zero pages, then an address space with 64 MiB to spare: the text
    # needs what NumPy's summary needs, not a copy of the buffer (nor a byte per bool element).
    script = """
import resource, numpy, tervox
kinds = [([1 << 25], "float64"), ([1 << 15, 1 << 11], "float16"), ([1 << 31], "bool"), ([1 << 16, 1 << 15], "bool")]
texts = [numpy.array2string(numpy.zeros(shape, dtype)) for shape, dtype in kinds]
tensors = [tervox.zeros(shape, dtype=getattr(tervox, dtype)) for shape, dtype in kinds]
vm = next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmSize')) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + (64 << 20), resource.RLIM_INFINITY))
for t, text, (_, dtype) in zip(tensors, texts, kinds):
    print(repr(t) == f"tervox.Tensor({text}, dtype={dtype})", str(t) == text, f"{t}" == text)
"""
    pytest.importorskip("numpy")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout == "True True True\n" * 4


def test_the_array_numpy_reads_keeps_the_tensor_alive():
    # The text reads the tensor's own memory; an array NumPy keeps past the call still holds it.
    script = """
import gc, numpy, tervox
kept = []
def capture(array, *a, **k):
    kept.append(array)
    return "x"
numpy.array2string = capture
t = tervox.from_numpy(numpy.arange(1000, dtype=numpy.float64))
assert repr(t) == "tervox.Tensor(x, dtype=float64)"
del t
gc.collect()
junk = [numpy.full(1000, 7.0) for _ in range(100)]
print(kept[0].flags.writeable, kept[0][:3].tolist(), float(kept[0].sum()))
"""
    pytest.importorskip("numpy")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout == "False [0.0, 1.0, 2.0] 499500.0\n"


# Tensors over decoded descriptors, whose buffer sizes are checked against the table only.
bt = pytest.importorskip("_tervox_bindtest")


def test_memory_the_host_may_not_read_prints_without_contents():
    t = over(dense((2,)), [bytearray(8)], host_readable=False)
    assert repr(t) == str(t) == ("tervox.Tensor(shape=(2,), dtype=float32, device="
                                 "tervox.Device(kind='cpu', device_id=0, memory_class='standard'))")


def test_event_buffer_refuses_byte_access():
    t = tervox.Tensor(struct.pack("2f", 5, 7), F32, [2, 2], tervox.Device("cuda", 0), layout=tervox.CsrLayout(2),
                      aux_buffers=[bytes(16), bytes(24)])
    d = bt.tensor_from_descriptor(patched(t, sync={1: 1}), 0)
    with pytest.raises(NotImplementedError) as e:
        d.buffer(0)
    assert named(e.value, "UnsupportedError")
    assert str(e.value) == SYNC_TEXT.format("buffer()", 1, "event")
    with pytest.raises(NotImplementedError) as e:
        d.values
    assert str(e.value) == SYNC_TEXT.format("a component view", 1, "event")
    assert d.nnz == 2  # metadata stays readable


@pytest.mark.parametrize("make,kw,attr,exc,text", [
    (csr, dict(shape=[]), "row_ptr", "InvalidDescriptorError", "CSR tensor shape must have at least 1 dimension"),
    (csc, dict(shape=[2]), "col_ptr", "InvalidDescriptorError", "CSC tensor shape must have at least 2 dimensions"),
    (csr, dict(buffers=1), "col_indices", "InvalidDescriptorError", "tensor has no buffer at index 1; it has 1"),
    (csr, dict(sizes={0: 4}), "values", "BufferError", "buffer 0 holds 4 bytes, but this view needs 8"),
    (coo, dict(sizes={1: 16}), "indices", "BufferError", "buffer 1 holds 16 bytes, but this view needs 32"),
])
def test_view_refusals_on_decoded_tensors(make, kw, attr, exc, text):
    d = bt.tensor_from_descriptor(patched(make(), **kw), 1)
    with pytest.raises(Exception) as e:
        getattr(d, attr)
    assert named(e.value, exc)
    assert str(e.value) == text


def test_dynamic_row_count_has_no_row_ptr():
    d = bt.tensor_from_descriptor(patched(csr(), shape=[2**64 - 1, 2]), 0)
    assert d.shape == (None, 2)
    with pytest.raises(ValueError) as e:
        d.row_ptr
    assert str(e.value) == "row_ptr has no length: dimension 0 is dynamic"


def test_extension_values_view_refused_but_buffer_works():
    t = tervox.Tensor(bytes(2), tervox.Dtype.from_tag(0xF2), [2, 2], layout=tervox.CooLayout(2),
                      aux_buffers=[bytes(32)], extension_type=tervox.ExtensionType(8))
    with pytest.raises(InvalidDescriptorError) as e:
        t.values
    assert str(e.value).startswith("invalid tensor descriptor: ")
    assert t.buffer(0).shape == (2,)


def test_descriptor_device_drops_device_number():
    t = tervox.Tensor(bytes(8), F32, [2], tervox.Device("cuda", 3), aux_buffers=[bytes(4)])
    d = t.descriptor
    assert d.device.device_id == 0 and d.device.kind == "cuda"
    assert (d.device == t.device) is False
    a, b = d.buffer_handles
    assert a.device is b.device
    other = tervox.Tensor(bytes(8), F32, [2], tervox.Device("cuda", 0))
    assert t.buffer_handles[0] == other.buffer_handles[0]
    assert hash(t.buffer_handles[0]) == hash(other.buffer_handles[0])
    assert t.buffer_handles[0].device is t.device


def test_constructor_leaves_argument_refcounts_alone():
    gc.collect()
    buf, aux, shape = bytearray(24), bytearray(8), [2, 3]
    before = [sys.getrefcount(x) for x in (buf, aux, shape, F32)]
    t = tervox.Tensor(buf, F32, shape, aux_buffers=[aux])
    with pytest.raises(tervox.BufferError):
        tervox.Tensor(buf, F32, [7], aux_buffers=[aux])
    del t
    assert [sys.getrefcount(x) for x in (buf, aux, shape, F32)] == before


FALLBACK = "tervox.Tensor(shape={}, dtype=bool, device=tervox.Device(kind='cpu', device_id=0, memory_class='standard'))"


# A decoded bool tensor's data buffer may hold fewer bits than its shape has elements: the
# text must not make up the missing ones.
@pytest.mark.parametrize("shape,text", [
    ([16], "[ True  True  True  True  True  True  True  True  True  True  True  True\n  True  True  True  True]"),
    ([17], FALLBACK.format("(17,)")),
    ([2**32, 2**32], FALLBACK.format("(4294967296, 4294967296)")),
])
def test_bool_text_never_invents_elements(shape, text):
    d = bt.tensor_from_descriptor(patched(tervox.Tensor(bytes(2), tervox.bool, [16]), shape=shape), 255)
    assert str(d) == text


def test_undecodable_quantization():
    q = tervox.PerChannelAffine.symmetric(0, 1)
    t = tervox.Tensor(bytes(4), tervox.int8, [4], quantization=q, aux_buffers=[bytes(16)])
    enc = bytearray(t.descriptor.encode())
    enc[enc.find(q.encode())] = 0xFF  # the scheme tag
    d = tervox.Descriptor.decode(bytes(enc))
    text = "failed to decode quantization: invalid quantization scheme tag: 0xFF is permanently reserved"
    with pytest.raises(InvalidDescriptorError) as e:
        d.quantization
    assert str(e.value) == text
    with pytest.raises(ValueError) as e:
        bt.tensor_from_descriptor(bytes(enc), 0).quantization
    assert named(e.value, "InvalidDescriptorError") and str(e.value) == text


PROPERTIES = ["dtype", "shape", "ndim", "size", "device", "buffer_count", "buffer_handles", "layout", "nnz",
              "values", "indices", "col_indices", "row_ptr", "row_indices", "col_ptr", "quantization", "descriptor",
              "statistics", "shard", "extension_type", "T"]


@pytest.mark.parametrize("name", PROPERTIES)
def test_property_docstrings(name):
    doc = getattr(tervox.Tensor, name).__doc__
    assert "```python\n" in doc
    if name in ("nnz", "values", "indices", "col_indices", "row_ptr", "row_indices", "col_ptr"):
        assert "AttributeError" in doc
    assert ("no reference to the tensor or its bytes" in doc) == (name == "buffer_handles")
    assert ("not yet implemented" in doc) == (name == "T")


# A view over borrowed memory declares the address's own alignment; below 64 the handle is refused.
@pytest.mark.parametrize("remainder,length,alignment", [(8, 100, None), (0, 100, 64), (8, 0, 1)])
def test_view_of_borrowed_memory_alignment(remainder, length, alignment):
    src = bytearray(256)
    off = (remainder - bt.buffer_address(src)) % 64
    t = bt.borrowed_tensor(memoryview(src)[off:off + length], 0, 0)
    if alignment is None:
        with pytest.raises(ValueError) as e:
            t.buffer(0)
        assert named(e.value, "BufferError")
        assert str(e.value) == ("invalid buffer parameters: alignment 8 is below the minimum of 64 bytes required "
                                "for non-empty buffers")
    else:
        assert t.buffer(0).buffer_handles[0].alignment % alignment == 0
        assert (t.buffer(0).buffer_handles[0].alignment == 1) == (length == 0)


# --- the sparse display ---------------------------------------------------------------------------

HEAD = "tervox.Tensor(layout='{}', shape=(2, 2), nnz=2, dtype=float32"


@pytest.mark.parametrize("make, layout, components", [
    (coo, "coo", "indices=[[0 0]\n [1 1]], values=[5. 7.]"),
    (csr, "csr", "values=[5. 7.], col_indices=[0 1], row_ptr=[0 1 2]"),
    (csc, "csc", "values=[5. 7.], row_indices=[0 1], col_ptr=[0 1 2]"),
])
def test_sparse_display_modes(make, layout, components):
    pytest.importorskip("numpy")
    t = make()
    head = HEAD.format(layout)
    assert repr(t) == str(t) == head + ")"
    with tervox.print_options(sparse_display="content"):
        assert repr(t) == str(t) == f"{head}, {components})"
    assert repr(t) == head + ")"


def test_sparse_content_with_refused_views_shows_metadata():
    pytest.importorskip("numpy")
    t = tervox.Tensor(struct.pack("2f", 5, 7), F32, [2, 2], tervox.Device("cuda", 0), layout=tervox.CsrLayout(2),
                      aux_buffers=[bytes(16), bytes(24)])
    event = bt.tensor_from_descriptor(patched(t, sync={1: 1}), 0)
    short = bt.tensor_from_descriptor(patched(coo(), sizes={1: 16}), 0)
    whole = bt.tensor_from_descriptor(coo().descriptor.encode(), 0)
    with bt.print_options.print_options(sparse_display="content"):
        assert repr(whole).endswith(", indices=[[0 0]\n [0 0]], values=[0. 0.])")
        assert repr(event) == "tervox.Tensor(layout='csr', shape=(2, 2), nnz=2, dtype=float32)"
        assert repr(short) == "tervox.Tensor(layout='coo', shape=(2, 2), nnz=2, dtype=float32)"


def test_sparse_content_without_numpy_shows_metadata(monkeypatch):
    monkeypatch.setitem(sys.modules, "numpy", None)
    with tervox.print_options(sparse_display="content"):
        assert repr(coo()) == "tervox.Tensor(layout='coo', shape=(2, 2), nnz=2, dtype=float32)"


def test_sparse_content_lets_memory_errors_through(monkeypatch):
    pytest.importorskip("numpy")
    monkeypatch.setattr(sys.modules["numpy"], "array2string", raise_memory_error)
    with tervox.print_options(sparse_display="content"):
        with pytest.raises(MemoryError):
            repr(coo())


# A NumPy formatter that asks for the same tensor's text again gets "..." at once, as NumPy's own
# recursive repr does; without the guard every level swallows the next one's RecursionError and the
# call does about 3**depth work (a child process, so a hang fails the test instead of the run).
REENTERED_TEXT = r"""
import numpy as np, tervox
t = tervox.Tensor(bytes(12), tervox.float32, [3])
u = tervox.Tensor(bytes(8), tervox.float32, [2])
np.set_printoptions(formatter={"float": lambda x: repr(t)})
print(repr(t))
print(str(t))
np.set_printoptions(formatter={"float": lambda x: str(u)})
print(repr(t))
np.set_printoptions(formatter=None)
print(repr(t))
"""


def test_a_text_asked_for_again_by_a_formatter_returns_at_once():
    pytest.importorskip("numpy")
    out = subprocess.run([sys.executable, "-c", REENTERED_TEXT], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "tervox.Tensor([... ... ...], dtype=float32)",
        "[... ... ...]",
        # Another tensor's text is made as usual (its own elements asking for it again).
        "tervox.Tensor([[... ...] [... ...] [... ...]], dtype=float32)",
        "tervox.Tensor([0. 0. 0.], dtype=float32)",
    ]
