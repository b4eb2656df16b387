import importlib.abc
import importlib.util
import struct
import sys

import numpy as np
import pytest

import tervox
from helpers import SYNC_TEXT, aligned, coo, csr, f32, named, over, patched

bt = pytest.importorskip("_tervox_bindtest")

F32 = tervox.float32


def csc():
    # [[5, 0], [7, 0]]: column 0 holds rows 0 and 1
    return tervox.Tensor(struct.pack("2f", 5, 7), F32, [2, 2], layout=tervox.CscLayout(2),
                         aux_buffers=[struct.pack("2Q", 0, 1), struct.pack("3Q", 0, 2, 2)])


# ---- __array__ ------------------------------------------------------------------------------

def test_asarray_shares_the_data_buffer():
    src = bytearray(struct.pack("6f", *range(6)))
    t = over(f32((2, 3)), [src])
    a = np.asarray(t)
    assert (a.shape, a.dtype) == ((2, 3), np.float32)
    assert a.ctypes.data == bt.buffer_address(src)
    a[1, 0] = -1.0  # write through NumPy, read through the tensor's memory
    assert struct.unpack("6f", src)[3] == -1.0
    src[4:8] = struct.pack("f", 8.0)  # and the other way
    assert a[0, 1] == 8.0


@pytest.mark.parametrize("dtype,copy,shares,result_dtype", [
    (None, None, True, np.float32),
    (None, False, True, np.float32),
    (None, True, False, np.float32),
    (np.float32, False, True, np.float32),
    ("float32", None, True, np.float32),
    (np.float64, None, False, np.float64),
    (np.float64, True, False, np.float64),
])
def test_dtype_and_copy(dtype, copy, shares, result_dtype):
    t = f32((2, 3))
    base = np.from_dlpack(t)
    a = t.__array__(dtype, copy)
    assert a.dtype == result_dtype
    assert np.shares_memory(a, base) == shares
    assert a.tolist() == base.tolist()


def test_cast_refused_under_copy_false():
    with pytest.raises(tervox.CopyRequiredError) as e:
        f32((2, 3)).__array__(dtype=np.float64, copy=False)
    assert str(e.value) == ("copy=False was requested but a dtype cast is required; remove copy=False or pass "
                            "dtype=None to allow the cast")


def test_numpy_protocol_arguments_reach_array():
    t = f32((2, 3))
    assert np.shares_memory(np.asarray(t), np.asarray(t))
    assert not np.shares_memory(np.array(t), np.asarray(t))
    assert np.asarray(t, dtype=np.int32).dtype == np.int32
    with pytest.raises(ValueError):  # NumPy's own refusal of copy=False with a cast
        np.asarray(t, dtype=np.int32, copy=False)


ARRAY_DENSE = ("cannot convert a {} tensor to a NumPy array; it has no dense element buffer \u2014 use .values / "
               ".indices, or .to_scipy() for a sparse matrix")


@pytest.mark.parametrize("make,exc,text", [
    (csr, tervox.UnsupportedError, ARRAY_DENSE.format("csr")),
    (coo, tervox.UnsupportedError, ARRAY_DENSE.format("coo")),
    (lambda: f32((2,), device=tervox.Device("cuda", 0)), tervox.UnsupportedError,
     "__array__ requires a CPU tensor; non-CPU tensors cannot be converted to NumPy without a device\u2192host copy"),
    (lambda: tervox.Tensor(b"\0", tervox.bool, [2]), BufferError,
     "element type 'bool' cannot be represented in DLPack v1.0; use __tervox__ instead"),
    (lambda: tervox.Tensor(b"\0", tervox.dtype.int4, [2]), tervox.UnsupportedError,
     "__array__ is not supported for 'int4'; NumPy has no equivalent dtype"),
    (lambda: tervox.Tensor(b"\0", tervox.dtype.float8_e5m2, [1]), tervox.UnsupportedError,
     "__array__ is not supported for 'float8_e5m2'; NumPy has no equivalent dtype"),
    (lambda: tervox.Tensor(bytes(4), tervox.bfloat16, [2]), tervox.UnsupportedError,
     "__array__ is not supported for 'bfloat16'; NumPy has no equivalent dtype"),
    # The device is looked at before the element type.
    (lambda: tervox.Tensor(b"\0", tervox.bool, [2], tervox.Device("cuda", 0)), tervox.UnsupportedError,
     "__array__ requires a CPU tensor; non-CPU tensors cannot be converted to NumPy without a device\u2192host copy"),
])
def test_array_refusals(make, exc, text):
    t = make()
    with pytest.raises(exc) as e:
        t.__array__()
    assert type(e.value) is exc
    assert str(e.value) == text


