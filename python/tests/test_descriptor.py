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
    assert d.buffer_count == 0
    assert "layout='composite', buffers=0" in repr(d)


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
