import struct
import sys

import pytest

import tervox
from tervox import BufferError as TvBufferError
from tervox import InvalidDescriptorError, UnsupportedError

F32 = tervox.float32

COMPOSITE_TEXT = (
    "a composite layout cannot be given to tervox.Tensor: a composite head owns no buffers, which this class "
    "cannot represent. Use tervox.Composite, which holds a head and its members together (ADR-036)."
)
NOT_BYTES = "expected bytes, bytearray, or buffer-compatible object"


# The default device is the constant published in sys.modules (a re-import makes new constants).
def test_basic_construction_keeps_given_objects():
    t = tervox.Tensor(struct.pack("6f", *range(6)), F32, [2, 3])
    assert t.dtype is tervox.float32
    assert t.device is sys.modules["tervox.device"].cpu
    assert (t.shape, t.ndim, t.size) == ((2, 3), 2, 6)
    assert t.buffer_count == 1
    (h,) = t.buffer_handles
    assert (h.byte_size, h.alignment, h.sync_mode) == (24, 64, "producer_synced")


def test_explicit_none_is_omission():
    t = tervox.Tensor(bytes(4), F32, [1], None, aux_buffers=None, layout=None, quantization=None,
                      statistics=None, shard=None, extension_type=None)
    assert t.device is sys.modules["tervox.device"].cpu


@pytest.mark.parametrize("make", [bytearray, memoryview, lambda b: memoryview(bytearray(b))],
                         ids=["bytearray", "memoryview", "memoryview-of-bytearray"])
def test_bytes_like_sources_are_copied(make):
    src = make(bytes(range(24)))
    t = tervox.Tensor(src, tervox.uint8, [24])
    if not isinstance(src, bytes) and not (isinstance(src, memoryview) and src.readonly):
        src[0] = 0xFF
    assert str(t).startswith("[ 0  1  2")
    assert t.buffer_handles[0].byte_size == 24


def test_bytearray_change_after_construction_does_not_show():
    src = bytearray(24)
    t = tervox.Tensor(src, tervox.uint8, [24])
    src[0] = 7
    src.extend(b"x" * 4096)  # resizing is allowed again once construction returned
    assert str(t).startswith("[0 0 0")


def numpy_strided():
    np = pytest.importorskip("numpy")
    return np.zeros(8, dtype=np.uint8)[::2]


@pytest.mark.parametrize("make", [lambda: memoryview(bytearray(8))[::2], numpy_strided],
                         ids=["memoryview", "numpy"])
def test_non_contiguous_exporter_refused(make):
    with pytest.raises(TvBufferError) as e:
        tervox.Tensor(make(), tervox.uint8, [4])
    assert str(e.value) == NOT_BYTES
    with pytest.raises(TvBufferError) as e:
        tervox.Tensor(bytes(4), tervox.uint8, [4], aux_buffers=[make()])
    assert str(e.value) == "aux_buffers[0]: expected bytes, bytearray, or a buffer-compatible object"


@pytest.mark.parametrize("dtype,shape,need", [
    (tervox.bool, [10], 2),
    (tervox.dtype.int4, [3], 2),
    (tervox.dtype.float6_e2m3, [5], 6),
    (tervox.float64, [], 8),
    (F32, [2, 3], 24),
    (F32, [0, 3], 0),
])
def test_dense_size_minimum(dtype, shape, need):
    tervox.Tensor(bytes(need), dtype, shape)
    if need:
        with pytest.raises(TvBufferError) as e:
            tervox.Tensor(bytes(need - 1), dtype, shape)
        count = 1
        for d in shape:
            count *= d
        assert str(e.value) == (f"buffer too small: need at least {need} bytes for {count} elements of "
                                f"{dtype.name}, got {need - 1}")


def test_longer_buffer_accepted_and_recorded():
    t = tervox.Tensor(bytes(25), F32, [2, 3])
    assert t.buffer_handles[0].byte_size == 25


def test_dynamic_dimension_skips_size_check_and_empty_alignment():
    t = tervox.Tensor(b"", F32, [None, 3])
    assert t.shape == (None, 3) and t.size is None
    t = tervox.Tensor(b"", F32, [0])
    assert t.buffer_handles[0].alignment == 1


def test_huge_shape_never_fits():
    with pytest.raises(TvBufferError) as e:
        tervox.Tensor(bytes(8), F32, [2**62, 8])
    assert str(e.value).startswith("buffer too small: need at least 18446744073709551615 bytes")


