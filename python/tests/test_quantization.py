import struct
import sys

import numpy as np
import pytest

import tervox
from tervox import MXFP, NF4, InvalidDescriptorError, PerBlockAffine, PerChannelAffine, PerTensorAffine

CLASSES = [PerTensorAffine, PerChannelAffine, PerBlockAffine, NF4, MXFP]
U32_MAX = 0xFFFFFFFF


def block_size_error(size, tag, low, high):
    return f"invalid block_size {size} for scheme 0x{tag:02X}: must be a power of two in [{low}, {high}]"


def test_registration():
    all_ = tervox.__all__
    start = all_.index("decode_quantization")
    assert all_[start:start + 6] == ["decode_quantization", *(c.__name__ for c in CLASSES)]
    assert tervox.decode_quantization.__module__ == "tervox"
    assert tervox.decode_quantization.__text_signature__ == "(data)"
    for cls in CLASSES:
        assert (cls.__module__, cls.__bases__) == ("builtins", (object,))
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


@pytest.mark.parametrize("cls", [PerChannelAffine, PerBlockAffine])
def test_static_method_classes_refuse_instantiation(cls):
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls(0, 1)


@pytest.mark.parametrize("owner,signature", [
    (PerTensorAffine, "(scale, zero_point)"),
    (NF4, "(axis, block_size, scale_buffer_index)"),
    (MXFP, "(axis, block_size, scale_buffer_index)"),
    (PerChannelAffine.symmetric, "(axis, scale_buffer_index)"),
    (PerChannelAffine.asymmetric, "(axis, scale_buffer_index, zero_point_buffer_index)"),
    (PerBlockAffine.symmetric, "(axis, block_size, scale_buffer_index, scale_type)"),
    (PerBlockAffine.asymmetric, "(axis, block_size, scale_buffer_index, zero_point_buffer_index, scale_type)"),
])
def test_text_signatures(owner, signature):
    assert owner.__text_signature__ == signature


def test_encode_signature():
    assert NF4.encode.__text_signature__ == "($self)"


def test_objects_are_immutable():
    q = NF4(1, 8, 1)
    with pytest.raises(AttributeError):
        q.axis = 2
    with pytest.raises(AttributeError):
        q.extra = 2


# --- per-tensor ---------------------------------------------------------------------------------

@pytest.mark.parametrize("scale,zero_point,text", [
    (0.5, 0, "PerTensorAffine(scale=0.5, zero_point=0)"),
    (2.0, -3, "PerTensorAffine(scale=2, zero_point=-3)"),
    (-0.5, 3, "PerTensorAffine(scale=-0.5, zero_point=3)"),
    (0.02, 128, "PerTensorAffine(scale=0.02, zero_point=128)"),
    (1e-10, 2**31 - 1, "PerTensorAffine(scale=0.0000000001, zero_point=2147483647)"),
    (3e38, -2**31, "PerTensorAffine(scale=300000000000000000000000000000000000000, zero_point=-2147483648)"),
    (1e-45, 0, "PerTensorAffine(scale=0.000000000000000000000000000000000000000000001, zero_point=0)"),
    (7, 0, "PerTensorAffine(scale=7, zero_point=0)"),
    (np.float32(1.5), 0, "PerTensorAffine(scale=1.5, zero_point=0)"),
])
def test_per_tensor_repr(scale, zero_point, text):
    q = PerTensorAffine(scale, zero_point)
    assert repr(q) == text
    assert q.zero_point == zero_point


def test_per_tensor_scale_is_f32_rounded():
    q = PerTensorAffine(scale=0.02, zero_point=128)
    assert q.scale == struct.unpack("<f", struct.pack("<f", 0.02))[0]
    assert q.scale != 0.02 and abs(q.scale - 0.0199999996) < 1e-10


