import ctypes
import gc
import struct
import subprocess
import sys

import pytest

import tervox
from helpers import csr

# The C interface as a foreign producer or consumer reaches it: exported symbols of the module.
lib = ctypes.CDLL(tervox.__file__)
P = ctypes.c_void_p
RELEASE = ctypes.CFUNCTYPE(None, P, P)
OWNER_RELEASE = ctypes.CFUNCTYPE(None, P)
_sig = {
    "tervox_buffer_list_new": [ctypes.c_size_t, ctypes.POINTER(P)],
    "tervox_buffer_list_push": [P, P],
    "tervox_buffer_list_get": [P, ctypes.c_size_t, ctypes.POINTER(P)],
    "tervox_buffer_list_len": [P, ctypes.POINTER(ctypes.c_size_t)],
    "tervox_buffer_list_destroy": [ctypes.POINTER(P)],
    "tervox_buffer_from_ptr": [P, ctypes.c_uint64, ctypes.c_uint32, ctypes.c_uint8, ctypes.c_uint8, ctypes.c_uint8,
                               RELEASE, P, ctypes.POINTER(P)],
    "tervox_buffer_data_ptr": [P, ctypes.POINTER(P)],
    "tervox_buffer_byte_size": [P, ctypes.POINTER(ctypes.c_uint64)],
    "tervox_buffer_alignment": [P, ctypes.POINTER(ctypes.c_uint32)],
    "tervox_tensor_context_new": [ctypes.c_int32, ctypes.c_char_p, ctypes.c_size_t, P, OWNER_RELEASE,
                                  ctypes.POINTER(P)],
    "tervox_tensor_context_destroy": [ctypes.POINTER(P)],
}
for _name, _args in _sig.items():
    getattr(lib, _name).argtypes = _args
    getattr(lib, _name).restype = ctypes.c_int32

capsule_new = ctypes.pythonapi.PyCapsule_New
capsule_new.restype = ctypes.py_object
capsule_new.argtypes = [P, ctypes.c_char_p, P]
capsule_set_context = ctypes.pythonapi.PyCapsule_SetContext
capsule_set_context.argtypes = [ctypes.py_object, P]
capsule_get_name = ctypes.pythonapi.PyCapsule_GetName
capsule_get_name.restype = ctypes.c_char_p
capsule_get_name.argtypes = [ctypes.py_object]
capsule_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
capsule_get_pointer.restype = P
capsule_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
capsule_get_context = ctypes.pythonapi.PyCapsule_GetContext
capsule_get_context.restype = P
capsule_get_context.argtypes = [ctypes.py_object]
capsule_set_pointer = ctypes.pythonapi.PyCapsule_SetPointer
capsule_set_pointer.argtypes = [ctypes.py_object, P]

# Capsules keep a pointer to their name: these live as long as the module.
NAMES = {n: ctypes.create_string_buffer(n) for n in (b"tervox_tensor", b"something_else")}

CUDA = tervox.Device("cuda")


def f32(*values):
    return struct.pack(f"{len(values)}f", *values)


def capsule_buffers(capsule):
    """(data pointer, byte size, alignment) of each buffer in an unconsumed capsule."""
    lst = capsule_get_pointer(capsule, b"tervox_tensor")
    n = ctypes.c_size_t()
    assert lib.tervox_buffer_list_len(lst, ctypes.byref(n)) == 0
    out = []
    for i in range(n.value):
        b, data, size, align = P(), P(), ctypes.c_uint64(), ctypes.c_uint32()
        assert lib.tervox_buffer_list_get(lst, i, ctypes.byref(b)) == 0
        lib.tervox_buffer_data_ptr(b, ctypes.byref(data))
        lib.tervox_buffer_byte_size(b, ctypes.byref(size))
        lib.tervox_buffer_alignment(b, ctypes.byref(align))
        out.append((data.value, size.value, align.value))
    return out


# Release logs by producer: the callback is static code, as a C producer's would be, and finds
# its log through release_ctx (producer number << 8 | buffer index).
RELEASE_LOGS = {}


@RELEASE
def log_release(data, ctx):
    RELEASE_LOGS[ctx >> 8].append(ctx & 0xFF)


@OWNER_RELEASE
def log_owner_release(owner):
    RELEASE_LOGS[owner].append("owner")