# Binding conversions come first, in the order dtype, shape, device, aux_buffers, statistics,
# shard, extension_type; then Tensor::new's steps.
@pytest.mark.parametrize("kwargs,exc,text", [
    (dict(buffer=bytes(4), dtype="float32", shape=[1]), TypeError, "dtype"),
    (dict(buffer=bytes(4), dtype=F32, shape="ab"), TypeError, "shape"),
    (dict(buffer=bytes(4), dtype=F32, shape=[1.5]), TypeError, "shape"),
    (dict(buffer=bytes(4), dtype=F32, shape=[2**63]), OverflowError, None),
    (dict(buffer=bytes(4), dtype=F32, shape=[1], device="cpu"), TypeError, "device"),
    (dict(buffer=bytes(4), dtype=F32, shape=[1], aux_buffers="ab"), TypeError, "aux_buffers"),
    (dict(buffer=bytes(4), dtype=F32, shape=[-1], statistics=1), TypeError, "statistics"),
    (dict(buffer=bytes(4), dtype=F32, shape=[-1], shard=1), TypeError, "shard"),
    (dict(buffer=bytes(4), dtype=F32, shape=[-1], extension_type=1), TypeError, "extension_type"),
    (dict(buffer="abcd", dtype=F32, shape=[1]), TvBufferError, NOT_BYTES),
    (dict(buffer=5, dtype=F32, shape=[1]), TvBufferError, NOT_BYTES),
    (dict(buffer=bytes(4), dtype=F32, shape=[1], aux_buffers=[b"", 5]), TvBufferError,
     "aux_buffers[1]: expected bytes, bytearray, or a buffer-compatible object"),
])
def test_argument_refusals(kwargs, exc, text):
    with pytest.raises(exc) as e:
        tervox.Tensor(**kwargs)
    if text is not None:
        assert text in str(e.value)


def test_composite_layout_refused_before_buffer():
    with pytest.raises(UnsupportedError) as e:
        tervox.Tensor("not bytes", F32, [2], layout=tervox.CompositeLayout("group", 2))
    assert str(e.value) == COMPOSITE_TEXT


def test_not_a_layout_is_type_error():
    with pytest.raises(TypeError):
        tervox.Tensor(bytes(4), F32, [1], layout=3)


def test_negative_shape_before_buffer():
    with pytest.raises(InvalidDescriptorError):
        tervox.Tensor("x", F32, [-1])


def test_extension_pairing():
    with pytest.raises(InvalidDescriptorError) as e:
        tervox.Tensor(bytes(4), tervox.Dtype.from_tag(0xF2), [4])
    assert str(e.value) == ("dtype 0xF2 is a private extension type, which must describe itself: "
                            "pass extension_type=tervox.ExtensionType(...)")
    with pytest.raises(InvalidDescriptorError) as e:
        tervox.Tensor(bytes(4), F32, [1], extension_type=tervox.ExtensionType(8))
    assert str(e.value) == ("extension_type= was given but dtype float32 is not a private extension type "
                            "(tag 0xF0-0xFE); the section describes the dtype and cannot stand alone")


def test_extension_dense_size_from_section():
    ext = tervox.ExtensionType(4)
    t = tervox.Tensor(bytes(2), tervox.Dtype.from_tag(0xF2), [3], extension_type=ext)
    assert t.extension_type is not None
    with pytest.raises(TvBufferError) as e:
        tervox.Tensor(bytes(1), tervox.Dtype.from_tag(0xF2), [3], extension_type=ext)
    assert str(e.value) == "buffer too small: need at least 2 bytes for 3 elements of extension, got 1"


def test_quantization_checks():
    q = tervox.PerChannelAffine.symmetric(0, 0)
    with pytest.raises(InvalidDescriptorError) as e:
        tervox.Tensor(bytes(4), tervox.int8, [4], quantization=q, aux_buffers=[bytes(64)])
    assert str(e.value) == ("invalid quantization: quantization parameter buffer index 0 aliases the tensor "
                            "data buffer index")
    q = tervox.PerChannelAffine.symmetric(0, 2)
    with pytest.raises(InvalidDescriptorError) as e:
        tervox.Tensor(bytes(4), tervox.int8, [2, 2], layout=tervox.CsrLayout(2),
                      aux_buffers=[bytes(16), bytes(24), bytes(8)], quantization=q)
    assert str(e.value) == ("quantization buffer index 2 is inside the csr layout's own buffers (indices 0..2); "
                            "quantization parameters must come after them")
    q = tervox.PerChannelAffine.symmetric(0, 1)
    t = tervox.Tensor(bytes(4), tervox.int8, [4], quantization=q, aux_buffers=[bytes(16)])
    assert t.quantization == q


def test_too_many_buffers_refused_by_descriptor():
    with pytest.raises(InvalidDescriptorError) as e:
        tervox.Tensor(bytes(4), tervox.uint8, [4], aux_buffers=[b""] * 255)
    assert str(e.value).startswith("invalid tensor descriptor: ")