DLPACK_SYNC_TEXT = ("buffer {} declares sync_mode '{}'; a consumer must wait on the producer's device event first, "
                    "and this binding cannot")


# Every exporter refuses a buffer that is not producer-synced, before it looks at the layout.
@pytest.mark.parametrize("export,sync,error,text", [
    (lambda d: d.__dlpack__(), {2: 1}, "BufferError", DLPACK_SYNC_TEXT.format(2, "event")),
    (lambda d: d.to_torch(), {2: 1}, "BufferError", DLPACK_SYNC_TEXT.format(2, "event")),
    (lambda d: d.__array__(), {1: 2}, "UnsupportedError", SYNC_TEXT.format("__array__", 1, "consumer_stream")),
    (lambda d: d.to_scipy(), {1: 2}, "UnsupportedError", SYNC_TEXT.format("a component view", 1, "consumer_stream")),
], ids=["__dlpack__", "to_torch", "__array__", "to_scipy"])
def test_exporters_refuse_unsynced_buffers_first(export, sync, error, text):
    t = tervox.Tensor(struct.pack("2f", 5, 7), F32, [2, 2], tervox.Device("cuda", 0), layout=tervox.CsrLayout(2),
                      aux_buffers=[bytes(16), bytes(24)])
    d = bt.tensor_from_descriptor(patched(t, sync=sync), 0)
    with pytest.raises(Exception) as e:
        export(d)
    assert named(e.value, error)  # the built-in BufferError for DLPack, not tervox.BufferError
    assert str(e.value) == text


def test_array_refuses_memory_lent_for_a_device():
    d = over(f32((2,)), [bytearray(8)], host_readable=False)
    with pytest.raises(NotImplementedError) as e:
        np.asarray(d)
    assert named(e.value, "UnsupportedError")
    assert str(e.value) == "__array__ cannot read buffer 0: it is not in host memory (device Cpu, memory class Standard)"


def test_array_of_read_only_memory_is_read_only_but_copies_are_not():
    d = over(f32((2, 3)), [bytearray(24)], host_writable=False)
    assert not np.asarray(d).flags.writeable
    assert np.array(d).flags.writeable
    assert d.__array__(copy=True).flags.writeable
    assert d.__array__(np.float64).flags.writeable


def test_array_honours_the_byte_offset():
    d = over(f32((2, 2)), [bytearray(struct.pack("6f", *range(6)))], byte_offset=8)
    assert np.asarray(d).tolist() == [[2.0, 3.0], [4.0, 5.0]]


def test_array_keeps_the_tensor_alive():
    t = f32((2, 3))
    a = np.asarray(t)
    del t
    assert a.tolist() == [[0, 1, 2], [3, 4, 5]]


# ---- to_scipy -------------------------------------------------------------------------------

def test_to_scipy_csr_shares_values():
    scipy_sparse = pytest.importorskip("scipy.sparse")
    src = [aligned(struct.pack("2f", 5, 7)), aligned(struct.pack("2Q", 0, 1)), aligned(struct.pack("3Q", 0, 1, 2))]
    t = over(csr(), src)
    m = t.to_scipy()
    assert isinstance(m, scipy_sparse.csr_matrix) and m.shape == (2, 2)
    assert m.toarray().tolist() == [[5, 0], [0, 7]]
    assert m.data.tolist() == np.asarray(t.values).tolist()
    m.data[1] = 70.0  # write through SciPy, read through the tensor's memory
    assert struct.unpack("2f", src[0])[1] == 70.0
    src[0][0:4] = struct.pack("f", 50.0)  # and the other way
    assert m.toarray()[0, 0] == 50.0


def test_to_scipy_csc():
    scipy_sparse = pytest.importorskip("scipy.sparse")
    m = csc().to_scipy()
    assert isinstance(m, scipy_sparse.csc_matrix)
    assert m.toarray().tolist() == [[5, 0], [7, 0]]


def test_to_scipy_of_read_only_memory_gives_read_only_arrays():
    pytest.importorskip("scipy.sparse")
    src = [aligned(struct.pack("2f", 5, 7)), aligned(struct.pack("2Q", 0, 1)), aligned(struct.pack("3Q", 0, 1, 2))]
    m = over(csr(), src, host_writable=False).to_scipy()
    assert not m.data.flags.writeable
    with pytest.raises(ValueError):
        m.data[0] = 1.0