class Foreign:
    """A producer written against the C interface alone, with a release callback per buffer."""

    def __init__(self, descriptor, buffers, abi=4, name=b"tervox_tensor", with_context=True):
        self.number = len(RELEASE_LOGS) + 1
        self.released = RELEASE_LOGS[self.number] = []
        self._memory = []
        self.list = P()
        assert lib.tervox_buffer_list_new(len(buffers), ctypes.byref(self.list)) == 0
        self._shifts = []
        # Each buffer starts `shift` bytes past a page boundary (default 0).
        for i, (size, device, sync, memory, *shift) in enumerate(buffers):
            raw = ctypes.create_string_buffer(size + 8192)
            self._memory.append(raw)
            self._shifts.append(shift[0] if shift else 0)
            address = self.address(i)
            handle = P()
            status = lib.tervox_buffer_from_ptr(address, size, 64 if size else 1, device, sync, memory, log_release,
                                                self.number << 8 | i, ctypes.byref(handle))
            assert status == 0
            assert lib.tervox_buffer_list_push(self.list, handle) == 0
        self.context = P()
        assert lib.tervox_tensor_context_new(abi, descriptor, len(descriptor), self.number, log_owner_release,
                                             ctypes.byref(self.context)) == 0
        self.capsule = capsule_new(self.list, NAMES[name], None)
        if with_context:
            assert capsule_set_context(self.capsule, self.context) == 0

    def address(self, i):
        return (ctypes.addressof(self._memory[i]) + 4095) // 4096 * 4096 + self._shifts[i]

    def __tervox__(self):
        return self.capsule

    def destroy_unconsumed(self):
        lib.tervox_buffer_list_destroy(ctypes.byref(self.list))
        lib.tervox_tensor_context_destroy(ctypes.byref(self.context))


def descriptor_of(*args, **kwargs):
    return tervox.Tensor(*args, **kwargs).descriptor.encode()


# ---- round trips -------------------------------------------------------------------------------


@pytest.mark.parametrize("make", [
    lambda: tervox.Tensor(f32(0, 1, 2, 3, 4, 5), tervox.float32, [2, 3]),
    lambda: tervox.Tensor(bytes(3), tervox.dtype.int4, [5]),
    lambda: tervox.Tensor(b"", tervox.float64, [0]),
    csr,
], ids=["float32", "int4", "empty", "csr"])
def test_round_trip_shares_the_buffers(make):
    t = make()
    t2 = tervox.from_tervox(t)
    assert type(t2) is tervox.Tensor
    assert (t2.shape, t2.layout, t2.descriptor) == (t.shape, t.layout, t.descriptor)
    assert t2.dtype == t.dtype and t2.dtype is not t.dtype
    assert t2.device == t.device and t2.device is not t.device
    assert [b[0] for b in capsule_buffers(t2.__tervox__())] == [b[0] for b in capsule_buffers(t.__tervox__())]
    assert str(t2) == str(t)


def test_round_trip_keeps_the_producer_alive():
    t = tervox.Tensor(f32(7, 8), tervox.float32, [2])
    before = sys.getrefcount(t)
    t2 = tervox.from_tervox(t)
    assert sys.getrefcount(t) == before + 1  # the stores' keeper, not the capsule's context
    text = str(t2)
    del t
    gc.collect()
    assert str(t2) == text == "[7. 8.]"


def test_dropped_capsule_releases_the_tensor():
    t = tervox.Tensor(f32(1), tervox.float32, [1])
    before = sys.getrefcount(t)
    capsule = t.__tervox__(5)
    assert sys.getrefcount(t) == before + 1
    assert capsule_get_name(capsule) == b"tervox_tensor"
    del capsule
    assert sys.getrefcount(t) == before
    tervox.from_tervox(t)
    assert sys.getrefcount(t) == before


def test_stream_argument_changes_nothing():
    t = tervox.Tensor(f32(1, 2), tervox.float32, [2])
    assert capsule_buffers(t.__tervox__(stream=5)) == capsule_buffers(t.__tervox__(None))
    assert t.__tervox__.__text_signature__ == "($self, stream=None)"
    assert tervox.from_tervox.__text_signature__ == "(obj)"


def test_docstrings():
    doc = tervox.Tensor.__tervox__.__doc__
    assert doc.startswith('Return a "tervox_tensor" capsule for zero-copy sharing between extensions that know '
                          'the format.')
    assert all(word in doc for word in ("__dlpack__", "every element type", "tervox.BufferError",
                                        "tervox.InvalidDescriptorError"))
    doc = tervox.from_tervox.__doc__
    assert all(word in doc for word in ("without copying", "TypeError", "tervox.BufferError",
                                        "tervox.UnsupportedError", "tervox.InvalidDescriptorError"))