def test_shard_rank_mismatch_refused_by_descriptor():
    with pytest.raises(InvalidDescriptorError) as e:
        tervox.Tensor(bytes(4), tervox.uint8, [4], shard=tervox.Shard([8, 8], [0, 0]))
    assert str(e.value).startswith("invalid tensor descriptor: invalid shape or stride: ")


def test_sections_are_kept():
    t = tervox.Tensor(bytes(4), tervox.uint8, [4], shard=tervox.Shard([8], [4]),
                      statistics=tervox.Statistics(nnz=3))
    assert t.shard.parent_shape == (8,) and t.statistics.nnz == 3


def test_default_device_lookup_failure_propagates(monkeypatch):
    monkeypatch.delitem(sys.modules, "tervox.device")
    with pytest.raises(KeyError):
        tervox.Tensor(bytes(4), F32, [1])


# Layout validation: the first failure in its order.
CSR = tervox.CsrLayout


@pytest.mark.parametrize("layout,dtype,shape,aux,data_len,exc,text", [
    (CSR(2), F32, [2, 2], [bytes(16), bytes(16)], 8, TvBufferError,
     "buffer 2 (row_ptr) is 16 bytes, but this csr layout implies at least 24"),
    (tervox.CooLayout(2), F32, [2, 2], [], 8, InvalidDescriptorError,
     "a coo layout needs 2 buffer(s), but 1 were supplied; pass the rest via aux_buffers=[...]"),
    (tervox.CooLayout(3), F32, [2, 2], [bytes(47)], 12, TvBufferError,
     "buffer 1 (indices) is 47 bytes, but this coo layout implies at least 48"),
    (tervox.CooLayout(3), F32, [2, 2], [bytes(48)], 11, TvBufferError,
     "buffer 0 (values) is 11 bytes, but this coo layout implies at least 12"),
    (tervox.CsfLayout(2, [0, 1, 2]), F32, [2, 2, 2], [bytes(15), b"", b"", b"", b"", bytes(16)], 8,
     TvBufferError, "buffer 1 (pos) is 15 bytes, but this csf layout implies at least 16"),
    (tervox.CsfLayout(2, [0, 1, 2]), F32, [2, 2, 2], [bytes(16), b"", b"", b"", b"", bytes(15)], 8,
     TvBufferError, "buffer 6 (crd) is 15 bytes, but this csf layout implies at least 16"),
    (tervox.CsfLayout(2, [0, 1, 2]), F32, [2, 2, 2], [bytes(16)] * 4, 8, InvalidDescriptorError,
     "a csf layout needs 7 buffer(s), but 5 were supplied; pass the rest via aux_buffers=[...]"),
    (tervox.BlockPagedLayout(16, 2, 0, 3), tervox.uint8, [5, 4, 8], [b"", bytes(16)], 1023, TvBufferError,
     "buffer 0 (page_pool) is 1023 bytes, but this block_paged layout implies at least 1024"),
    (tervox.BlockPagedLayout(16, 2, 0, 3), tervox.uint8, [5, 4, 8], [b"", bytes(15)], 1024, TvBufferError,
     "buffer 2 (seq_ptr) is 15 bytes, but this block_paged layout implies at least 16"),
    (tervox.BlockPagedLayout(16, 2, 0, 3, block_table_index_type="uint64"), tervox.uint8, [5, 4, 8],
     [b"", bytes(31)], 1024, TvBufferError,
     "buffer 2 (seq_ptr) is 31 bytes, but this block_paged layout implies at least 32"),
    (tervox.CscLayout(2), F32, [2], [bytes(16), bytes(0)], 8, InvalidDescriptorError,
     "layout does not match this tensor's shape: "),
])
def test_layout_validation(layout, dtype, shape, aux, data_len, exc, text):
    with pytest.raises(exc) as e:
        tervox.Tensor(bytes(data_len), dtype, shape, layout=layout, aux_buffers=aux)
    assert str(e.value).startswith(text)


@pytest.mark.parametrize("layout,dtype,shape,aux,data_len", [
    (CSR(2), F32, [2, 2], [bytes(16), bytes(24)], 8),
    (CSR(2), F32, [None, 2], [bytes(16), b""], 8),
    (tervox.CsfLayout(2, [0, 1, 2]), F32, [2, 2, 2], [bytes(16), b"", b"", b"", b"", bytes(16)], 8),
    (tervox.BlockPagedLayout(16, 2, 0, 3), tervox.uint8, [5, 4, 8], [b"", bytes(16)], 1024),
    (tervox.CooLayout(0), F32, [2, 2], [b""], 0),
    (CSR(2), F32, [2, 2], [bytes(16), bytes(24), bytes(4), bytes(100)], 8),
])
def test_layout_validation_passes(layout, dtype, shape, aux, data_len):
    t = tervox.Tensor(bytes(data_len), dtype, shape, layout=layout, aux_buffers=aux)
    assert t.buffer_count == 1 + len(aux)
    assert [h.byte_size for h in t.buffer_handles] == [data_len] + [len(a) for a in aux]


