"""Tensors made from bytes the constructor never saw (a file, a stream, a native capsule) meet
the constructor's buffer checks: a shape or layout claiming more than its buffers hold is
refused with the constructor's error, and consistent tensors come through as before."""

import struct

import pytest

import tervox
from helpers import bindtest, csr, f32, patched

bt = bindtest()

F32_1000 = lambda: tervox.Tensor(struct.pack("1000f", *range(1000)), tervox.float32, [1000])  # noqa: E731

# (tensor maker, descriptor patch of the same encoded length, error, text)
SAME_LENGTH = [
    (F32_1000, {"shape": [22248]}, tervox.BufferError,
     "buffer too small: need at least 88992 bytes for 22248 elements of float32, got 4000"),
    # A count beyond 64 bits is never met.
    (lambda: f32((2, 500)), {"shape": [2**62, 2**62]}, tervox.BufferError,
     f"buffer too small: need at least {2**64 - 1} bytes for {2**64 - 1} elements of float32, got 4000"),
    (lambda: tervox.Tensor(bytes(2), tervox.bool, [10]), {"shape": [17]}, tervox.BufferError,
     "buffer too small: need at least 3 bytes for 17 elements of bool, got 2"),
    (csr, {"sizes": {2: 16}}, tervox.BufferError,
     "buffer 2 (row_ptr) is 16 bytes, but this csr layout implies at least 24"),
    (csr, {"shape": [5, 2]}, tervox.BufferError,
     "buffer 2 (row_ptr) is 24 bytes, but this csr layout implies at least 48"),
]


def through_file(data, tmp_path):
    path = tmp_path / "patched.tvx"
    path.write_bytes(data)
    return list(tervox.load(str(path)).values())


def saved(t, tmp_path):
    path = tmp_path / "t.tvx"
    tervox.save(str(path), {"t": t})
    return path.read_bytes()


def streamed(t, tmp_path):
    w = tervox.StreamWriter()
    w.write(t)
    w.finish()
    return w.getvalue()


def through_stream(data, tmp_path):
    return list(tervox.StreamReader(data))


ROADS = [(saved, through_file), (streamed, through_stream)]


def replaced(data, t, patch):
    enc = t.descriptor.encode()
    assert data.count(enc) == 1
    bad = patched(t, **patch)
    assert len(bad) == len(enc)
    return data.replace(enc, bad)


@pytest.mark.parametrize("write,read", ROADS, ids=["load", "stream"])
@pytest.mark.parametrize("make,patch,error,text", SAME_LENGTH)
def test_readers_refuse_what_the_constructor_refuses(write, read, make, patch, error, text, tmp_path):
    t = make()
    data = replaced(write(t, tmp_path), t, patch)
    with pytest.raises(error) as e:
        read(data, tmp_path)
    assert type(e.value) is error and str(e.value) == text


@pytest.mark.parametrize("make,patch,error,text", SAME_LENGTH + [
    (csr, {"buffers": 2}, tervox.InvalidDescriptorError,
     "a csr layout needs 3 buffer(s), but 2 were supplied; pass the rest via aux_buffers=[...]"),
])
def test_from_tervox_refuses_what_the_constructor_refuses(make, patch, error, text):
    foreign = bt.tensor_from_descriptor(patched(make(), **patch), 0)
    with pytest.raises(error) as e:
        tervox.from_tervox(foreign)
    assert type(e.value) is error and str(e.value) == text


CONSISTENT = [
    F32_1000,
    csr,
    lambda: f32((2, 3), layout=tervox.ColMajorLayout()),
    # Longer than needed, a dynamic dimension, and an empty tensor are all accepted by the constructor.
    lambda: tervox.Tensor(bytes(25), tervox.float32, [2, 3]),
    lambda: tervox.Tensor(b"", tervox.float32, [None, 3]),
    lambda: tervox.Tensor(b"", tervox.float64, [0]),
    lambda: tervox.Tensor(bytes(2), tervox.dtype.int4, [3]),
]


@pytest.mark.parametrize("make", CONSISTENT)
def test_consistent_tensors_come_through_every_road(make, tmp_path):
    t = make()
    for write, read in ROADS:
        [got] = read(write(t, tmp_path), tmp_path)
        assert got.descriptor == t.descriptor
    assert tervox.from_tervox(t).descriptor == t.descriptor