@pytest.mark.parametrize("scale,shown", [
    (0.0, "0"), (-0.0, "-0"), (float("nan"), "NaN"), (float("inf"), "inf"), (float("-inf"), "-inf"),
    (1e39, "inf"), (-1e39, "-inf"), (1e-50, "0"), (-1e-50, "-0"),
])
def test_per_tensor_scale_refusals(scale, shown):
    with pytest.raises(InvalidDescriptorError) as e:
        PerTensorAffine(scale, 0)
    assert str(e.value) == ("invalid quantization descriptor: per-tensor affine scale must be finite "
                            f"and non-zero, got {shown}")


@pytest.mark.parametrize("args,exc", [
    (("0.5", 0), TypeError), ((b"0.5", 0), TypeError), ((None, 0), TypeError), ((0.5, 2**31), OverflowError), ((0.5, 1.0), TypeError), ((0.5,), TypeError),
])
def test_per_tensor_conversion(args, exc):
    with pytest.raises(exc):
        PerTensorAffine(*args)


def test_per_tensor_is_unhashable_but_comparable():
    assert PerTensorAffine(0.5, 0) == PerTensorAffine(0.5, 0)
    assert PerTensorAffine(0.5, 0) != PerTensorAffine(0.5, 1)
    assert PerTensorAffine(0.5, 0) != PerTensorAffine(-0.5, 0)
    # Scales compare as the stored f32 values.
    assert PerTensorAffine(0.1, 0) == PerTensorAffine(0.10000000000000001, 0)
    with pytest.raises(TypeError):
        hash(PerTensorAffine(0.5, 0))
    assert PerTensorAffine.__hash__ is None


# --- per-channel and per-block ------------------------------------------------------------------

def test_per_channel():
    s = PerChannelAffine.symmetric(0, 1)
    assert (s.axis, s.scale_buffer_index, s.zero_point_buffer_index) == (0, 1, None)
    assert repr(s) == "PerChannelAffine.symmetric(axis=0, scale_buffer_index=1)"
    a = PerChannelAffine.asymmetric(axis=3, scale_buffer_index=1, zero_point_buffer_index=1)
    assert (a.axis, a.scale_buffer_index, a.zero_point_buffer_index) == (3, 1, 1)
    assert repr(a) == "PerChannelAffine.asymmetric(axis=3, scale_buffer_index=1, zero_point_buffer_index=1)"
    assert type(s) is type(a) is PerChannelAffine
    assert U32_MAX == PerChannelAffine.symmetric(U32_MAX, 1).axis


@pytest.mark.parametrize("make", [lambda: PerChannelAffine.symmetric(0, U32_MAX),
                                  lambda: PerChannelAffine.asymmetric(0, U32_MAX, 1)])
def test_per_channel_sentinel(make):
    with pytest.raises(InvalidDescriptorError) as e:
        make()
    assert str(e.value) == ("invalid quantization descriptor: scale_buffer_index must not be "
                            "0xFFFFFFFF (reserved sentinel)")


def test_per_block():
    s = PerBlockAffine.symmetric(1, 32, 1, tervox.float32)
    assert (s.axis, s.block_size, s.scale_buffer_index, s.zero_point_buffer_index) == (1, 32, 1, None)
    assert s.scale_type == tervox.float32 and s.scale_type is not tervox.float32
    assert s.scale_type is not s.scale_type
    assert repr(s) == ("PerBlockAffine.symmetric(axis=1, block_size=32, scale_buffer_index=1, "
                       "scale_type=tervox.float32)")
    a = PerBlockAffine.asymmetric(axis=0, block_size=2, scale_buffer_index=3,
                                  zero_point_buffer_index=4, scale_type=tervox.bfloat16)
    assert (a.block_size, a.zero_point_buffer_index, a.scale_type) == (2, 4, tervox.bfloat16)
    assert repr(a) == ("PerBlockAffine.asymmetric(axis=0, block_size=2, scale_buffer_index=3, "
                       "zero_point_buffer_index=4, scale_type=tervox.bfloat16)")


@pytest.mark.parametrize("size", [0, 1, 24, 3, 2**31 + 1])
def test_per_block_block_size(size):
    with pytest.raises(InvalidDescriptorError) as e:
        PerBlockAffine.symmetric(0, size, 1, tervox.float16)
    assert str(e.value) == block_size_error(size, 3, 2, U32_MAX)


