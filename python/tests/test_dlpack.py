import ctypes
import os
import struct
import subprocess
import sys

import numpy as np
import pytest

import tervox
from helpers import aligned, csr, f32, named, over, patched

torch = pytest.importorskip("torch")
bt = pytest.importorskip("_tervox_bindtest")

F32 = tervox.float32


# The DLPack 1.0 records as a consumer reads them, to look inside a capsule.
class DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class DLTensor(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("device", DLDevice), ("ndim", ctypes.c_int32), ("dtype", DLDataType),
                ("shape", ctypes.POINTER(ctypes.c_int64)), ("strides", ctypes.POINTER(ctypes.c_int64)),
                ("byte_offset", ctypes.c_uint64)]


class DLManaged(ctypes.Structure):
    _fields_ = [("major", ctypes.c_uint32), ("minor", ctypes.c_uint32), ("manager_ctx", ctypes.c_void_p),
                ("deleter", ctypes.c_void_p), ("flags", ctypes.c_uint64), ("dl_tensor", DLTensor)]


READ_ONLY, IS_COPIED = 1, 2

_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def record(capsule):
    """(version, flags, data, device, ndim, dtype, shape, strides, byte_offset) of an unconsumed capsule."""
    m = DLManaged.from_address(_get_pointer(capsule, b"dltensor_versioned"))
    t = m.dl_tensor
    shape = tuple(t.shape[i] for i in range(t.ndim))
    strides = tuple(t.strides[i] for i in range(t.ndim)) if t.strides else None
    return dict(version=(m.major, m.minor), flags=m.flags, data=t.data or 0,
                device=(t.device.device_type, t.device.device_id), ndim=t.ndim,
                dtype=(t.dtype.code, t.dtype.bits, t.dtype.lanes), shape=shape, strides=strides,
                byte_offset=t.byte_offset)


def data_address(t):
    return bt.tensor_store(t, 0)[0]


def test_row_major_record():
    t = bt.tensor_from_descriptor(f32((2, 3)).descriptor.encode(), 0)
    r = record(t.__dlpack__())
    assert r == dict(version=(1, 0), flags=0, data=data_address(t), device=(1, 0), ndim=2, dtype=(2, 32, 1),
                     shape=(2, 3), strides=None, byte_offset=0)


@pytest.mark.parametrize("shape,layout,strides", [
    ((2, 3), tervox.ColMajorLayout(), (1, 2)),
    ((2, 3), tervox.StridedLayout([1, 2]), (1, 2)),
    ((2, 3), tervox.StridedLayout([3, 1]), (3, 1)),
    ((), tervox.ColMajorLayout(), None),  # a column-major scalar has no strides either
])
def test_strides_by_layout(shape, layout, strides):
    assert record(f32(shape, layout).__dlpack__())["strides"] == strides


