"""Shape, element-type and device arguments, through the probes of the test extension."""

import contextlib

import numpy as np
import pytest

import tervox

bt = pytest.importorskip("_tervox_bindtest")


@contextlib.contextmanager
def raises(name, text):
    # The test extension has its own copies of the module's exception classes: match by name.
    with pytest.raises(Exception) as e:
        yield e
    assert (type(e.value).__module__, type(e.value).__name__) == ("tervox", name)
    assert str(e.value) == text

DYNAMIC = 2**64 - 1
NEGATIVE = "shape dimensions must be non-negative, got {}; use None for a dynamic dimension"
RANK = "invalid shape: rank {} exceeds the maximum permitted rank of 64"
STATIC = ("{} cannot take a dynamic dimension (None at index {}): it needs a known extent. Build the "
          "descriptor with tervox.Tensor(...), which accepts None, and resolve the shape before allocating.")


@pytest.mark.parametrize("shape, expected", [
    ([2, None, 3], [2, DYNAMIC, 3]),
    ([], []),
    ([0], [0]),
    ((2, 3), [2, 3]),
    (range(3), [0, 1, 2]),
    (np.array([4, 5]), [4, 5]),
    ([True, np.int64(7)], [1, 7]),
    ([2**63 - 1], [2**63 - 1]),
    ([1] * 64, [1] * 64),
    (b"\x02\x03", [2, 3]),  # a byte string is a sequence of ints; only text is refused
])
def test_parse_shape(shape, expected):
    assert bt.parse_shape(shape) == expected


@pytest.mark.parametrize("shape, text", [
    ([-1], NEGATIVE.format(-1)),
    ([3, None, -2**63], NEGATIVE.format(-2**63)),
    ([0] * 65, RANK.format(65)),
    ([0, 0, -2] + [0] * 62, NEGATIVE.format(-2)),
    ([None] * 100, RANK.format(100)),
])
def test_parse_shape_refusals(shape, text):
    with raises("InvalidDescriptorError", text):
        bt.parse_shape(shape)


@pytest.mark.parametrize("shape, exc", [
    ("23", TypeError), ({1: 2}, TypeError), (5, TypeError), ([1.0], TypeError),
    (["1"], TypeError), ([2**63], OverflowError), ([-2**63 - 1], OverflowError),
])
def test_shape_conversion(shape, exc):
    with pytest.raises(exc, match="shape"):
        bt.parse_shape(shape)


@pytest.mark.parametrize("shape, label, text", [
    ([-5, None], "tervox.zeros()", STATIC.format("tervox.zeros()", 1)),
    ([None], "tervox.Composite()", STATIC.format("tervox.Composite()", 0)),
    ([None] * 70, "tervox.full()", STATIC.format("tervox.full()", 0)),
    ([4, -5], "tervox.ones()", NEGATIVE.format(-5)),
    ([1] * 65, "tervox.empty()", RANK.format(65)),
])
def test_parse_static_shape_refusals(shape, label, text):
    with raises("InvalidDescriptorError", text):
        bt.parse_static_shape(shape, label)


def test_parse_static_shape():
    assert bt.parse_static_shape([4, 5], "tervox.ones()") == [4, 5]
    assert bt.parse_static_shape([], "tervox.ones()") == []


@pytest.mark.parametrize("tag, expected", [
    (None, ("float64", 0x04)),
    (0x03, ("float32", 0x03)),
    (0xF3, ("extension", 0xF3)),
    (0x46, ("float128", 0x46)),
])
def test_resolve_dtype(tag, expected):
    if tag is None:
        assert bt.resolve_dtype() == bt.resolve_dtype(None) == expected
    else:
        assert bt.resolve_dtype(bt.make_dtype(tag)) == expected


@pytest.mark.parametrize("obj, shown", [(3, "int"), ("float32", "str"), (np.float32, "type"),
                                        (bt.make_device(0), "Device")])
def test_resolve_dtype_refusals(obj, shown):
    with raises("InvalidDescriptorError", f"dtype must be a tervox.Dtype, got {shown}") as e:
        bt.resolve_dtype(obj)
    assert isinstance(e.value, ValueError)


def packed(kind, kind_tag=0, mclass=0, class_tag=0, device_id=0):
    return device_id | kind << 32 | kind_tag << 40 | mclass << 48 | class_tag << 56


@pytest.mark.parametrize("value, expected", [
    (None, (0x00, 0x00)),
    (packed(1, device_id=3), (0x01, 0x00)),
    (packed(9, 0xF2, 4, 0xF1, 7), (0xF2, 0xF1)),
    (packed(8, 0, 2), (0x08, 0x02)),
])
def test_resolve_device(value, expected):
    device = None if value is None else bt.make_device(value)
    assert bt.resolve_device(device) == expected
    if device is not None:
        assert bt.pack_device(device) == value


@pytest.mark.parametrize("obj", ["cpu", 0, 1.5, bt.make_dtype(3)])
def test_resolve_device_refusals(obj):
    with raises("InvalidDescriptorError", "device must be a tervox.Device"):
        bt.resolve_device(obj)


def test_packed_devices():
    d = bt.make_device(packed(9, 0xF2, 4, 0xF1, 2**31 - 1))
    assert repr(d) == "tervox.Device(kind='private' (0xF2), device_id=2147483647, memory_class='private' (0xF1))"
    # The private bytes of a named kind or class are not significant.
    assert bt.pack_device(bt.make_device(packed(3, 0xF2, 1, 0xF0))) == packed(3, 0, 1, 0)


@pytest.mark.parametrize("value", [packed(10), packed(9, 0x05), packed(9, 0xFF), packed(0, 0, 5),
                                   packed(0, 0, 4, 0x01)])
def test_malformed_packed_device_is_a_fault(value):
    with pytest.raises(bt.InternalFault, match="malformed"):
        bt.make_device(value)


ACCEPTED = [0x01, 0x02, 0x03, 0x04, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x20, 0x50, 0x51]
REFUSED = [(0x40, "float8_e4m3"), (0x41, "float8_e5m2"), (0x42, "float8_e8m0"), (0x43, "float4_e2m1"),
           (0x44, "float6_e2m3"), (0x45, "float6_e3m2"), (0x46, "float128"), (0x48, "int4"),
           (0x49, "uint4"), (0x4A, "int2"), (0x4B, "uint2"), (0xF0, "extension"), (0xFE, "extension")]


@pytest.mark.parametrize("tag", ACCEPTED)
def test_check_tier1_accepts(tag):
    assert bt.check_tier1(tag) is None


@pytest.mark.parametrize("tag, name", REFUSED)
def test_check_tier1_refuses(tag, name):
    text = f"dtype '{name}' is a Tier 2 type and is not supported by tensor constructors"
    with raises("UnsupportedError", text) as e:
        bt.check_tier1(tag)
    assert isinstance(e.value, NotImplementedError)


def test_sparse_display_query_follows_the_context():
    po = bt.print_options
    assert bt.sparse_display_is_content() is False
    with po.print_options(sparse_display="content"):
        assert bt.sparse_display_is_content() is True
    assert bt.sparse_display_is_content() is False