@pytest.mark.parametrize("dtype,case", [
    (tervox.int8, "Int8"), (tervox.float64, "Float64"), (tervox.dtype.float8_e4m3, "Float8E4M3"),
    (tervox.Dtype.from_tag(0xF0), "Extension(240)"),
])
def test_per_block_scale_type(dtype, case):
    with pytest.raises(InvalidDescriptorError) as e:
        PerBlockAffine.asymmetric(0, 4, 1, 2, dtype)
    assert str(e.value) == ("invalid quantization descriptor: per-block affine scale_type must be "
                            f"Float16, BFloat16, or Float32, got {case}")


def test_per_block_checks_block_size_first():
    with pytest.raises(InvalidDescriptorError) as e:
        PerBlockAffine.symmetric(0, 3, 1, tervox.int8)
    assert str(e.value) == block_size_error(3, 3, 2, U32_MAX)


@pytest.mark.parametrize("make,exc", [
    (lambda: PerBlockAffine.symmetric(0, 4, 1, "float32"), TypeError),
    (lambda: PerBlockAffine.symmetric(0, 4, 1), TypeError),
    (lambda: PerBlockAffine.symmetric(0, 4, 1, None), TypeError),
    (lambda: PerBlockAffine.asymmetric(0, 4, 1, -1, tervox.float32), OverflowError),
    (lambda: PerChannelAffine.symmetric(2**32, 1), OverflowError),
    (lambda: NF4(0, 8), TypeError),
    (lambda: MXFP(0, 16, "1"), TypeError),
])
def test_conversion(make, exc):
    with pytest.raises(exc):
        make()


# --- NF4 and MXFP -------------------------------------------------------------------------------

@pytest.mark.parametrize("cls,size", [(NF4, 8), (NF4, 64), (NF4, 2**31), (MXFP, 16), (MXFP, 2048)])
def test_block_sizes_accepted(cls, size):
    q = cls(axis=1, block_size=size, scale_buffer_index=1)
    assert (q.axis, q.block_size, q.scale_buffer_index) == (1, size, 1)
    assert repr(q) == f"{cls.__name__}(axis=1, block_size={size}, scale_buffer_index=1)"


@pytest.mark.parametrize("cls,size,low,high,tag", [
    (NF4, 4, 8, U32_MAX, 4), (NF4, 12, 8, U32_MAX, 4), (NF4, 0, 8, U32_MAX, 4),
    (MXFP, 8, 16, 2048, 5), (MXFP, 4096, 16, 2048, 5), (MXFP, 24, 16, 2048, 5),
])
def test_block_sizes_refused(cls, size, low, high, tag):
    with pytest.raises(InvalidDescriptorError) as e:
        cls(1, size, 1)
    assert str(e.value) == block_size_error(size, tag, low, high)


# The reader refuses the sentinel, so the constructors do too: every object encodes to bytes
# that decode back.
@pytest.mark.parametrize("cls,size,name", [(NF4, 8, "NF4"), (MXFP, 16, "MXFP")])
def test_sentinel_scale_index_refused(cls, size, name):
    with pytest.raises(InvalidDescriptorError) as e:
        cls(0, size, U32_MAX)
    assert str(e.value) == f"invalid quantization descriptor: {name} scale_buffer_index must not be 0xFFFFFFFF"


def test_block_size_checked_before_sentinel():
    with pytest.raises(InvalidDescriptorError) as e:
        NF4(0, 4, U32_MAX)
    assert str(e.value) == block_size_error(4, 4, 8, U32_MAX)


# --- equality and hashing -----------------------------------------------------------------------