def test_empty_buffer_capsule():
    t = tervox.Tensor(b"", tervox.float32, [0])
    [(data, size, alignment)] = capsule_buffers(t.__tervox__())
    assert (size, alignment) == (0, 1) and data


def test_capsule_reports_the_alignment_the_address_has():
    # A foreign 4096-aligned buffer whose entry claims 64: the claim is what is reported.
    desc = descriptor_of(f32(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16), tervox.float32, [16])
    producer = Foreign(desc, [(64, 0, 0, 0)])
    t = tervox.from_tervox(producer)
    [(data, _, alignment)] = capsule_buffers(t.__tervox__())
    assert data % 4096 == 0 and alignment == 64


def page_claiming_tensor(np):
    """A tensor whose buffer entry claims 4096-byte alignment (borrowed at a page boundary)."""
    raw = bytearray(8192)
    start = (-ctypes.addressof((ctypes.c_char * len(raw)).from_buffer(raw))) % 4096
    t = tervox.from_numpy(np.frombuffer(raw, dtype=np.float32, count=16, offset=start), copy=False)
    assert t.buffer_handles[0].alignment == 4096
    return t


def test_entry_may_claim_more_alignment_than_the_bytes_have(tmp_path):
    # A loaded tensor keeps its file's claim over a 64-byte aligned copy; its capsule reports 64,
    # and the consumer takes the buffer as long as the address meets that.
    np = pytest.importorskip("numpy")
    source = page_claiming_tensor(np)
    producer = Foreign(source.descriptor.encode(), [(64, 0, 0, 0, 64)])
    t = tervox.from_tervox(producer)
    assert t.descriptor == source.descriptor
    [(data, _, alignment)] = capsule_buffers(t.__tervox__())
    assert (data, alignment) == (producer.address(0), 64)
    tervox.save(str(tmp_path / "x.tvox"), {"x": source})
    loaded = tervox.load(str(tmp_path / "x.tvox"))["x"]
    assert tervox.from_tervox(loaded).descriptor == loaded.descriptor


# ---- refusals ----------------------------------------------------------------------------------


class Returns:
    def __init__(self, value):
        self.value = value

    def __tervox__(self):
        return self.value


def test_object_without_the_protocol():
    with pytest.raises(TypeError, match=r"^argument does not support the __tervox__ protocol; use "
                                        r"hasattr\(obj, '__tervox__'\) to check before calling$"):
        tervox.from_tervox(5)


def test_lookup_and_call_errors_propagate():
    class Raises:
        @property
        def __tervox__(self):
            raise KeyError("lookup")

    with pytest.raises(KeyError, match="lookup"):
        tervox.from_tervox(Raises())

    def fails():
        raise ZeroDivisionError("producer")

    with pytest.raises(ZeroDivisionError, match="producer"):
        tervox.from_tervox(type("P", (), {"__tervox__": staticmethod(fails)})())


@pytest.mark.parametrize("value, name", [(5, "null or not a capsule"), (None, "null or not a capsule")])
def test_not_a_capsule(value, name):
    with pytest.raises(tervox.BufferError, match=rf"^expected a 'tervox_tensor' PyCapsule, got '{name}'$"):
        tervox.from_tervox(Returns(value))


def test_foreign_capsule():
    producer = Foreign(descriptor_of(f32(1), tervox.float32, [1]), [(4, 0, 0, 0)], name=b"something_else")
    with pytest.raises(tervox.BufferError, match=r"^expected a 'tervox_tensor' PyCapsule, got 'something_else'$"):
        tervox.from_tervox(producer)
    producer.destroy_unconsumed()


def test_consumed_capsule():
    capsule = tervox.Tensor(f32(1), tervox.float32, [1]).__tervox__()
    tervox.from_tervox(Returns(capsule))
    assert capsule_get_name(capsule) == b"used_tervox_tensor"
    with pytest.raises(tervox.BufferError, match=r"^tervox_tensor capsule has already been consumed; call "
                                                 r"__tervox__\(\) again to get a fresh capsule$"):
        tervox.from_tervox(Returns(capsule))


