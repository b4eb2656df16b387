import pytest

bt = pytest.importorskip("_tervox_bindtest")

REFUSAL = (
    "{} is {}-byte aligned, below the 64-byte minimum the format requires; pass copy=None (the default) to "
    "copy it into an aligned allocation, or allocate the source inside a `with tervox.aligned_allocator():` "
    "block so no copy is needed"
)


@pytest.mark.parametrize("address,length,expected", [
    (0x1041, 0, 1),
    (0x1040, 10, 64),
    (0x1008, 10, 8),
    (0x3001, 1, 1),
    (0x1800, 1, 2048),
    (0x1000, 1, 4096),
    (0x2000, 1, 4096),
    (0x12345000, 7, 4096),
])
def test_store_alignment(address, length, expected):
    assert bt.store_alignment(address, length) == expected


def offset_with_remainder(source, remainder):
    base = bt.buffer_address(source)
    return (remainder - base) % 64


DATA = bytearray(range(256)) * 2


@pytest.mark.parametrize("remainder,length,copy,borrowed", [
    (0, 100, None, True),
    (0, 100, False, True),
    (0, 100, True, False),
    (8, 100, None, False),
    (8, 100, True, False),
    (1, 0, False, True),
    (1, 0, None, True),
    (1, 0, True, False),
])
def test_ingest_rule(remainder, length, copy, borrowed):
    off = offset_with_remainder(DATA, remainder)
    is_borrowed, address, keeps_owner, contents = bt.ingest(DATA, off, length, copy, "array")
    assert is_borrowed == borrowed == keeps_owner
    assert contents == bytes(DATA[off:off + length])
    if borrowed:
        assert address == bt.buffer_address(DATA) + off
    elif length:
        assert address % 64 == 0


@pytest.mark.parametrize("remainder,alignment", [(8, 8), (1, 1), (32, 32), (48, 16)])
def test_ingest_refuses_misaligned_without_copy(remainder, alignment):
    off = offset_with_remainder(DATA, remainder)
    # The hooks live in their own extension, with its own copy of the exception classes.
    with pytest.raises(ValueError) as e:
        bt.ingest(DATA, off, 100, False, "matrix.data")
    assert type(e.value).__qualname__ == "CopyRequiredError"
    assert str(e.value) == REFUSAL.format("matrix.data", alignment)


def test_large_copy_uses_aligned_block():
    big = bytearray(b"\x5a") * (5 << 20)
    off = offset_with_remainder(big, 8)
    is_borrowed, address, _, contents = bt.ingest(big, off, (3 << 20) + 5, None, "values")
    assert not is_borrowed and address % (2 << 20) == 0
    assert contents == b"\x5a" * ((3 << 20) + 5)


def test_failed_allocation_is_memory_error():
    # Nothing is read: the block for the copy cannot be had, so the copy never starts.
    off = offset_with_remainder(DATA, 8)
    with pytest.raises(MemoryError):
        bt.ingest(DATA, off, 1 << 50, None, "values")


def test_length_past_limit_is_internal_fault():
    off = offset_with_remainder(DATA, 8)
    with pytest.raises(bt.InternalFault):
        bt.ingest(DATA, off, (1 << 63) - 63, True, "values")


def test_handler_entry_points():
    assert bt.handler_checks() == [0, True, True, True, True, True]


# Blocks a reader filled become the tensors' own stores: small, mid-sized and huge-page sized
# buffers outlive the reader with their bytes intact (saved again, they give the same file).
@pytest.mark.parametrize("size", [10, 100_000, (3 << 20) + 7])
def test_loaded_blocks_are_kept(tmp_path, size):
    import tervox

    data = bytes(range(251)) * (size // 251) + bytes(size % 251)
    first, second = tmp_path / "a.tvox", tmp_path / "b.tvox"
    tervox.save(str(first), {"a": tervox.Tensor(data, tervox.uint8, [size])})
    loaded = tervox.load(str(first))["a"]
    assert loaded.buffer_handles[0].alignment >= 64
    tervox.save(str(second), {"a": loaded})
    assert second.read_bytes() == first.read_bytes()