SCIPY_LAYOUT = "to_scipy is not supported for a {} tensor; only csr and csc map to scipy.sparse matrix types"


@pytest.mark.parametrize("make,text", [
    (coo, "to_scipy is not supported for COO tensors; access .values and .indices directly and construct "
          "scipy.sparse.coo_matrix manually"),
    (lambda: f32((2, 3)), SCIPY_LAYOUT.format("row_major")),
    (lambda: f32((2, 3), tervox.ColMajorLayout()), SCIPY_LAYOUT.format("col_major")),
    # the element type is looked at first
    (lambda: tervox.Tensor(b"\0", tervox.dtype.int4, [2, 2], layout=tervox.CsrLayout(2),
                           aux_buffers=[bytes(16), bytes(24)]),
     "to_scipy is not supported for 'int4'; SciPy has no equivalent dtype"),
    (lambda: tervox.Tensor(b"\0", tervox.dtype.int4, [2, 2], layout=tervox.CooLayout(2), aux_buffers=[bytes(32)]),
     "to_scipy is not supported for 'int4'; SciPy has no equivalent dtype"),
])
def test_to_scipy_refusals(make, text, monkeypatch):
    monkeypatch.setitem(sys.modules, "scipy", None)  # every refusal comes before the import
    with pytest.raises(tervox.UnsupportedError) as e:
        make().to_scipy()
    assert str(e.value) == text


def test_to_scipy_without_scipy(monkeypatch):
    monkeypatch.setitem(sys.modules, "scipy", None)
    monkeypatch.setitem(sys.modules, "scipy.sparse", None)
    with pytest.raises(ImportError) as e:
        csr().to_scipy()
    assert str(e.value) == "scipy is not installed; install with: pip install scipy"


def test_to_scipy_of_bool_raises_the_array_refusal():
    pytest.importorskip("scipy.sparse")
    t = tervox.Tensor(b"\x03", tervox.bool, [2, 2], layout=tervox.CsrLayout(2), aux_buffers=[bytes(16), bytes(24)])
    with pytest.raises(BufferError) as e:
        t.to_scipy()
    assert str(e.value) == "element type 'bool' cannot be represented in DLPack v1.0; use __tervox__ instead"


@pytest.mark.parametrize("make,patch,text", [
    # a decoded descriptor can carry a rank SciPy matrices do not have
    (csr, dict(shape=[2, 2, 1]), "to_scipy needs a 2-D csr tensor; this one has 3 dimensions"),
    (csc, dict(shape=[2]), "to_scipy needs a 2-D csc tensor; this one has 1 dimension"),
    (csr, dict(shape=[2, 2**64 - 1]), "to_scipy needs every extent; dimension 1 is dynamic"),
])
def test_to_scipy_refuses_shapes_no_matrix_has(make, patch, text):
    d = bt.tensor_from_descriptor(patched(make(), **patch), 0)
    with pytest.raises(ValueError) as e:
        d.to_scipy()
    assert named(e.value, "InvalidDescriptorError")
    assert str(e.value) == text


@pytest.mark.parametrize("col,ptr,text", [
    ((0, 2), (0, 1, 2), "to_scipy: col_indices[1] is 2, outside the 2 columns"),
    ((0, 1), (1, 1, 2), "to_scipy: row_ptr[0] is 1, not 0"),
    ((0, 1), (0, 2, 1), "to_scipy: row_ptr[2] is 1, below the 2 before it"),
    ((0, 1), (0, 1, 1), "to_scipy: row_ptr[2] is 1, but the tensor has nnz 2"),
])
def test_to_scipy_refuses_indices_outside_the_matrix(col, ptr, text):
    # SciPy trusts these when it reads or writes elements; unchecked, toarray() writes out of bounds.
    pytest.importorskip("scipy.sparse")
    with pytest.raises(tervox.InvalidDescriptorError) as e:
        csr(col=col, ptr=ptr).to_scipy()
    assert str(e.value) == text


# ---- to_torch -------------------------------------------------------------------------------