EQUAL_PAIRS = [
    (lambda: NF4(1, 64, 1), lambda: NF4(1, 64, 1)),
    (lambda: MXFP(1, 64, 1), lambda: MXFP(1, 64, 1)),
    (lambda: PerChannelAffine.symmetric(0, 1), lambda: PerChannelAffine.symmetric(0, 1)),
    (lambda: PerBlockAffine.asymmetric(0, 4, 3, 5, tervox.float16),
     lambda: PerBlockAffine.asymmetric(0, 4, 3, 5, tervox.dtype.float16)),
]
UNEQUAL_PAIRS = [
    (lambda: NF4(1, 64, 1), lambda: MXFP(1, 64, 1)),
    (lambda: NF4(1, 64, 1), lambda: NF4(1, 64, 2)),
    (lambda: PerChannelAffine.symmetric(0, 1), lambda: PerChannelAffine.asymmetric(0, 1, 1)),
    (lambda: PerChannelAffine.asymmetric(0, 1, 2), lambda: PerChannelAffine.asymmetric(0, 1, 3)),
    (lambda: PerBlockAffine.symmetric(0, 4, 1, tervox.float16),
     lambda: PerBlockAffine.symmetric(0, 4, 1, tervox.bfloat16)),
    (lambda: PerBlockAffine.symmetric(0, 4, 1, tervox.float16),
     lambda: PerBlockAffine.symmetric(0, 8, 1, tervox.float16)),
    (lambda: PerChannelAffine.symmetric(0, 1), lambda: PerBlockAffine.symmetric(0, 2, 1, tervox.float32)),
    (lambda: PerTensorAffine(0.5, 0), lambda: NF4(0, 8, 0)),
]


@pytest.mark.parametrize("a,b", EQUAL_PAIRS)
def test_equal(a, b):
    assert a() == b() and not (a() != b())
    assert hash(a()) == hash(b())


@pytest.mark.parametrize("a,b", UNEQUAL_PAIRS)
def test_unequal(a, b):
    assert a() != b() and not (a() == b())
    assert b() != a()


@pytest.mark.parametrize("other", [1, None, "NF4", tervox.RowMajorLayout()])
def test_foreign_objects(other):
    for q in (NF4(1, 64, 1), PerTensorAffine(0.5, 0)):
        assert (q == other) is False and (q != other) is True
        assert (other == q) is False


@pytest.mark.parametrize("op", ["__lt__", "__le__", "__gt__", "__ge__"])
def test_ordering_not_supported(op):
    assert getattr(NF4(1, 8, 1), op)(NF4(1, 8, 1)) is NotImplemented
    with pytest.raises(TypeError):
        NF4(1, 8, 1) < NF4(1, 8, 1)


# Fixed values: SipHash-1-3 with zero keys over each scheme's feed, computed independently from
# the feed bytes. Equal NF4 and MXFP fields hash alike (the feed has no scheme tag).
HASHES = [
    (lambda: NF4(1, 64, 1), 321295925393004772),
    (lambda: MXFP(1, 64, 1), 321295925393004772),
    (lambda: MXFP(0, 2048, U32_MAX - 1), 2738364708126364773),
    (lambda: PerChannelAffine.symmetric(0, 1), -7149342343797619480),
    (lambda: PerChannelAffine.asymmetric(3, 1, 2), -1374249784950982493),
    (lambda: PerBlockAffine.symmetric(1, 32, 1, tervox.float32), 670248918454505878),
    (lambda: PerBlockAffine.asymmetric(0, 4, 3, 5, tervox.float16), -7260864599182499954),
    (lambda: PerBlockAffine.symmetric(2, 2, 1, tervox.bfloat16), 1708645206597063147),
]


@pytest.mark.parametrize("make,expected", HASHES, ids=[str(i) for i in range(len(HASHES))])
def test_hash_is_fixed(make, expected):
    assert hash(make()) == expected
    assert {make(): 0}[make()] == 0


# --- encoding -----------------------------------------------------------------------------------

