import gc
import sys

import numpy as np
import pytest

import tervox

bt = pytest.importorskip("_tervox_bindtest")

NOT_CONTIGUOUS = "from_numpy requires a C-contiguous array; call numpy.ascontiguousarray(arr) first"
MISALIGNED = (
    "array is {}-byte aligned, below the 64-byte minimum the format requires; pass copy=None (the default) to "
    "copy it into an aligned allocation, or allocate the source inside a `with tervox.aligned_allocator():` "
    "block so no copy is needed"
)
BIG_ENDIAN = (
    "array is big-endian ('{}'), while the format holds little-endian data, so it cannot be shared as it is; "
    "pass copy=None (the default) to convert it into a new allocation"
)
BOOLS = (
    "array holds NumPy bools, one byte per element, while the format packs bool one bit per element, so it "
    "cannot be shared as it is; pass copy=None (the default) to pack it into a new allocation"
)


def aligned(values, dtype=np.float32):
    with tervox.aligned_allocator():
        return np.array(values, dtype=dtype)


def at_remainder(values, remainder, dtype=np.float32):
    """An array of `values` whose address is `remainder` modulo 64."""
    values = np.asarray(values, dtype=dtype)
    with tervox.aligned_allocator():
        raw = np.zeros(values.nbytes + 64, dtype=np.uint8)
    out = raw[remainder:remainder + values.nbytes].view(dtype).reshape(values.shape)
    out[...] = values
    assert out.ctypes.data % 64 == remainder
    return out


def address(t):
    return bt.tensor_store(t, 0)[0]


def contents(t):
    return bt.tensor_store(t, 0)[1]


def test_shares_memory_both_ways_and_keeps_the_array_alive():
    a = aligned([[1, 2, 3], [4, 5, 6]])
    t = tervox.from_numpy(a, copy=False)
    assert (t.shape, t.dtype, t.device.kind) == ((2, 3), tervox.float32, "cpu")
    assert t.dtype is not tervox.float32
    handle = t.buffer_handles[0]
    assert (handle.byte_size, handle.alignment >= 64) == (24, True)
    a[0, 0] = 42.0
    assert str(t).startswith("[[42.")  # read through the tensor

    probe = bt.from_numpy(a, copy=False)
    assert address(probe) == a.ctypes.data
    bt.store_write(probe, 0, 4, np.float32(-7).tobytes())
    assert a[0, 1] == -7  # written through the tensor
    del a
    gc.collect()
    assert contents(probe)[:8] == np.array([42, -7], dtype=np.float32).tobytes()


@pytest.mark.parametrize("copy,remainder,shared", [
    (None, 0, True),
    (False, 0, True),
    (True, 0, False),
    (None, 16, False),
    (True, 16, False),
    (np.False_, 0, True),  # NumPy's bool scalars count as bools
    (np.True_, 0, False),
])
def test_ingest_rule(copy, remainder, shared):
    a = at_remainder([1.5, 2.5, 3.5, 4.5], remainder)
    t = bt.from_numpy(a, copy=copy)
    assert (address(t) == a.ctypes.data) is shared
    assert address(t) % 64 == 0
    a[0] = 9
    assert (contents(t)[:4] == a[:1].tobytes()) is shared
    assert bt.store_marks(t, 0) == (False, shared)


@pytest.mark.parametrize("remainder,alignment", [(16, 16), (4, 4), (32, 32)])
def test_copy_false_refuses_misaligned(remainder, alignment):
    with pytest.raises(tervox.CopyRequiredError) as e:
        tervox.from_numpy(at_remainder([1.0, 2.0], remainder), copy=False)
    assert str(e.value) == MISALIGNED.format(alignment)


def test_empty_array_is_adopted_without_copy():
    a = at_remainder([1.0], 8, dtype=np.float64)[:0]
    assert a.ctypes.data % 64 == 8
    t = bt.from_numpy(a, copy=False)
    assert t.buffer_handles[0].alignment == 1 and t.buffer_handles[0].byte_size == 0
    assert bt.store_marks(t, 0) == (False, True)


@pytest.mark.parametrize("dtype,name", [
    (np.float16, "float16"), (np.float32, "float32"), (np.float64, "float64"), (np.int8, "int8"),
    (np.uint8, "uint8"), (np.int16, "int16"), (np.uint16, "uint16"), (np.int32, "int32"), (np.uint32, "uint32"),
    (np.int64, "int64"), (np.uint64, "uint64"), (np.complex64, "complex64"), (np.complex128, "complex128"),
    (np.intc, "int32"), (np.longlong, "int64"), (np.ulonglong, "uint64"),
])
def test_element_types(dtype, name):
    a = aligned([1, 2, 3], dtype)
    t = tervox.from_numpy(a)
    assert (t.dtype.name, t.buffer_handles[0].byte_size) == (name, a.nbytes)
    assert contents(bt.from_numpy(a)) == a.tobytes()