def test_wrong_abi_version_keeps_the_capsule():
    producer = Foreign(descriptor_of(f32(1), tervox.float32, [1]), [(4, 0, 0, 0)], abi=3)
    with pytest.raises(tervox.UnsupportedError, match=r"^ABI version mismatch: capsule was produced with tervox ABI "
                                                      r"v3, this consumer has ABI v4; ensure producer and consumer "
                                                      r"use the same tervox build$"):
        tervox.from_tervox(producer)
    assert capsule_get_name(producer.capsule) == b"tervox_tensor"
    assert producer.released == []
    producer.destroy_unconsumed()
    assert producer.released == [0, "owner"]


def test_malformed_capsule():
    producer = Foreign(descriptor_of(f32(1), tervox.float32, [1]), [(4, 0, 0, 0)], with_context=False)
    with pytest.raises(tervox.BufferError, match=r"^tervox_tensor capsule is malformed \(null list or context\)$"):
        tervox.from_tervox(producer)
    producer.destroy_unconsumed()


def test_capsule_without_buffers():
    producer = Foreign(descriptor_of(f32(1), tervox.float32, [1]), [])
    with pytest.raises(tervox.InvalidDescriptorError, match=r"^capsule carries 0 buffers but its descriptor declares 1$"):
        tervox.from_tervox(producer)


# Each failure after the rename destroys what the consumer took over (the release callbacks run)
# and leaves the capsule consumed.
@pytest.mark.parametrize("descriptor, buffers, message", [
    (b"not a descriptor", [(4, 0, 0, 0)], r"^failed to decode descriptor: "),
    (descriptor_of(f32(1), tervox.float32, [1]), [(4, 0, 0, 0), (4, 0, 0, 0)],
     r"^capsule carries 2 buffers but its descriptor declares 1$"),
    (descriptor_of(f32(1, 2), tervox.float32, [2]), [(4, 0, 0, 0)],
     r"^tervox_tensor capsule: buffer 0 holds 4 bytes, but its descriptor entry declares 8$"),
    (descriptor_of(f32(1), tervox.float32, [1]), [(4, 1, 0, 0)],
     r"^tervox_tensor capsule: buffer 0 has device tag 1, but its descriptor entry declares 0$"),
    (descriptor_of(f32(1), tervox.float32, [1], device=CUDA), [(4, 1, 0, 1)],
     r"^tervox_tensor capsule: buffer 0 has memory class 1, but its descriptor entry declares 0$"),
    (descriptor_of(f32(1), tervox.float32, [1], device=CUDA), [(4, 1, 2, 0)],
     r"^tervox_tensor capsule: buffer 0 has sync mode 2, but its descriptor entry declares 0$"),
    (descriptor_of(f32(1), tervox.float32, [1]), [(4, 0, 0, 0, 8)],
     r"^tervox_tensor capsule: buffer 0 is not 64-byte aligned as the capsule and its descriptor entry declare$"),
], ids=["undecodable", "count", "size", "device", "memory_class", "sync_mode", "alignment"])
def test_buffers_must_match_the_descriptor(descriptor, buffers, message):
    producer = Foreign(descriptor, buffers)
    with pytest.raises(tervox.InvalidDescriptorError, match=message):
        tervox.from_tervox(producer)
    assert producer.released == list(range(len(buffers))) + ["owner"]
    with pytest.raises(tervox.BufferError, match="already been consumed"):
        tervox.from_tervox(producer)


# ---- a producer with release callbacks ---------------------------------------------------------


def test_release_callbacks_wait_for_the_last_store():
    t = csr()
    desc = t.descriptor.encode()
    sizes = [h.byte_size for h in t.buffer_handles]
    producer = Foreign(desc, [(n, 0, 0, 0) for n in sizes])
    released = producer.released
    t2 = tervox.from_tervox(producer)
    values = t2.values  # a view: one more store over buffer 0
    del t2, producer
    gc.collect()
    assert released == []  # the view still uses the producer's memory
    del values
    gc.collect()
    assert released == [0, 1, 2, "owner"]  # once each, the buffers in list order, then the context