# Each row fails two checks; the earlier one in the constructor's order is reported.
EXT = tervox.Dtype.from_tag(0xF2)
SCALE_0 = tervox.PerChannelAffine.symmetric(0, 0)


@pytest.mark.parametrize("kwargs,exc,text", [
    (dict(buffer=bytes(4), dtype=F32, shape=[-1], layout=tervox.CompositeLayout("group", 2)),
     InvalidDescriptorError, "shape dimensions must be non-negative, got -1; use None for a dynamic dimension"),
    (dict(buffer="x", dtype=EXT, shape=[4]), TvBufferError, NOT_BYTES),
    (dict(buffer=bytes(1), dtype=F32, shape=[4], extension_type=tervox.ExtensionType(8)), InvalidDescriptorError,
     "extension_type= was given but dtype float32 is not a private extension type (tag 0xF0-0xFE); the section "
     "describes the dtype and cannot stand alone"),
    (dict(buffer=bytes(1), dtype=F32, shape=[2, 3], aux_buffers=[5]), TvBufferError,
     "buffer too small: need at least 24 bytes for 6 elements of float32, got 1"),
    (dict(buffer=bytes(8), dtype=F32, shape=[2, 2], layout=CSR(2), aux_buffers=[5]), TvBufferError,
     "aux_buffers[0]: expected bytes, bytearray, or a buffer-compatible object"),
    (dict(buffer=bytes(8), dtype=F32, shape=[2], layout=tervox.CscLayout(2), aux_buffers=[]), InvalidDescriptorError,
     "layout does not match this tensor's shape: invalid layout descriptor: CSC layout requires rank 2, got rank 1"),
    (dict(buffer=b"", dtype=F32, shape=[2, 2], layout=CSR(2), aux_buffers=[b""]), InvalidDescriptorError,
     "a csr layout needs 3 buffer(s), but 2 were supplied; pass the rest via aux_buffers=[...]"),
    (dict(buffer=bytes(8), dtype=tervox.int8, shape=[2, 2], layout=CSR(2), aux_buffers=[bytes(16), bytes(16), bytes(8)],
          quantization=tervox.PerChannelAffine.symmetric(0, 2)), TvBufferError,
     "buffer 2 (row_ptr) is 16 bytes, but this csr layout implies at least 24"),
    (dict(buffer=bytes(4), dtype=tervox.int8, shape=[4], aux_buffers=[b""] * 255, quantization=5), InvalidDescriptorError,
     "expected a quantization descriptor (PerTensorAffine, PerChannelAffine, PerBlockAffine, NF4, or MXFP), got int"),
    (dict(buffer=bytes(2), dtype=tervox.int8, shape=[2, 2], layout=CSR(2), aux_buffers=[bytes(16), bytes(24)],
          quantization=SCALE_0), InvalidDescriptorError,
     "invalid quantization: quantization parameter buffer index 0 aliases the tensor data buffer index"),
    (dict(buffer=bytes(4), dtype=tervox.int8, shape=[4], aux_buffers=[b""] * 255, quantization=SCALE_0),
     InvalidDescriptorError, "invalid quantization: quantization parameter buffer index 0 aliases the tensor data buffer index"),
], ids=["shape<layout", "buffer<pairing", "pairing<size", "size<aux", "aux<validation", "layout-shape<count",
        "count<sizes", "validation<quantization", "extract<descriptor", "placement<indices", "placement<descriptor"])
def test_check_order(kwargs, exc, text):
    with pytest.raises(exc) as e:
        tervox.Tensor(**kwargs)
    assert type(e.value) is exc
    assert str(e.value) == text


def test_default_device_not_a_device_before_shape(monkeypatch):
    fake = type(sys)("fake_device")
    fake.cpu = "cpu"
    monkeypatch.setitem(sys.modules, "tervox.device", fake)
    with pytest.raises(TypeError):
        tervox.Tensor(bytes(4), F32, [-1])


# The exports taken while reading the arguments end with the call, also when it fails late:
# a bytearray whose export leaked could never be resized again.
@pytest.mark.parametrize("layout,shape", [(None, [4]), (None, [100]), (CSR(2), [2, 2])],
                         ids=["success", "dense-size", "layout-validation"])
def test_exports_end_with_the_call(layout, shape):
    data, aux = bytearray(16), bytearray(8)
    try:
        tervox.Tensor(data, F32, shape, layout=layout, aux_buffers=[aux])
    except (TvBufferError, InvalidDescriptorError):
        pass
    data.extend(b"x")
    aux.extend(b"x")