@pytest.mark.parametrize("make,error,message", [
    (lambda: aligned([[1, 2, 3], [4, 5, 6]]).T, tervox.UnsupportedError, NOT_CONTIGUOUS),
    (lambda: aligned(range(8))[::2], tervox.UnsupportedError, NOT_CONTIGUOUS),
    (lambda: np.array(["abc", "def"]), tervox.UnsupportedError, "NumPy dtype '<U3' has no Tervox equivalent"),
    (lambda: np.zeros(2, dtype="M8[s]"), tervox.UnsupportedError, "NumPy dtype '<M8[s]' has no Tervox equivalent"),
    (lambda: np.zeros(2, dtype=np.longdouble), tervox.UnsupportedError,
     "NumPy dtype '<f16' has no Tervox equivalent"),
    (lambda: at_remainder([1, 2], 8, ">i4"), tervox.CopyRequiredError, BIG_ENDIAN.format(">i4")),
    (lambda: aligned([True, False], bool), tervox.CopyRequiredError, BOOLS),
])
def test_refusals(make, error, message):
    with pytest.raises(error) as e:
        tervox.from_numpy(make(), copy=False)
    assert str(e.value) == message


def test_argument_errors():
    with pytest.raises(AttributeError, match="flags"):
        tervox.from_numpy(5)
    with pytest.raises(TypeError, match="copy"):
        tervox.from_numpy(aligned([1.0]), copy=1)


@pytest.mark.parametrize("dtype", [">i2", ">i4", ">u8", ">f2", ">f4", ">f8", ">c8", ">c16"])
def test_big_endian_is_converted_by_a_copy(dtype):
    values = np.array([1, -2, 3, 300], dtype=dtype.replace(">u", ">i")).astype(dtype)
    a = at_remainder(values, 0, dtype)
    t = bt.from_numpy(a)
    assert contents(t) == a.astype(dtype.replace(">", "<")).tobytes()
    assert bt.store_marks(t, 0) == (False, False)
    assert tervox.from_numpy(a).dtype.name == tervox.from_numpy(a.astype(dtype.replace(">", "<"))).dtype.name


@pytest.mark.parametrize("values,packed", [
    ([True, False, True, True], b"\x0d"),
    ([True] + [False] * 7 + [True], b"\x01\x01"),
    ([], b""),
])
def test_bools_are_packed_least_significant_bit_first(values, packed):
    a = aligned(values, bool)
    t = bt.from_numpy(a)
    assert contents(t) == packed
    assert t.buffer_handles[0].byte_size == len(packed)
    assert str(tervox.from_numpy(a)) == str(a)


@pytest.mark.parametrize("dtype", [bool, ">f4"])
def test_empty_arrays_need_no_conversion(dtype):
    t = bt.from_numpy(np.zeros((0, 3), dtype=dtype), copy=False)
    assert (t.shape, t.buffer_handles[0].byte_size) == ((0, 3), 0)


def test_every_non_zero_byte_of_a_bool_array_is_true():
    raw = aligned([0, 2, 255, 1], np.uint8)
    assert contents(bt.from_numpy(raw.view(bool))) == b"\x0e"


READ_ONLY_SOURCES = {
    "writeable=False": lambda tmp: _frozen(aligned([1, 2, 3, 4])),
    "read-only memmap": lambda tmp: _memmap(tmp),
    "read-only DLPack producer": lambda tmp: np.from_dlpack(_frozen(aligned([1, 2, 3, 4]))),
}


def _frozen(a):
    a.flags.writeable = False
    return a


def _memmap(tmp):
    path = tmp / "m.bin"
    path.write_bytes(np.array([1, 2, 3, 4], dtype=np.float32).tobytes())
    return np.memmap(path, dtype=np.float32, mode="r")


@pytest.mark.parametrize("source", sorted(READ_ONLY_SOURCES))
def test_read_only_sources_are_shared_with_the_read_only_mark(source, tmp_path):
    a = READ_ONLY_SOURCES[source](tmp_path)
    t = bt.from_numpy(a, copy=False)
    assert address(t) == a.ctypes.data
    assert bt.store_marks(t, 0) == (True, True)
    with pytest.raises(ValueError, match="read-only"):
        bt.store_write(t, 0, 0, b"\0")
    assert tervox.from_numpy(a, copy=False).shape == (4,)
    # An explicit copy is the module's own memory, and writable.
    assert bt.store_marks(bt.from_numpy(a, copy=True), 0) == (False, False)