@pytest.mark.parametrize("swap", ["list", "list_and_context"])
def test_a_capsule_of_ours_with_a_swapped_list_is_foreign_as_a_whole(swap):
    """Native code put a list of its own into one of our capsules (and maybe another capsule's
    context): those buffers are not the producing tensor's stores, so the capsule's pieces are kept
    until the new tensor goes, as any foreign capsule's are, never released at once."""
    t = tervox.Tensor(f32(1, 2), tervox.float32, [2])
    producer = Foreign(t.descriptor.encode(), [(8, 0, 0, 0)])
    ctypes.memmove(producer.address(0), f32(5, 6), 8)
    capsule = t.__tervox__()
    taken_out = [P(capsule_get_pointer(capsule, b"tervox_tensor"))]
    assert capsule_set_pointer(capsule, producer.list) == 0
    if swap == "list_and_context":
        other_capsule = tervox.Tensor(f32(7, 8), tervox.float32, [2]).__tervox__()
        taken_out.append(P(capsule_get_context(capsule)))
        assert capsule_set_context(capsule, capsule_get_context(other_capsule)) == 0
        assert capsule_set_context(other_capsule, None) == 0
        del other_capsule
    lib.tervox_buffer_list_destroy(ctypes.byref(taken_out[0]))  # the native code tidies what it took out
    if len(taken_out) > 1:
        lib.tervox_tensor_context_destroy(ctypes.byref(taken_out[1]))

    got = tervox.from_tervox(Returns(capsule))
    del capsule
    gc.collect()
    assert str(got) == "[5. 6.]" and producer.released == []
    del got
    gc.collect()
    assert producer.released == [0]  # once, when the tensor went
    lib.tervox_tensor_context_destroy(ctypes.byref(producer.context))


FOREIGN_CHAIN = """
import ctypes, sys, tervox
api = ctypes.pythonapi
api.PyCapsule_GetPointer.restype = api.PyCapsule_GetContext.restype = ctypes.c_void_p
api.PyCapsule_GetPointer.argtypes = api.PyCapsule_SetName.argtypes = [ctypes.py_object, ctypes.c_char_p]
api.PyCapsule_GetContext.argtypes = [ctypes.py_object]
api.PyCapsule_SetContext.argtypes = [ctypes.py_object, ctypes.c_void_p]
api.PyCapsule_New.restype = ctypes.py_object
api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
NAME = ctypes.create_string_buffer(b"tervox_tensor")  # a capsule keeps a pointer to its name
class Returns:
    def __init__(self, capsule):
        self.capsule = capsule
    def __tervox__(self):
        return self.capsule
t = tervox.Tensor(bytes(64), tervox.float32, [16])
for _ in range(int(sys.argv[1])):
    ours = t.__tervox__()  # native code rebuilds it as a capsule of its own: our list and context
    rebuilt = api.PyCapsule_New(api.PyCapsule_GetPointer(ours, b"tervox_tensor"), NAME, None)
    api.PyCapsule_SetContext(rebuilt, api.PyCapsule_GetContext(ours))
    api.PyCapsule_SetName(ours, b"used_tervox_tensor")
    t = tervox.from_tervox(Returns(rebuilt))
del t
print("freed")
"""


def test_freeing_a_long_chain_of_foreign_capsules_is_flat():
    # Each tensor keeps the capsule pieces a foreign producer lent it, and those keep the tensor
    # before; releasing them used to recurse once per level.
    run = subprocess.run([sys.executable, "-c", FOREIGN_CHAIN, str(10**5)], capture_output=True, text=True,
                         timeout=300)
    assert (run.returncode, run.stdout.strip()) == (0, "freed"), run.stderr[-2000:]


def test_capsule_handed_out_by_another_object_keeps_its_tensor():
    # The wrapper keeps no reference to the tensor whose capsule it returns: the capsule's context
    # is what keeps that memory valid, so it lives as long as the new tensor.
    inner = tervox.Tensor(f32(3, 4), tervox.float32, [2])
    before = sys.getrefcount(inner)
    t2 = tervox.from_tervox(Returns(inner.__tervox__()))
    assert sys.getrefcount(inner) == before + 1
    del inner
    gc.collect()
    assert str(t2) == "[3. 4.]"


def test_context_of_a_wrapped_capsule_goes_with_the_tensor():
    inner = tervox.Tensor(f32(3, 4), tervox.float32, [2])
    before = sys.getrefcount(inner)
    t2 = tervox.from_tervox(Returns(inner.__tervox__()))
    del t2
    gc.collect()
    assert sys.getrefcount(inner) == before


def test_consumer_keeps_the_producer_alive():
    desc = descriptor_of(f32(1, 2), tervox.float32, [2])
    producer = Foreign(desc, [(8, 0, 0, 0)])
    before = sys.getrefcount(producer)
    t2 = tervox.from_tervox(producer)
    assert sys.getrefcount(producer) == before + 1
    del t2
    gc.collect()
    assert sys.getrefcount(producer) == before


def test_cycle_through_the_producer_is_collected():
    desc = descriptor_of(f32(1, 2), tervox.float32, [2])
    producer = Foreign(desc, [(8, 0, 0, 0)])
    released = producer.released
    producer.tensor = tervox.from_tervox(producer)
    del producer
    gc.collect()
    assert released == [0, "owner"]


