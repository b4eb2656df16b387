import ctypes
import gc
import sys

import numpy as np
import pytest

import tervox

bt = pytest.importorskip("_tervox_bindtest")
torch = pytest.importorskip("torch")

NOT_CONTIGUOUS = "from_numpy requires a C-contiguous array; call numpy.ascontiguousarray(arr) first"


def address(t):
    return bt.tensor_store(t, 0)[0]


def contents(t):
    return bt.tensor_store(t, 0)[1]


def test_shares_memory_both_ways_and_keeps_the_tensor_alive():
    x = torch.arange(6, dtype=torch.float32).reshape(2, 3)
    assert x.data_ptr() % 64 == 0
    t = tervox.from_torch(x, copy=False)
    assert (t.shape, t.dtype, t.device.kind) == ((2, 3), tervox.float32, "cpu")
    x[0, 0] = 42
    assert str(t).startswith("[[42.")

    probe = bt.from_torch(x, copy=False)
    assert address(probe) == x.data_ptr()
    bt.store_write(probe, 0, 4, np.float32(-7).tobytes())
    assert x[0, 1].item() == -7
    del x
    gc.collect()
    assert contents(probe)[:8] == np.array([42, -7], dtype=np.float32).tobytes()


@pytest.mark.parametrize("dtype,name", [
    (torch.float16, "float16"), (torch.float32, "float32"), (torch.float64, "float64"), (torch.int8, "int8"),
    (torch.uint8, "uint8"), (torch.int16, "int16"), (torch.int32, "int32"), (torch.int64, "int64"),
    (torch.uint16, "uint16"), (torch.uint32, "uint32"), (torch.uint64, "uint64"),
    (torch.complex64, "complex64"), (torch.complex128, "complex128"),
])
def test_element_types(dtype, name):
    x = torch.ones(5, dtype=dtype)
    t = bt.from_torch(x)
    assert t.dtype.name == name
    assert address(t) == x.data_ptr()


# Types NumPy's DLPack import lacks come in over the same memory with their own element type.
@pytest.mark.parametrize("importer", [bt.from_torch, bt.from_dlpack])
@pytest.mark.parametrize("dtype,name", [
    (torch.bfloat16, "bfloat16"), (torch.float8_e4m3fn, "float8_e4m3"), (torch.float8_e5m2, "float8_e5m2"),
    (torch.float8_e8m0fnu, "float8_e8m0"),
])
def test_types_numpy_lacks_share_memory_and_keep_their_type(importer, dtype, name):
    x = torch.linspace(1, 2, 64).to(dtype).reshape(4, 16)
    assert x.data_ptr() % 64 == 0
    t = importer(x, copy=False)
    assert (t.dtype.name, t.shape) == (name, (4, 16))
    assert t.buffer_handles[0].byte_size == x.numel() * x.element_size()
    assert address(t) == x.data_ptr()
    x.view(torch.uint8)[0] = 0x7A
    assert contents(t)[0] == 0x7A
    assert contents(t) == x.view(torch.uint8).numpy().tobytes()


def test_bfloat16_round_trip_and_copies():
    x = torch.tensor([1.0, -2.5, 3.0], dtype=torch.bfloat16)
    t = tervox.from_torch(x)
    assert torch.equal(t.to_torch(), x)
    assert tervox.from_dlpack(x).dtype == tervox.bfloat16
    misaligned = torch.zeros(33, dtype=torch.bfloat16)[1:]
    with pytest.raises(tervox.CopyRequiredError):
        tervox.from_torch(misaligned, copy=False)
    copied = bt.from_torch(misaligned, copy=None)
    assert address(copied) % 64 == 0 and copied.dtype.name == "bfloat16"
    with pytest.raises(tervox.UnsupportedError) as e:
        tervox.from_torch(torch.zeros(3, 2, dtype=torch.bfloat16).t())
    assert str(e.value) == NOT_CONTIGUOUS


def test_a_subclass_viewing_itself_otherwise_is_refused():
    class Odd(torch.Tensor):
        def view(self, *args):
            return torch.zeros(4)

    x = torch.zeros(4, dtype=torch.bfloat16).as_subclass(Odd)
    with pytest.raises(tervox.UnsupportedError) as e:
        tervox.from_dlpack(x)
    assert str(e.value) == "a bfloat16 tensor viewed as int16 came as a NumPy float32 array"


def test_bool_tensor_is_packed_into_bits():
    x = torch.tensor([True, False, True, True, False, False, False, False, True])
    t = bt.from_torch(x)
    assert contents(t) == b"\x0d\x01"
    with pytest.raises(tervox.CopyRequiredError, match="holds NumPy bools"):
        tervox.from_torch(x, copy=False)


@pytest.mark.parametrize("copy,shared", [(None, False), (True, False)])
def test_misaligned_tensor_is_copied(copy, shared):
    x = torch.arange(17, dtype=torch.float32)[1:]
    assert x.data_ptr() % 64 == 4
    t = bt.from_torch(x, copy=copy)
    assert address(t) % 64 == 0 and contents(t) == x.numpy().tobytes()


def test_refusals():
    with pytest.raises(tervox.CopyRequiredError) as e:
        tervox.from_torch(torch.arange(17, dtype=torch.float32)[1:], copy=False)
    assert str(e.value).startswith("array is 4-byte aligned, below the 64-byte minimum")
    with pytest.raises(tervox.UnsupportedError) as e:
        tervox.from_torch(torch.zeros(2, 3).t())
    assert str(e.value) == NOT_CONTIGUOUS
    with pytest.raises(TypeError, match="copy"):
        tervox.from_torch(torch.zeros(2), copy="yes")


