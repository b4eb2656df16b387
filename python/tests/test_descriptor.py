import pytest

import tervox
from tervox import Descriptor, InvalidDescriptorError

# float32 [4], row-major, one 16-byte CPU buffer aligned to 64, version 1.0 (53 bytes).
EXAMPLE = bytes.fromhex(
    "54564f58" "01" "00" "35000000" "00000000" "03" "01" "01000000"
    "0400000000000000" "0000000000000000" "01"
    "1000000000000000" "40000000" "00" "00" "00" "00"
)
# float32 [None, 2] with a 16-byte buffer.
DYNAMIC = bytes.fromhex(
    "54564f58" "01" "00" "3d000000" "00000000" "03" "01" "02000000"
    "ffffffffffffffff" "0200000000000000" "0000000000000000" "01"
    "1000000000000000" "40000000" "00" "00" "00" "00"
)
# A composite head: layout 0x0B (group of 2 members), no buffers.
COMPOSITE = bytes.fromhex(
    "54564f58" "01" "00" "2d000000" "00000000" "03" "0b" "01000000"
    "0400000000000000" "0000000000000000"
    "03" "00" "0000" "02000000" "00"
)


def test_decode_example_and_round_trip():
    d = Descriptor.decode(EXAMPLE)
    assert (d.shape, d.ndim, d.size, d.buffer_count, d.byte_offset, d.version) == ((4,), 1, 4, 1, 0, (1, 0))
    assert d.encode() == EXAMPLE
    assert d.encoded_len == 53
    assert Descriptor.decode(EXAMPLE + b"xyz") == d
    assert repr(d) == "tervox.Descriptor(dtype=float32, shape=(4,), layout='row_major', buffers=1)"