def test_to_torch_shares_memory():
    torch = pytest.importorskip("torch")
    src = bytearray(struct.pack("6f", *range(6)))
    t = over(f32((2, 3), tervox.ColMajorLayout()), [src])
    x = t.to_torch()
    assert isinstance(x, torch.Tensor) and tuple(x.shape) == (2, 3) and x.stride() == (1, 2)
    assert x.data_ptr() == bt.buffer_address(src)
    x[0, 1] = -3.0  # write through PyTorch, read through the tensor's memory
    assert struct.unpack("6f", src)[2] == -3.0
    src[4:8] = struct.pack("f", 6.0)  # and the other way
    assert x[1, 0].item() == 6.0


def test_numpy_asarray_of_bfloat16_is_refused_before_numpy_sees_it():
    t = tervox.Tensor(bytes(4), tervox.bfloat16, [2])
    with pytest.raises(tervox.UnsupportedError, match="NumPy has no equivalent dtype"):
        np.asarray(t)


def test_to_torch_bfloat16():
    torch = pytest.importorskip("torch")
    x = tervox.Tensor(struct.pack("<2H", 0x3F80, 0x4000), tervox.bfloat16, [2]).to_torch()
    assert x.dtype == torch.bfloat16 and x.tolist() == [1.0, 2.0]


def test_to_torch_without_torch(monkeypatch):
    monkeypatch.setitem(sys.modules, "torch", None)
    with pytest.raises(ImportError) as e:
        f32((2,)).to_torch()
    assert str(e.value) == "torch is not installed; install it with: pip install torch"


class FailingPackage(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Finds `names` and fails while running their `__init__`, as a broken install (or a Ctrl-C
    during the import) would."""

    def __init__(self, names, error):
        self.names, self.error = names, error

    def find_spec(self, name, path, target=None):
        return importlib.util.spec_from_loader(name, self) if name in self.names else None

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        raise self.error


OPTIONAL_IMPORTS = {
    "to_torch": (["torch"], lambda: f32((2,)).to_torch(), "torch is not installed; install it with: pip install torch"),
    "from_torch": (["torch"], lambda: tervox.from_torch(np.zeros(2)),
                   "torch is not installed; install it with: pip install torch"),
    "to_scipy": (["scipy", "scipy.sparse"], lambda: csr().to_scipy(),
                 "scipy is not installed; install with: pip install scipy"),
    "from_scipy": (["scipy", "scipy.sparse"], lambda: tervox.from_scipy(None),
                   "scipy is not installed; install with: pip install scipy"),
}


@pytest.mark.parametrize("names,call,text", OPTIONAL_IMPORTS.values(), ids=OPTIONAL_IMPORTS.keys())
@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), OSError("libfoo.so: cannot open"),
                                   ImportError("no module named 'bar'")], ids=repr)
def test_a_failing_optional_import_keeps_its_error(monkeypatch, names, call, text, error):
    """An interrupt or exit request is not a missing package and goes on unchanged; any other
    failure says the package is missing, with the import's own error as the cause."""
    for name in names:
        monkeypatch.delitem(sys.modules, name, raising=False)
    monkeypatch.setattr(sys, "meta_path", [FailingPackage(names, error), *sys.meta_path])
    with pytest.raises(BaseException) as e:  # noqa: B017 - which one is the point
        call()
    if isinstance(error, Exception):
        assert (type(e.value), str(e.value)) == (ImportError, text)
        assert e.value.__cause__ is error and e.value.__cause__.__traceback__ is not None
    else:
        assert e.value is error


def test_to_torch_refuses_negative_strides():
    # PyTorch ends the process when it imports them.
    pytest.importorskip("torch")
    d = over(f32((3,), tervox.StridedLayout([-2])), [bytearray(24)], byte_offset=20)
    with pytest.raises(NotImplementedError) as e:
        d.to_torch()
    assert named(e.value, "UnsupportedError")
    assert str(e.value) == "to_torch cannot share a tensor with negative strides; PyTorch tensors cannot have them"


def test_to_torch_propagates_export_refusals():
    pytest.importorskip("torch")
    with pytest.raises(BufferError):
        coo().to_torch()


def test_export_methods_in_member_order():
    names = [n for n in tervox.Tensor.__dict__ if n in ("__dlpack__", "__dlpack_device__", "to_scipy", "__array__",
                                                       "to_torch")]
    assert names == ["__dlpack__", "__dlpack_device__", "to_scipy", "__array__", "to_torch"]
    assert tervox.Tensor.__array__.__text_signature__ == "($self, dtype=None, copy=None)"
    assert tervox.Tensor.to_scipy.__text_signature__ == "($self)"
    assert tervox.Tensor.to_torch.__text_signature__ == "($self)"