@pytest.mark.parametrize("dtype,code,bits", [
    (tervox.float16, 2, 16), (tervox.bfloat16, 4, 16), (tervox.float32, 2, 32), (tervox.float64, 2, 64),
    (tervox.int8, 0, 8), (tervox.int16, 0, 16), (tervox.int32, 0, 32), (tervox.int64, 0, 64),
    (tervox.uint8, 1, 8), (tervox.uint16, 1, 16), (tervox.uint32, 1, 32), (tervox.uint64, 1, 64),
    (tervox.dtype.complex64, 5, 64), (tervox.dtype.complex128, 5, 128),
])
def test_element_types(dtype, code, bits):
    t = tervox.Tensor(bytes(bits // 8 * 2), dtype, [2])
    assert record(t.__dlpack__())["dtype"] == (code, bits, 1)


@pytest.mark.parametrize("kind,memory,expected", [
    ("cpu", "standard", 1), ("cpu", "peer", 1), ("cuda", "standard", 2), ("cuda", "host_pinned", 3),
    ("cuda", "unified", 13), ("rocm", "standard", 10), ("rocm", "host_pinned", 11), ("metal", "peer", 8),
    ("vulkan", "unified", 7), ("vulkan", 0xF1, 7), ("webgpu", "standard", 15), ("hexagon", "standard", 16),
    ("level_zero", "unified", 14), ("opencl", "peer", 4),
])
def test_device_table(kind, memory, expected):
    t = f32((2,), device=tervox.Device(kind, 1, memory))
    assert t.__dlpack_device__() == (expected, 1)
    assert record(t.__dlpack__())["device"] == (expected, 1)


NO_EQUIVALENT = " memory has no DLPack equivalent; use __tervox__ instead"


@pytest.mark.parametrize("kind,memory,text", [
    ("cuda", "peer", "CUDA PEER/Private" + NO_EQUIVALENT),
    ("cuda", 0xF1, "CUDA PEER/Private" + NO_EQUIVALENT),
    ("rocm", "unified", "ROCm UNIFIED/PEER/Private" + NO_EQUIVALENT),
    ("rocm", "peer", "ROCm UNIFIED/PEER/Private" + NO_EQUIVALENT),
    ("vulkan", "peer", "Vulkan PEER" + NO_EQUIVALENT),
    ("level_zero", "peer", "Level Zero PEER" + NO_EQUIVALENT),
    (0xF3, "standard", "private device tags have no DLPack mapping; use __tervox__ instead"),
])
def test_device_refusals(kind, memory, text):
    # bool is refused too, but the device is looked at first.
    t = tervox.Tensor(b"\0", tervox.bool, [2], tervox.Device(kind, 0, memory))
    for call in (t.__dlpack_device__, t.__dlpack__):
        with pytest.raises(tervox.UnsupportedError) as e:
            call()
        assert str(e.value) == text


BOOL_TEXT = ("element type '{}' cannot be represented in DLPack v1.0; bool is 1-bit packed in Tervox but 1-byte in "
             "DLPack \u2014 use __tervox__ instead")
LAYOUT_TEXT = ("cannot export a {} tensor via DLPack; it has no single dense buffer \u2014 use __tervox__, or export "
               "the component views individually")
STRIDES_TEXT = "tensor layout cannot be expressed as DLPack strides (e.g. tiled, Morton); use __tervox__ instead"


@pytest.mark.parametrize("make,exc,text", [
    (lambda: tervox.Tensor(b"\0", tervox.bool, [2]), BufferError, BOOL_TEXT.format("bool")),
    (lambda: tervox.Tensor(b"\0", tervox.dtype.int4, [2]), BufferError, BOOL_TEXT.format("int4")),
    (lambda: tervox.Tensor(b"\0", tervox.dtype.float8_e4m3, [1]), BufferError, BOOL_TEXT.format("float8_e4m3")),
    (lambda: tervox.Tensor(b"\0", tervox.Dtype.from_tag(0xF2), [1], extension_type=tervox.ExtensionType(8)),
     BufferError, BOOL_TEXT.format("extension")),
    (csr, BufferError, LAYOUT_TEXT.format("csr")),
    (lambda: tervox.Tensor(struct.pack("2f", 5, 7), F32, [2, 2], layout=tervox.CooLayout(2),
                           aux_buffers=[bytes(32)]), BufferError, LAYOUT_TEXT.format("coo")),
    (lambda: f32((4, 4), tervox.TiledLayout([2, 2])), tervox.UnsupportedError, STRIDES_TEXT),
    (lambda: f32((4, 4), tervox.MortonLayout([2, 2])), tervox.UnsupportedError, STRIDES_TEXT),
    (lambda: f32((4, 4), tervox.HilbertLayout(2, 2)), tervox.UnsupportedError, STRIDES_TEXT),
    # The element type is looked at before the strides.
    (lambda: tervox.Tensor(bytes(2), tervox.bool, [4, 4], layout=tervox.TiledLayout([2, 2])), BufferError,
     BOOL_TEXT.format("bool")),
])
def test_refusals(make, exc, text):
    t = make()
    with pytest.raises(exc) as e:
        t.__dlpack__()
    assert type(e.value) is exc  # the built-in BufferError, not tervox.BufferError
    assert str(e.value) == text


def test_arguments_are_keyword_only():
    t = f32((2,))
    assert tervox.Tensor.__dlpack__.__text_signature__ == (
        "($self, *, stream=None, max_version=None, dl_device=None, copy=None)")
    with pytest.raises(TypeError):
        t.__dlpack__(None)
    # Whatever the consumer says of streams and versions, a 1.0 capsule comes back.
    assert record(t.__dlpack__(stream=7, max_version=(9, 9)))["version"] == (1, 0)


def test_capsule_keeps_the_tensor_alive_until_dropped():
    t = f32((2, 3))
    before = sys.getrefcount(t)
    capsule = t.__dlpack__()
    assert sys.getrefcount(t) == before + 1
    del capsule
    assert sys.getrefcount(t) == before


def released_soon(t, count):
    count += 1  # this function's own reference
    for _ in range(1000):  # a release deferred to the next pending call
        if sys.getrefcount(t) == count:
            return True
    return False


def test_consumer_releases_the_tensor_when_done():
    t = f32((2, 3))
    before = sys.getrefcount(t)
    a = np.from_dlpack(t)
    assert sys.getrefcount(t) == before + 1
    del a  # NumPy calls the deleter holding the interpreter lock: released at once
    assert sys.getrefcount(t) == before
    x = torch.from_dlpack(t)
    assert sys.getrefcount(t) == before + 1
    del x  # PyTorch frees its storage without the lock
    assert released_soon(t, before)


_set_name = ctypes.pythonapi.PyCapsule_SetName
_set_name.argtypes = [ctypes.py_object, ctypes.c_char_p]


def test_deleter_without_the_lock_takes_it_to_release():
    t = f32((2, 3))
    before = sys.getrefcount(t)
    capsule = t.__dlpack__()
    managed = _get_pointer(capsule, b"dltensor_versioned")
    _set_name(capsule, b"used_dltensor_versioned")  # taken, as a consumer does
    del capsule
    assert sys.getrefcount(t) == before + 1
    deleter = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(DLManaged.from_address(managed).deleter)
    deleter(managed)  # a foreign call: ctypes releases the interpreter lock around it
    assert sys.getrefcount(t) == before


@pytest.mark.parametrize("consume,write", [
    (np.from_dlpack, lambda a: a.__setitem__((1, 2), -5.0)),
    (torch.from_dlpack, lambda a: a.__setitem__((1, 2), -5.0)),
], ids=["numpy", "torch"])
def test_memory_is_shared_both_ways(consume, write):
    src = bytearray(struct.pack("6f", *range(6)))
    t = over(f32((2, 3)), [src])
    a = consume(t)
    write(a)  # through the consumer, seen in the tensor's memory
    assert struct.unpack("6f", src)[5] == -5.0
    assert np.from_dlpack(t)[1, 2] == -5.0
    src[0:4] = struct.pack("f", 9.0)  # through the tensor's memory, seen by the consumer
    assert float(a[0, 0]) == 9.0


def test_owned_tensor_shares_with_every_consumer():
    t = f32((2, 3))
    np.from_dlpack(t)[0, 1] = 11.0
    assert torch.from_dlpack(t)[0, 1].item() == 11.0
    assert np.from_dlpack(t).ctypes.data == record(t.__dlpack__())["data"]


# ---- Sound behaviour beyond the bare record -------------------------------------------------

REACH = "cannot export through DLPack: "


@pytest.mark.parametrize("patch,layout,text", [
    # a decoded tensor whose buffer is shorter than its shape needs
    (dict(sizes={0: 20}), None, "the elements reach byte 24, but buffer 0 holds 20 bytes"),
    (dict(byte_offset=8), None, "the elements reach byte 32, but buffer 0 holds 24 bytes"),
    (dict(), tervox.StridedLayout([4, 1]), "the elements reach byte 28, but buffer 0 holds 24 bytes"),
    (dict(), tervox.StridedLayout([-3, 1]), "the elements reach 12 bytes before the start of buffer 0"),
    (dict(shape=[2**64 - 1, 3]), None, "dimension 0 is dynamic"),
    (dict(shape=[2, 2**63]), None, "dimension 1 has 9223372036854775808 elements, above 2^63 - 1"),
    (dict(shape=[2**62, 4]), None, "the elements reach beyond 2^64 bytes"),
    (dict(shape=[2**64 - 1, 3]), tervox.ColMajorLayout(), "dimension 0 is dynamic"),
])
def test_bytes_reached_must_lie_inside_the_buffer(patch, layout, text):
    t = f32((2, 3), layout)
    d = bt.tensor_from_descriptor(patched(t, **patch), 0)
    for call in (d.__dlpack__, lambda: np.asarray(d), d.to_torch):
        with pytest.raises(ValueError) as e:
            call()
        assert named(e.value, "BufferError")
        assert str(e.value) == REACH + text


@pytest.mark.parametrize("shape,strides,item,offset,length,expected", [
    ([2, 3], None, 4, 0, 24, (0, 24)),
    ([2, 3], [1, 2], 4, 0, 24, (0, 24)),
    ([3], [-2], 4, 16, 24, (0, 20)),
    ([0, 2**62], None, 8, 100, 0, (100, 100)),  # nothing reached
    ([], None, 8, 8, 16, (8, 16)),
    ([2], [2**62], 4, 0, 2**64 - 1, "stride 0 is 4611686018427387904 elements of 4 bytes, more bytes than a signed "
                                    "64-bit stride holds"),
    # named even where an extent of 1 never takes the step (the elements reach 12 bytes)
    ([1, 3], [2**62, 1], 4, 0, 64, "stride 0 is 4611686018427387904 elements of 4 bytes, more bytes than a signed "
                                   "64-bit stride holds"),
    ([1, 3], [2**61 - 1, 1], 4, 0, 64, (0, 12)),
    ([2], [2**59], 8, 0, 2**64 - 1, (0, 2**62 + 8)),
    ([2], [-(2**63)], 1, 0, 2**64 - 1, "the elements reach 9223372036854775808 bytes before the start of buffer 0"),
    ([1], None, 8, 2**64 - 4, 2**64 - 1, "the elements reach beyond 2^64 bytes"),
    ([2, 2], [1], 4, 0, 64, "there are 1 strides for 2 dimensions"),
])
def test_byte_reach(shape, strides, item, offset, length, expected):
    assert bt.byte_reach(shape, strides, item, offset, length) == expected


def test_byte_offset_is_honoured():
    src = bytearray(struct.pack("6f", *range(6)))
    d = over(f32((2,)), [src], byte_offset=8)
    assert np.from_dlpack(d).tolist() == [2.0, 3.0]
    assert torch.from_dlpack(d).tolist() == [2.0, 3.0]
    r = record(d.__dlpack__())
    assert r["data"] + r["byte_offset"] == bt.buffer_address(src) + 8


def test_negative_strides_read_backwards_from_the_offset():
    src = bytearray(struct.pack("6f", *range(6)))
    d = over(f32((3,), tervox.StridedLayout([-2])), [src], byte_offset=20)
    assert np.from_dlpack(d).tolist() == [5.0, 3.0, 1.0]


def test_copy_true_hands_out_an_owned_copy():
    src = bytearray(struct.pack("6f", *range(6)))
    t = over(f32((2, 3), tervox.ColMajorLayout()), [src])
    before = sys.getrefcount(t)
    capsule = t.__dlpack__(copy=True)
    r = record(capsule)
    assert r["flags"] == IS_COPIED and r["strides"] == (1, 2)
    assert r["data"] != bt.buffer_address(src)
    assert sys.getrefcount(t) == before  # the copy does not hold the tensor
    a = np.from_dlpack(t, copy=True)
    a[0, 0] = 99.0
    assert np.from_dlpack(t)[0, 0] == 0.0
    assert a.tolist() == [[99.0, 2.0, 4.0], [1.0, 3.0, 5.0]]
    assert record(t.__dlpack__(copy=False))["flags"] == 0


def test_copy_true_of_an_offset_view_copies_what_it_reaches():
    src = bytearray(struct.pack("6f", *range(6)))
    d = over(f32((3,), tervox.StridedLayout([-2])), [src], host_writable=False, byte_offset=20)
    r = record(d.__dlpack__(copy=True))
    assert r["flags"] == IS_COPIED and r["byte_offset"] == 0
    assert np.from_dlpack(d, copy=True).tolist() == [5.0, 3.0, 1.0]


def test_copy_true_refuses_device_memory():
    t = f32((2,), device=tervox.Device("cuda", 0))
    with pytest.raises(BufferError) as e:
        t.__dlpack__(copy=True)
    assert str(e.value) == "copy=True needs a CPU tensor; this export does not copy device memory"


def test_dl_device_must_be_the_tensors_own():
    t = f32((2,), device=tervox.Device("cuda", 1))
    assert record(t.__dlpack__(dl_device=(2, 1)))["device"] == (2, 1)
    for other in [(1, 0), (2, 0)]:
        with pytest.raises(BufferError) as e:
            t.__dlpack__(dl_device=other)
        assert str(e.value) == (f"dl_device {other} is not this tensor's device (2, 1); the export cannot move it "
                                "to another device")
    with pytest.raises(TypeError):
        t.__dlpack__(dl_device=(2,))
    assert np.from_dlpack(f32((2,)), device="cpu").tolist() == [0.0, 1.0]


def test_any_cpu_device_number_is_host_memory():
    t = f32((2,), device=tervox.Device("cpu", 3))
    assert record(t.__dlpack__(dl_device=(1, 0)))["device"] == (1, 3)
    assert np.from_dlpack(t, device="cpu").tolist() == [0.0, 1.0]
    with pytest.raises(BufferError):
        t.__dlpack__(dl_device=(2, 3))


def test_read_only_memory_is_exported_read_only():
    src = aligned(struct.pack("6f", *range(6)))
    d = over(f32((2, 3)), [src], host_writable=False)
    assert record(d.__dlpack__())["flags"] == READ_ONLY
    a = np.from_dlpack(d)
    assert not a.flags.writeable
    with pytest.raises(ValueError):
        a[0, 0] = 1.0
    assert not np.asarray(d).flags.writeable
    # PyTorch ignores the flag, so to_torch copies.
    x = d.to_torch()
    x[0, 0] = 1.0
    assert struct.unpack("f", src[:4])[0] == 0.0
    assert x.data_ptr() != np.from_dlpack(d).ctypes.data
    # Views keep the mark.
    assert record(d.buffer(0).__dlpack__())["flags"] == READ_ONLY


def test_memory_lent_for_a_device_goes_out_as_it_came_in():
    # Not host memory, so not read-only host memory: no READ_ONLY flag, and to_torch shares it
    # (it used to ask for a host copy of device memory and refuse).
    raw = np.zeros(128, np.uint8)
    start = -raw.ctypes.data % 64
    lent = bt.borrowed_tensor(raw[start:start + 64], 3, 0)  # lent by native code for a Metal device
    assert record(lent.__dlpack__())["flags"] == 0
    x = lent.to_torch()
    assert x.device.type == "mps" and x.data_ptr() == raw.ctypes.data + start


def test_memory_lent_for_a_device_is_not_exported_as_host_memory():
    d = over(f32((2,)), [bytearray(8)], host_readable=False)
    with pytest.raises(NotImplementedError) as e:
        d.__dlpack__()
    assert named(e.value, "UnsupportedError")
    assert str(e.value) == ("a CPU DLPack export cannot read buffer 0: it is not in host memory (device Cpu, memory "
                            "class Standard)")


@pytest.mark.parametrize("shape,layout,text", [
    ([2**62, 4, 0], tervox.ColMajorLayout(), "column"),
    ([0, 2**32, 2**31], None, "row"),  # PyTorch computes the strides and overflows
    ([0, 2**62, 2], None, "row"),
])
def test_empty_compact_tensor_needs_implied_strides_in_range(shape, layout, text):
    kw = {"layout": layout} if layout is not None else {}
    t = tervox.Tensor(b"", F32, shape, **kw)
    for call in (t.__dlpack__, t.to_torch, lambda: torch.from_dlpack(t)):
        with pytest.raises(tervox.BufferError) as e:
            call()
        assert str(e.value) == f"cannot export through DLPack: a {text}-major stride exceeds 2^63 - 1"
    assert record(tervox.Tensor(b"", F32, [2**40, 0], layout=tervox.ColMajorLayout()).__dlpack__())["strides"] == (
        1, 2**40)
    assert tuple(torch.from_dlpack(tervox.Tensor(b"", F32, [0, 2**31, 2**31])).shape) == (0, 2**31, 2**31)


def test_empty_tensor_exports():
    t = tervox.Tensor(b"", F32, [0, 3])
    assert np.from_dlpack(t).shape == (0, 3)
    assert tuple(torch.from_dlpack(t).shape) == (0, 3)


# A consumer may call the deleter and leave the capsule unrenamed (PyTorch does on its failure
# path); the capsule destructor then must not free the record again. Each case in a child: a
# double free ends the process.
DELETER_CASES = {
    "pytorch refuses the device": "tervox.Tensor(bytes(64), tervox.float32, [16], "
                                  "device=tervox.Device('opencl')).__dlpack__()",
    "pytorch refuses the device (vulkan)": "tervox.Tensor(bytes(64), tervox.float32, [16], "
                                           "device=tervox.Device('vulkan')).__dlpack__()",
    "called, capsule dropped unrenamed": "'manual'",
}
DELETER_CHILD = """
import ctypes, gc, sys, tervox, torch
get = ctypes.pythonapi.PyCapsule_GetPointer
get.restype = ctypes.c_void_p
get.argtypes = [ctypes.py_object, ctypes.c_char_p]
capsule = eval(sys.argv[1])
if capsule == 'manual':
    t = tervox.Tensor(bytes(64), tervox.float32, [16])
    capsule = t.__dlpack__()
    managed = get(capsule, b"dltensor_versioned")
    deleter = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(ctypes.c_void_p.from_address(managed + 16).value)
    deleter(managed)
else:
    try:
        torch.utils.dlpack.from_dlpack(capsule)
    except Exception as e:
        print(type(e).__name__)
del capsule
gc.collect()
for _ in range(100):
    pass
print("survived")
"""


@pytest.mark.parametrize("make", DELETER_CASES.values(), ids=DELETER_CASES.keys())
def test_a_deleter_called_before_the_capsule_goes_frees_the_record_once(make):
    run = subprocess.run([sys.executable, "-c", DELETER_CHILD, make], capture_output=True, text=True, timeout=120,
                         env={**os.environ, "MALLOC_CHECK_": "3", "MALLOC_PERTURB_": "165"})
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.split()[-1] == "survived"


@pytest.mark.parametrize("device,memory,device_type", [
    ("opencl", "standard", 4),
    ("vulkan", "standard", 7),
    ("webgpu", "standard", 15),
    ("hexagon", "standard", 16),
    ("cuda", "host_pinned", 3),
    ("cuda", "unified", 13),
    ("rocm", "host_pinned", 11),
])
def test_to_torch_refuses_memory_pytorch_does_not_import(device, memory, device_type):
    t = f32((4,), device=tervox.Device(device, 0, memory))
    before = sys.getrefcount(t)
    with pytest.raises(tervox.UnsupportedError) as e:
        t.to_torch()
    assert str(e.value) == (f"to_torch cannot share memory of DLPack device type {device_type}; PyTorch imports cpu, "
                            "cuda, rocm, metal and level_zero standard memory only")
    assert sys.getrefcount(t) == before  # no capsule was made


RSS_CHILD = """
import ctypes, sys, threading, tervox
get = ctypes.pythonapi.PyCapsule_GetPointer
get.restype = ctypes.c_void_p
get.argtypes = [ctypes.py_object, ctypes.c_char_p]
rename = ctypes.pythonapi.PyCapsule_SetName
rename.argtypes = [ctypes.py_object, ctypes.c_char_p]
page = __import__("os").sysconf("SC_PAGE_SIZE")
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * page
growth = []
def consume():
    # A consumer thread that keeps the interpreter busy: the main thread never runs meanwhile.
    start = rss()
    for _ in range(int(sys.argv[1])):
        capsule = tervox.ones([1 << 18], dtype=tervox.float32).__dlpack__()  # 1 MiB, written
        managed = get(capsule, b"dltensor_versioned")
        rename(capsule, b"used_dltensor_versioned")
        del capsule
        deleter = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(ctypes.c_void_p.from_address(managed + 16).value)
        deleter(managed)  # a foreign call: ctypes releases the interpreter lock around it
    growth.append(rss() - start)
worker = threading.Thread(target=consume)
worker.start()
worker.join()
print(growth[0] >> 20)
"""


def test_releases_from_a_consumer_thread_do_not_pile_up():
    # Under AddressSanitizer freed blocks wait in its quarantine, which would count as growth.
    env = {**os.environ, "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0") + ":quarantine_size_mb=0"}
    run = subprocess.run([sys.executable, "-c", RSS_CHILD, "300"], capture_output=True, text=True, timeout=300,
                         env=env)
    assert run.returncode == 0, run.stderr[-2000:]
    assert int(run.stdout) < 64  # MiB; 300 MiB when every release waited for the main thread