def test_bytes_source_is_read_only():
    source = bytes(range(64)) * 64
    start = -np.frombuffer(source, dtype=np.uint8).ctypes.data % 64
    a = np.frombuffer(source, dtype=np.uint8, offset=start)
    t = bt.from_numpy(a, copy=False)
    assert address(t) == a.ctypes.data
    assert bt.store_marks(t, 0) == (True, True)


class Duck:
    """An object with NumPy's array attributes over another array's memory."""

    def __init__(self, base, nbytes=None, strides=None, shape=None, contiguous=True):
        self.base = base
        self.flags = {"C_CONTIGUOUS": contiguous}
        self.nbytes = base.nbytes if nbytes is None else nbytes
        interface = dict(base.__array_interface__)
        if strides is not None:
            interface["strides"] = strides
        if shape is not None:
            interface["shape"] = shape
        self.__array_interface__ = interface


def test_duck_array_is_shared_and_kept_alive():
    base = aligned([[1, 2], [3, 4]])
    duck = Duck(base)
    t = bt.from_numpy(duck)
    assert (address(t), t.shape) == (base.ctypes.data, (2, 2))
    del duck
    gc.collect()
    base[0, 0] = 8
    assert contents(t)[:4] == np.float32(8).tobytes()


@pytest.mark.parametrize("duck,error,message", [
    (lambda b: Duck(b, nbytes=1 << 20), tervox.BufferError,
     "array reports nbytes 1048576, but its shape [2, 2] of 4-byte items holds 16 bytes"),
    (lambda b: Duck(b, nbytes=8), tervox.BufferError,
     "array reports nbytes 8, but its shape [2, 2] of 4-byte items holds 16 bytes"),
    # negative extents read as 0, as every reading of a shape does
    (lambda b: Duck(b, shape=(2, -1)), tervox.BufferError,
     "array reports nbytes 16, but its shape [2, 0] of 4-byte items holds 0 bytes"),
    (lambda b: Duck(b, strides=(4, 8)), tervox.UnsupportedError, NOT_CONTIGUOUS),
    (lambda b: Duck(b, contiguous=False), tervox.UnsupportedError, NOT_CONTIGUOUS),
    (lambda b: Duck(b, shape=(1,) * 65), tervox.InvalidDescriptorError,
     "invalid shape: rank 65 exceeds the maximum permitted rank of 64"),
])
def test_duck_arrays_are_not_trusted(duck, error, message):
    with pytest.raises(error) as e:
        tervox.from_numpy(duck(aligned([[1, 2], [3, 4]])))
    assert str(e.value) == message


class Interface:
    """Any object with an array interface dictionary of its own making."""

    def __init__(self, data, shape=(2,), typestr="<f4", nbytes=8, **extra):
        self.flags = {"C_CONTIGUOUS": True}
        self.nbytes = nbytes
        self.__array_interface__ = {"data": data, "shape": shape, "typestr": typestr, "version": 3, **extra}


@pytest.mark.parametrize("shape", [(1,) * 65, range(2**62)], ids=["rank 65", "claims 2**62"])
def test_an_unknown_type_is_refused_before_too_many_dimensions(shape):
    with pytest.raises(tervox.UnsupportedError) as e:
        tervox.from_numpy(Interface((0, False), shape, "<V7", 0))
    assert str(e.value) == "NumPy dtype '<V7' has no Tervox equivalent"


def coo_of(values):
    return tervox.sparse_coo(values, aligned([[0], [1]], np.uint64), [2])


def coo_indices_of(indices):
    return tervox.sparse_coo(aligned([1, 2]), indices, [2, 2])


class Csr:
    format, shape, nnz = "csr", (2, 2), 2

    def __init__(self, data):
        self.data = data
        self.indices = aligned([0, 1], np.uint64)
        self.indptr = aligned([0, 1, 2], np.uint64)


# Every import of an array reads its interface the same way.
IMPORTERS = {
    "from_numpy": (tervox.from_numpy, "array"),
    "sparse_coo values": (coo_of, "values"),
    "sparse_coo indices": (coo_indices_of, "indices"),
    "from_scipy": (lambda a: tervox.from_scipy(Csr(a)), "matrix.data"),
}


def interface_for(what, data, rows=2):
    """An interface of `rows` elements as the importer's argument `what` needs them."""
    if what == "indices":
        return Interface(data, (rows, 2), "<u8", 16 * rows)
    return Interface(data, (rows,), "<f4", 4 * rows)