@pytest.mark.parametrize("make", [
    lambda: torch.zeros(2, requires_grad=True),
    lambda: torch.zeros(2, dtype=torch.bfloat16, requires_grad=True),
    lambda: torch.zeros(2, dtype=torch.float8_e4m3fnuz),
    lambda: torch.zeros(2, dtype=torch.float8_e5m2fnuz),
])
def test_what_dlpack_refuses_is_raised_unchanged(make):
    x = make()
    with pytest.raises(Exception) as expected:
        np.from_dlpack(x)
    with pytest.raises(type(expected.value)) as got:
        tervox.from_torch(x)
    assert str(got.value) == str(expected.value)


def test_copy_true_gives_new_memory():
    x = torch.arange(16, dtype=torch.float32)
    t = bt.from_torch(x, copy=True)
    assert address(t) != x.data_ptr()
    x[0] = 5
    assert contents(t)[:4] == np.float32(0).tobytes()


def test_subclass_and_other_producers_go_through_dlpack():
    p = torch.nn.Parameter(torch.arange(16, dtype=torch.float32), requires_grad=False)
    assert address(bt.from_torch(p)) == p.data_ptr()
    a = np.arange(3.0)
    assert tervox.from_torch(a).shape == (3,)


def test_without_torch(monkeypatch):
    monkeypatch.setitem(sys.modules, "torch", None)
    with pytest.raises(ImportError) as e:
        tervox.from_torch(np.zeros(2))
    assert str(e.value) == "torch is not installed; install it with: pip install torch"


@pytest.mark.skipif(not hasattr(tervox.Tensor, "to_torch"), reason="needs the tensor's PyTorch export")
def test_writes_through_the_exported_tensor_reach_the_source():
    x = torch.arange(4, dtype=torch.float32)
    y = tervox.from_torch(x, copy=False).to_torch()
    y[0] = 5
    assert x[0].item() == 5


# Negative and conjugate bits: the memory holds other values than the tensor shows, and DLPack
# carries neither bit (PyTorch exports a negative view's memory as it is).
UNRESOLVED = {
    "negative (conj().imag)": (lambda: torch.tensor([1 + 2j]).conj().imag, [-2.0], "negative", "resolve_neg"),
    "negative view": (lambda: torch._neg_view(torch.tensor([1.0, 2.0])), [-1.0, -2.0], "negative", "resolve_neg"),
    "conjugate": (lambda: torch.tensor([1 + 2j, 3 - 4j]).conj(), [1 - 2j, 3 + 4j], "conjugate", "resolve_conj"),
}


@pytest.mark.parametrize("importer", [tervox.from_torch, tervox.from_dlpack], ids=["from_torch", "from_dlpack"])
@pytest.mark.parametrize("make,values,bit,resolve", UNRESOLVED.values(), ids=UNRESOLVED.keys())
def test_negative_and_conjugate_bits_are_resolved_by_a_copy(importer, make, values, bit, resolve):
    x = make()
    for copy in (None, True):
        assert np.asarray(importer(x, copy=copy)).tolist() == values
    with pytest.raises(tervox.CopyRequiredError) as e:
        importer(x, copy=False)
    assert str(e.value) == (f"the torch.Tensor has its {bit} bit set, so its memory holds other values than it shows; "
                            f"call {resolve}() first, or pass copy=None (the default) to resolve it into a new "
                            "allocation")
    assert np.asarray(importer(x.resolve_neg().resolve_conj(), copy=None)).tolist() == values


_deleters = []  # keeps the callbacks alive


class CallbackProducer:
    """A DLPack producer whose deleter is a Python callback."""

    def __init__(self, array):
        self.array = array

    def __dlpack_device__(self):
        return self.array.__dlpack_device__()

    def __dlpack__(self, **kw):
        capsule = self.array.__dlpack__(**kw)
        name = _capsule_name(capsule)
        managed = _capsule_pointer(capsule, name)
        slot = ctypes.c_void_p.from_address(managed + (16 if b"versioned" in ctypes.string_at(name) else 56))
        original = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(slot.value)

        @ctypes.CFUNCTYPE(None, ctypes.c_void_p)
        def deleter(pointer):
            sum(range(10))  # Python code, run while the import's refusal is being raised
            original(pointer)

        _deleters.append(deleter)
        slot.value = ctypes.cast(deleter, ctypes.c_void_p).value
        return capsule


_capsule_name = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object)(("PyCapsule_GetName", ctypes.pythonapi))
_capsule_pointer = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.c_void_p)(
    ("PyCapsule_GetPointer", ctypes.pythonapi))


def test_a_refusal_survives_a_release_that_runs_python_code():
    # The release used to clear the pending refusal: the caller got tervox's internal fault.
    transposed = np.arange(6, dtype=np.float32).reshape(2, 3).T
    for _ in range(3):
        with pytest.raises(tervox.UnsupportedError) as e:
            tervox.from_dlpack(CallbackProducer(transposed))
        assert str(e.value) == "from_numpy requires a C-contiguous array; call numpy.ascontiguousarray(arr) first"
    assert np.asarray(tervox.from_dlpack(CallbackProducer(np.arange(4.0)))).tolist() == [0, 1, 2, 3]