def siphash13(data):
    """SipHash-1-3 with both keys zero, as a signed 64-bit value (-1 becomes -2)."""
    mask = (1 << 64) - 1

    def rotl(x, b):
        return ((x << b) | (x >> (64 - b))) & mask

    v = [0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261, 0x7465646279746573]

    def rnd():
        v[0] = (v[0] + v[1]) & mask; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32)
        v[2] = (v[2] + v[3]) & mask; v[3] = rotl(v[3], 16); v[3] ^= v[2]
        v[0] = (v[0] + v[3]) & mask; v[3] = rotl(v[3], 21); v[3] ^= v[0]
        v[2] = (v[2] + v[1]) & mask; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32)

    tail = len(data) % 8
    for i in range(0, len(data) - tail, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v[3] ^= m
        rnd()
        v[0] ^= m
    m = (len(data) & 0xFF) << 56 | int.from_bytes(data[len(data) - tail:], "little")
    v[3] ^= m
    rnd()
    v[0] ^= m
    v[2] ^= 0xFF
    for _ in range(3):
        rnd()
    h = v[0] ^ v[1] ^ v[2] ^ v[3]
    h = h - (1 << 64) if h >> 63 else h
    return -2 if h == -1 else h


def feed(size, alignment, kind, sync, memory, kind_byte=None, memory_byte=None):
    out = size.to_bytes(8, "little") + alignment.to_bytes(4, "little") + kind.to_bytes(8, "little")
    if kind_byte is not None:
        out += bytes([kind_byte])
    out += sync.to_bytes(8, "little") + memory.to_bytes(8, "little")
    if memory_byte is not None:
        out += bytes([memory_byte])
    return out


def with_shard(parent, offset):
    body = bytearray(EXAMPLE)
    body[6:10] = (len(EXAMPLE) + 16).to_bytes(4, "little")
    body[10:14] = (0x02).to_bytes(4, "little")
    return bytes(body) + parent.to_bytes(8, "little") + offset.to_bytes(8, "little")


def test_sections():
    d = Descriptor.decode(EXAMPLE)
    assert (d.shard, d.statistics, d.extension_type) == (None, None, None)
    d = Descriptor.decode(with_shard(8, 4))
    assert d.shard.parent_shape == (8,) and d.shard.shard_offset == (4,)
    assert d.shard is not d.shard
    assert d.encode() == with_shard(8, 4)


def test_composite_head():
    d = Descriptor.decode(COMPOSITE)
    assert d.buffer_count == 0 and d.buffer_handles == ()
    assert d.device == tervox.Device("cpu", 0) and d.device.memory_class == "standard"
    assert "layout='composite', buffers=0" in repr(d)


def test_dtype_device_and_handles():
    d = Descriptor.decode(EXAMPLE)
    assert d.dtype is tervox.float32
    assert d.device == tervox.device.cpu and d.device is not d.device
    handles = d.buffer_handles
    assert len(handles) == 1 and handles is not d.buffer_handles
    h = handles[0]
    assert (h.byte_size, h.alignment, h.sync_mode, h.is_empty) == (16, 64, "producer_synced", False)
    assert h.device is h.device and h.device == d.device
    assert repr(h) == ("BufferHandle(byte_size=16, alignment=64, sync_mode='producer_synced', "
                       "device=tervox.Device(kind='cpu', device_id=0, memory_class='standard'))")
    assert h == d.buffer_handles[0] and hash(h) == hash(d.buffer_handles[0])
    assert (h == 1) is False and (h != 1) is True
    with pytest.raises(TypeError):
        h < h


# byte_size, alignment, device byte, sync byte, memory-class byte of one buffer entry.
def one_buffer(size, alignment, device, sync, memory):
    body = bytearray(EXAMPLE)
    body[37:53] = (size.to_bytes(8, "little") + alignment.to_bytes(4, "little")
                   + bytes([device, sync, memory, 0]))
    return bytes(body)


def test_buffer_handle_hash_is_fixed_and_ignores_device_id():
    a = Descriptor.decode(one_buffer(16, 64, 1, 1, 0)).buffer_handles[0]
    assert a.sync_mode == "event" and a.device.kind == "cuda"
    assert a == Descriptor.decode(one_buffer(16, 64, 1, 1, 0)).buffer_handles[0]
    assert a != Descriptor.decode(one_buffer(16, 64, 1, 2, 0)).buffer_handles[0]
    assert a != Descriptor.decode(one_buffer(16, 64, 0xF1, 1, 0)).buffer_handles[0]
    p1 = Descriptor.decode(one_buffer(0, 1, 0xF1, 0, 0xF2)).buffer_handles[0]
    p2 = Descriptor.decode(one_buffer(0, 1, 0xF2, 0, 0xF2)).buffer_handles[0]
    assert p1 != p2 and p1.is_empty
    assert hash(Descriptor.decode(EXAMPLE).buffer_handles[0]) == siphash13(feed(16, 64, 0, 0, 0))
    assert hash(a) == siphash13(feed(16, 64, 1, 1, 0))
    assert hash(p1) == siphash13(feed(0, 1, 9, 0, 4, 0xF1, 0xF2))
    assert hash(p2) == siphash13(feed(0, 1, 9, 0, 4, 0xF2, 0xF2))


def test_dynamic_dimension():
    d = Descriptor.decode(DYNAMIC)
    assert d.size is None and d.shape == (None, 2)
    assert "shape=(None, 2)" in repr(d)


@pytest.mark.parametrize("data,prefix", [
    (b"", "cannot decode: "),
    (EXAMPLE[:9], "cannot decode: descriptor truncated"),
    (b"\x00\x01\x0a\xff" + EXAMPLE[4:], "cannot decode: "),
])
def test_decode_errors(data, prefix):
    with pytest.raises(InvalidDescriptorError) as e:
        Descriptor.decode(data)
    assert str(e.value).startswith(prefix)


@pytest.mark.parametrize("data", [bytearray(EXAMPLE), memoryview(EXAMPLE), "x"])
def test_decode_takes_bytes_only(data):
    with pytest.raises(TypeError) as e:
        Descriptor.decode(data)
    assert "data" in str(e.value)


def test_comparison_and_hash():
    d = Descriptor.decode(EXAMPLE)
    assert d == Descriptor.decode(EXAMPLE)
    assert d != Descriptor.decode(DYNAMIC)
    assert (d == 1) is False and (d != 1) is True
    with pytest.raises(TypeError):
        d < d
    with pytest.raises(TypeError):
        hash(d)


def test_not_equal_negates_equal_also_for_the_same_object():
    nan = float("nan")
    stats = tervox.Statistics(value_min=nan, value_max=nan, value_abs_max=nan)
    d = tervox.Tensor(bytes(4), tervox.uint8, [4], statistics=stats).descriptor
    assert (d == d, d != d) == (False, True)


def test_not_constructible_not_subclassable():
    with pytest.raises(TypeError):
        Descriptor()
    with pytest.raises(TypeError):
        class D(Descriptor):
            pass
    assert Descriptor.__module__ == "builtins"
    assert Descriptor.decode.__text_signature__ == "($cls, data)"
    assert Descriptor.encode.__text_signature__ == "($self)"


def test_constants():
    assert tervox.MIN_BUFFER_ALIGNMENT == 64 and tervox.PAGE_ALIGNMENT == 4096
    names = tervox.__all__
    i = names.index("BufferHandle")
    assert names[i:i + 3] == ["BufferHandle", "MIN_BUFFER_ALIGNMENT", "PAGE_ALIGNMENT"]
    with pytest.raises(TypeError):
        tervox.BufferHandle()