# ---- memory that is not host memory ------------------------------------------------------------


def device_tensor(memory_class):
    desc = descriptor_of(f32(1, 2), tervox.float32, [2], device=tervox.Device("cuda", 0, memory_class))
    memory = {"standard": 0, "host_pinned": 1, "unified": 2, "peer": 3}[memory_class]
    producer = Foreign(desc, [(8, 1, 0, memory)])
    return tervox.from_tervox(producer)


def test_device_memory_is_never_read(tmp_path):
    t = device_tensor("standard")
    assert t.device == tervox.Device("cuda")
    refusal = r"cannot read buffer 0: it is not in host memory \(device Cuda, memory class Standard\)$"
    with pytest.raises(tervox.UnsupportedError, match="^a component view " + refusal):
        t.buffer(0)
    with pytest.raises(tervox.UnsupportedError, match=refusal):
        tervox.save(str(tmp_path / "x.tvox"), {"x": t})
    assert repr(t) == "tervox.Tensor(shape=(2,), dtype=float32, device=" + repr(t.device) + ")"
    # Relaying it to native code needs no host access.
    assert tervox.from_tervox(t).device == t.device


@pytest.mark.parametrize("memory_class", ["host_pinned", "unified"])
def test_host_visible_device_memory_is_readable(memory_class):
    t = device_tensor(memory_class)
    assert t.buffer(0).shape == (8,)


def test_module_memory_labelled_for_a_device_stays_host_memory():
    t = tervox.Tensor(f32(1, 2), tervox.float32, [2], device=CUDA)
    assert t.buffer(0).shape == (8,)


def test_module_memory_labelled_for_a_device_stays_host_memory_through_the_capsule(tmp_path):
    # The consumer keeps the producing tensor's marks: the bytes are the module's own, so the
    # cuda label is only a label, and views and save read them.
    t2 = tervox.from_tervox(tervox.Tensor(f32(1, 2), tervox.float32, [2], device=CUDA))
    assert t2.device == CUDA
    assert t2.buffer(0).shape == (8,)
    tervox.save(str(tmp_path / "x.tvox"), {"a": t2})
    assert tervox.load(str(tmp_path / "x.tvox"))["a"].descriptor == t2.descriptor


@pytest.fixture
def bindtest():
    return pytest.importorskip("_tervox_bindtest")


def aligned_offset(source, alignment):
    base = ctypes.addressof((ctypes.c_char * len(source)).from_buffer(source))
    return (-base) % alignment


def test_capsule_never_claims_more_alignment_than_the_address_has(bindtest):
    source = bytearray(4096 + 256)
    aligned = aligned_offset(source, 4096) + 64  # 64-aligned, not 128-aligned
    # The entry claims 64, the address meets it: reported as 64.
    t = bindtest.borrowed_tensor(memoryview(source)[aligned:aligned + 64], 0, 0)
    [(data, _, alignment)] = capsule_buffers(t.__tervox__())
    assert data % 64 == 0 and alignment == 64
    # An address aligned to 8 only: the capsule cannot make the entry's claim, and the C
    # interface refuses a non-empty buffer below 64. (The test extension has its own classes.)
    t = bindtest.borrowed_tensor(memoryview(source)[aligned + 8:aligned + 72], 0, 0)
    with pytest.raises(ValueError, match=r"^failed to create TervoxBuffer handle \(status -3\)$") as refused:
        t.__tervox__()
    assert type(refused.value).__name__ == "BufferError"


def test_borrowed_device_memory_is_relayed(bindtest):
    source = bytearray(128)
    start = aligned_offset(source, 64)
    t = bindtest.borrowed_tensor(memoryview(source)[start:start + 12], 0x01, 0x00)
    t2 = tervox.from_tervox(t)
    assert t2.device == tervox.Device("cuda")
    with pytest.raises(tervox.UnsupportedError, match="not in host memory"):
        t2.buffer(0)


def test_read_only_memory_stays_read_only_through_the_capsule():
    np = pytest.importorskip("numpy")
    with tervox.aligned_allocator():
        source = np.arange(16, dtype=np.float32)
    source.flags.writeable = False
    t2 = tervox.from_tervox(tervox.from_numpy(source, copy=False))
    view = np.asarray(t2)
    assert not view.flags.writeable
    assert view.ctypes.data == source.ctypes.data