ENCODINGS = [
    (PerTensorAffine(0.5, -2),
     bytes([1, 1, 0, 0]) + struct.pack("<fi", 0.5, -2) + bytes(4)),
    (PerChannelAffine.symmetric(2, 1),
     bytes([2, 1, 1, 0]) + struct.pack("<III", 2, 1, U32_MAX) + bytes([3, 0, 0, 0])),
    (PerChannelAffine.asymmetric(2, 1, 4),
     bytes([2, 1, 0, 0]) + struct.pack("<III", 2, 1, 4) + bytes([3, 0, 0, 0])),
    (PerBlockAffine.symmetric(0, 4, 3, tervox.float16),
     bytes([3, 1, 1, 0]) + struct.pack("<IIII", 0, 4, 3, U32_MAX) + bytes([1, 0, 0, 0])),
    (PerBlockAffine.asymmetric(1, 64, 3, 5, tervox.bfloat16),
     bytes([3, 1, 0, 0]) + struct.pack("<IIII", 1, 64, 3, 5) + bytes([2, 0, 0, 0])),
    (NF4(1, 64, 2), bytes([4, 1, 0, 0]) + struct.pack("<III", 1, 64, 2)),
    (MXFP(0, 32, 1), bytes([5, 1, 0, 0]) + struct.pack("<III", 0, 32, 1)),
]


@pytest.mark.parametrize("q,data", ENCODINGS, ids=[repr(e[0]) for e in ENCODINGS])
def test_encode_and_decode(q, data):
    assert type(q.encode()) is bytes and q.encode() == data
    back = tervox.decode_quantization(data)
    assert type(back) is type(q) and back == q and repr(back) == repr(q)
    assert tervox.decode_quantization(data=data + b"\xff\xff") == q


def test_per_block_encoding_length():
    assert len(PerBlockAffine.symmetric(0, 4, 3, tervox.float16).encode()) == 24


@pytest.mark.parametrize("data,message", [
    (b"", "quantization descriptor too short: have 0 bytes, need 4"),
    (b"\x01", "quantization descriptor too short: have 1 bytes, need 4"),
    (bytes([2, 1, 0, 0]) + bytes(12), "quantization descriptor too short: have 16 bytes, need 20"),
    (bytes([5, 2, 0, 0]) + bytes(12),
     "unsupported scheme version: scheme tag 0x05 version 2 is not supported (highest supported: 1)"),
    (bytes([0, 1, 0, 0]), "invalid quantization scheme tag: 0x00 is permanently reserved"),
    (bytes([4, 1, 0, 0]) + struct.pack("<III", 0, 8, U32_MAX),
     "invalid quantization descriptor: NF4 scale_buffer_index must not be 0xFFFFFFFF"),
])
def test_decode_refusals(data, message):
    with pytest.raises(InvalidDescriptorError) as e:
        tervox.decode_quantization(data)
    assert str(e.value) == "cannot decode quantization: " + message


@pytest.mark.parametrize("data", [bytearray(NF4(0, 8, 1).encode()), memoryview(NF4(0, 8, 1).encode()),
                                  "abcd", None])
def test_decode_takes_bytes_only(data):
    with pytest.raises(TypeError):
        tervox.decode_quantization(data)


def test_scale_type_reference_is_not_leaked():
    dtype = tervox.float16
    before = sys.getrefcount(dtype)
    for _ in range(10):
        PerBlockAffine.symmetric(0, 4, 1, dtype).scale_type
        with pytest.raises(InvalidDescriptorError):
            PerBlockAffine.symmetric(0, 3, 1, dtype)
    assert sys.getrefcount(dtype) == before


# A zero-point index of 0xFFFFFFFF would encode as "no zero point" with the SYMMETRIC flag clear,
# which the reader refuses, so the asymmetric constructors refuse it up front.
@pytest.mark.parametrize("make", [lambda: PerChannelAffine.asymmetric(0, 1, U32_MAX),
                                  lambda: PerBlockAffine.asymmetric(0, 4, 1, U32_MAX, tervox.float32)])
def test_asymmetric_sentinel_zero_point(make):
    with pytest.raises(InvalidDescriptorError) as e:
        make()
    assert str(e.value) == ("invalid quantization descriptor: SYMMETRIC flag is not set but "
                            "zero_point_buffer_index is 0xFFFFFFFF")
