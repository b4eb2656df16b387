"""The dtype and device objects of tensors the module makes: made on first read, the same object
on every later read, equal to the canonical objects but not them, device number 0; and tensors
whose objects were never read behave like any other."""
import gc
import pickle

import numpy as np
import pytest

import tervox
from helpers import read_index, write_with_index

F32 = tervox.float32
CPU = tervox.device.cpu


def aligned(values, dtype=np.float32):
    with tervox.aligned_allocator():
        return np.array(values, dtype=dtype)


def constructed():
    return tervox.Tensor(aligned([1.0, 2.0, 3.0, 4.0]).tobytes(), F32, [4])


def sparse():
    values = aligned([5.0, 7.0])
    indices = aligned([[0, 0], [1, 1]], np.uint64)
    return tervox.sparse_coo(values, indices, [2, 2])


def loaded(tmp_path, tensor):
    path = str(tmp_path / "t.tvx")
    tervox.save(path, {"t": tensor})
    return tervox.load(path)["t"]


def aliased(tmp_path):
    """The second name of a record loads over the first one's read."""
    path = str(tmp_path / "a.tvx")
    tervox.save(path, {"w": constructed()})
    data = open(path, "rb").read()
    (w,) = read_index(data)
    write_with_index(path, data, [w, ["v", *w[1:]]])
    return tervox.load(path)["v"]


def streamed(tensor):
    w = tervox.StreamWriter()
    w.write(tensor)
    w.finish()
    (got,) = list(tervox.StreamReader(w.getvalue()))
    return got


def composite_member(tmp_path):
    member = tervox.Tensor(bytes(16), F32, [4])
    path = str(tmp_path / "c.tvx")
    tervox.save(path, {"c": tervox.Composite("group", shape=[4], dtype=F32, members=[member])})
    return tervox.load(path)["c"].members[0]


def outcome(call):
    """What a call gives: its result, or its exception's class and text."""
    try:
        return call()
    except Exception as e:  # noqa: BLE001 - compared below, whatever it is
        return type(e), str(e)


def torch_import():
    torch = pytest.importorskip("torch")
    return tervox.from_torch(torch.arange(4, dtype=torch.float32))


# Every producer that makes its own record, with the element type it gives.
PRODUCERS = {
    "from_numpy": (lambda p: tervox.from_numpy(aligned([1.0, 2.0]), copy=False), F32),
    "from_numpy copy": (lambda p: tervox.from_numpy(np.arange(3, dtype=np.int16)), tervox.int16),
    "from_dlpack": (lambda p: tervox.from_dlpack(aligned([1.0, 2.0])), F32),
    "asarray": (lambda p: tervox.asarray([1.0, 2.0], dtype=F32), F32),
    "from_torch": (lambda p: torch_import(), F32),
    "from_tervox": (lambda p: tervox.from_tervox(constructed()), F32),
    "load": (lambda p: loaded(p, constructed()), F32),
    "load shared record": (lambda p: aliased(p), F32),
    "load composite member": (composite_member, F32),
    "stream": (lambda p: streamed(constructed()), F32),
    "zeros": (lambda p: tervox.zeros([2, 3]), tervox.float64),
    "full_like": (lambda p: tervox.full_like(constructed(), 2.5), F32),
    "arange": (lambda p: tervox.arange(5), tervox.int64),
    "eye": (lambda p: tervox.eye(2), tervox.float64),
    "sparse_coo": (lambda p: sparse(), F32),
    "values view": (lambda p: sparse().values, F32),
    "buffer view": (lambda p: constructed().buffer(0), tervox.uint8),
}


@pytest.fixture(params=list(PRODUCERS))
def made(request, tmp_path):
    make, dtype = PRODUCERS[request.param]
    return (lambda: make(tmp_path)), dtype


def test_objects_are_fresh_stable_and_canonical_in_value(made):
    make, dtype = made
    t = make()
    assert t.dtype is t.dtype and t.device is t.device
    assert t.dtype == dtype and t.dtype is not dtype
    assert t.device == CPU and t.device is not CPU and t.device.device_id == 0
    assert all(h.device is t.device for h in t.buffer_handles)
    referents = gc.get_referents(t)
    assert any(r is t.dtype for r in referents) and any(r is t.device for r in referents)


def test_a_tensor_whose_objects_were_never_read_behaves_the_same(made, tmp_path):
    make, dtype = made
    read, unread = make(), make()
    read.dtype, read.device  # noqa: B018 - reading them is the point
    assert not any(isinstance(r, (tervox.Dtype, tervox.Device)) for r in gc.get_referents(unread))
    assert repr(unread) == repr(read) and str(unread) == str(read)
    assert unread == unread and unread != read
    for refused in (hash, pickle.dumps):
        assert outcome(lambda: refused(unread)) == outcome(lambda: refused(read))
    path = str(tmp_path / "unread.tvx")
    tervox.save(path, {"t": unread})
    assert tervox.load(path)["t"].descriptor == unread.descriptor
    assert tervox.from_tervox(unread).descriptor == unread.descriptor
    if unread.layout.name == "row_major":
        assert unread.__dlpack_device__() == (1, 0)
        assert bytes(np.from_dlpack(unread).view(np.uint8)) == bytes(np.from_dlpack(read).view(np.uint8))
    assert unread.dtype == dtype and unread.dtype is unread.dtype and unread.device == CPU


def test_device_follows_the_first_buffer_entry_with_number_zero(tmp_path):
    given = tervox.Device("cuda", 3, "host_pinned")
    t = tervox.Tensor(bytes(16), F32, [4], device=given)
    assert t.device is given and t.dtype is F32
    want = tervox.Device("cuda", 0, "host_pinned")
    assert repr(loaded(tmp_path, t)).endswith(f", device={want!r})")
    assert repr(t).endswith(f", device={given!r})")
    for made in (t.buffer(0), loaded(tmp_path, t), streamed(t)):
        assert made.device == want and made.device is made.device
    assert t.__dlpack_device__()[1] == 3 and t.buffer(0).__dlpack_device__()[1] == 0


def test_extension_element_type_keeps_its_tag(tmp_path):
    dtype = tervox.Dtype.from_tag(0xF2)
    t = tervox.Tensor(bytes(2), dtype, [4], extension_type=tervox.ExtensionType(4, is_signed=True))
    for made in (loaded(tmp_path, t), streamed(t), tervox.from_tervox(t)):
        assert made.dtype == dtype and made.dtype is made.dtype and made.dtype is not dtype
        assert repr(made.dtype) == repr(dtype)