@pytest.mark.parametrize("importer,what", IMPORTERS.values(), ids=IMPORTERS.keys())
def test_a_null_data_address_with_bytes_is_refused(importer, what):
    # It was adopted: garbage values, and a copy read address 0.
    with pytest.raises(tervox.BufferError) as e:
        importer(interface_for(what, (0, False)))
    assert str(e.value) == f"{what} gives a null data address for {32 if what == 'indices' else 8} bytes"


def test_a_null_data_address_without_bytes_is_an_empty_array():
    for copy in (None, True, False):
        assert tervox.from_numpy(Interface((0, False), (0,), "<f4", 0), copy=copy).shape == (0,)


@pytest.mark.parametrize("importer,what", IMPORTERS.values(), ids=IMPORTERS.keys())
@pytest.mark.parametrize("data", [("5", False), (5.0, False), (b"\x05" * 8,)], ids=["str", "float", "1-tuple"])
def test_a_data_address_that_is_not_an_integer_is_refused(importer, what, data):
    with pytest.raises(tervox.BufferError) as e:
        importer(interface_for(what, data))
    assert str(e.value).startswith("__array_interface__ data ")


def test_a_buffer_object_as_data_is_read_through_the_buffer_protocol():
    # Its first byte was taken as an address (SIGSEGV copying from 0x5).
    source = b"\x05" + bytes(7)
    t = tervox.from_numpy(Interface(source))
    assert np.asarray(t).tobytes() == source
    with pytest.raises(tervox.BufferError) as e:
        tervox.from_numpy(Interface(b"\x05" * 4))
    assert str(e.value) == "__array_interface__ data is a buffer of 4 bytes, too short for 8 bytes from offset 0"
    # Shared where aligned, from the interface's offset, kept valid by the buffer's own export,
    # and read-only when the buffer is.
    base = aligned(np.arange(128), np.uint8)
    duck = Interface(base, shape=(4,), typestr="|u1", nbytes=4, offset=64)
    t = tervox.from_numpy(duck, copy=False)
    del duck, base
    gc.collect()
    assert np.asarray(t).tolist() == [64, 65, 66, 67]
    assert np.asarray(t).flags.writeable
    ro = aligned(np.arange(8), np.uint8)
    ro.flags.writeable = False
    assert not np.asarray(tervox.from_numpy(Interface(ro, (8,), "|u1", 8), copy=False)).flags.writeable


def test_data_crafted_against_the_importer_never_crashes():
    script = (
        "import tervox\n"
        "class Duck:\n"
        "    flags = {'C_CONTIGUOUS': True}; nbytes = 8\n"
        "    __array_interface__ = {'data': b'\\x05' + bytes(7), 'shape': (2,), 'typestr': '<f4', 'version': 3}\n"
        "for copy in (None, True):\n"
        "    tervox.from_numpy(Duck(), copy=copy)\n"
        "class Null(Duck):\n"
        "    __array_interface__ = {'data': (0, False), 'shape': (2,), 'typestr': '<f4', 'version': 3}\n"
        "for copy in (None, True, False):\n"
        "    try:\n"
        "        tervox.from_numpy(Null(), copy=copy)\n"
        "    except tervox.BufferError:\n"
        "        pass\n"
        "print('ok')\n"
    )
    import subprocess
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout.strip()) == (0, "ok"), run.stderr[-2000:]


@pytest.mark.parametrize("importer,what", IMPORTERS.values(), ids=IMPORTERS.keys())
def test_negative_extents_read_as_zero_in_every_check(importer, what):
    duck = interface_for(what, (aligned([0]).ctypes.data, False))
    duck.__array_interface__["shape"] = (-1, 2) if what == "indices" else (-1,)
    duck.nbytes = 0
    if what == "array":
        assert importer(duck).shape == (0,)
    else:
        # Read as an empty array, which then disagrees with the other components.
        with pytest.raises(tervox.InvalidDescriptorError) as e:
            importer(duck)
        assert "18446744073709551615" not in str(e.value)


def test_duck_strides_of_extent_one_and_empty_arrays_are_contiguous():
    base = aligned([[1, 2, 3, 4]])
    assert tervox.from_numpy(Duck(base, strides=(999, 4))).shape == (1, 4)
    empty = aligned(np.zeros((0, 3)))
    assert tervox.from_numpy(Duck(empty, strides=(4, 100))).shape == (0, 3)


def test_from_dlpack_ignores_device():
    a = aligned([1, 2, 3])
    t = bt.from_dlpack(a, device="anything", copy=False)
    assert address(t) == a.ctypes.data
    assert tervox.from_dlpack(a, device="anything").shape == (3,)


def test_from_dlpack_of_a_read_only_producer_is_marked():
    a = _frozen(aligned([1, 2, 3]))
    t = bt.from_dlpack(a, copy=False)
    assert address(t) == a.ctypes.data
    assert bt.store_marks(t, 0) == (True, True)


def test_from_dlpack_without_dlpack_is_numpys_error():
    with pytest.raises((AttributeError, TypeError)):
        tervox.from_dlpack(object())


class TestAsarray:
    def test_values(self):
        t = tervox.asarray([1.0, 2.0, 3.0])
        assert (t.dtype, t.shape) == (tervox.float64, (3,))
        assert tervox.asarray([1, 2], dtype=tervox.float32).dtype == tervox.float32
        scalar = tervox.asarray(3)
        assert (scalar.dtype, scalar.shape) == (tervox.int64, ())
        assert str(tervox.asarray([True, False, True], dtype=tervox.bool)) == "[ True False  True]"

    @pytest.mark.parametrize("dtype,error,message", [
        (tervox.bfloat16, tervox.UnsupportedError,
         "asarray does not support bfloat16: NumPy has no native bfloat16 dtype. Use tervox.from_numpy on a "
         "pre-converted array, or tervox.from_torch."),
        ("float32", tervox.InvalidDescriptorError, "dtype must be a tervox.Dtype, got str"),
        (tervox.dtype.int4, tervox.UnsupportedError,
         "dtype 'int4' is a Tier 2 type and is not supported by tensor constructors"),
    ])
    def test_dtype_refusals(self, dtype, error, message):
        with pytest.raises(error) as e:
            tervox.asarray([1], dtype=dtype)
        assert str(e.value) == message

    @pytest.mark.parametrize("copy,shared", [(None, True), (False, True), (True, False)])
    def test_copy_true_always_copies(self, copy, shared):
        a = aligned([1, 2, 3])
        t = bt.asarray(a, copy=copy)
        assert (address(t) == a.ctypes.data) is shared

    def test_device_is_not_read(self):
        assert tervox.asarray([1], device="anything").shape == (1,)


@pytest.mark.skipif(not hasattr(tervox.Tensor, "__dlpack__"), reason="needs the tensor's DLPack export")
class TestAsarrayOfTensors:
    def test_shares_the_tensors_memory(self):
        a = aligned([1, 2, 3, 4])
        t = tervox.from_numpy(a, copy=False)
        again = tervox.asarray(t)
        assert again is not t
        a[0] = 5
        assert str(again).startswith("[5.")

    def test_copy_true_and_another_dtype_give_new_memory(self):
        a = aligned([1, 2, 3, 4])
        t = tervox.from_numpy(a, copy=False)
        copied = tervox.asarray(t, copy=True)
        converted = tervox.asarray(t, dtype=tervox.float64)
        a[0] = 5
        assert str(copied).startswith("[1.") and converted.dtype == tervox.float64
        assert str(converted).startswith("[1.")

    def test_read_only_tensor_stays_read_only(self):
        t = tervox.from_numpy(_frozen(aligned([1, 2])), copy=False)
        assert not np.from_dlpack(tervox.asarray(t)).flags.writeable

    def test_bool_tensor_meets_the_dlpack_refusal(self):
        with pytest.raises(BufferError):
            tervox.asarray(tervox.from_numpy(aligned([True, False], bool)))


@pytest.mark.skipif(not hasattr(tervox.Tensor, "__array__"), reason="needs the tensor's NumPy export")
class TestThroughExports:
    def test_writes_through_the_tensor_reach_the_array(self):
        a = aligned([1, 2, 3])
        view = np.asarray(tervox.from_numpy(a, copy=False))
        view[0] = 11
        assert a[0] == 11

    @pytest.mark.parametrize("source", sorted(READ_ONLY_SOURCES))
    def test_read_only_sources_export_read_only(self, source, tmp_path):
        t = tervox.from_numpy(READ_ONLY_SOURCES[source](tmp_path), copy=False)
        assert not np.asarray(t).flags.writeable
        assert not np.from_dlpack(t).flags.writeable


def test_numpy_is_not_imported_for_a_duck_array(tmp_path):
    import subprocess

    code = (
        "import sys, tervox\n"
        "class D:\n"
        "    flags = {'C_CONTIGUOUS': True}\n"
        "    nbytes = 0\n"
        "    __array_interface__ = {'typestr': '<f4', 'shape': (0,), 'data': (0, False)}\n"
        "t = tervox.from_numpy(D())\n"
        "assert t.shape == (0,) and 'numpy' not in sys.modules, sorted(sys.modules)\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)
