import subprocess
import sys

import pytest

import tervox

# (index, name, tag, bit_width, element_alignment, is_float, is_signed, is_integer, is_sub_byte, tier)
ROWS = [
    (0, "float16", 0x01, 16, 2, True, True, False, False, 1),
    (1, "bfloat16", 0x02, 16, 2, True, True, False, False, 1),
    (2, "float32", 0x03, 32, 4, True, True, False, False, 1),
    (3, "float64", 0x04, 64, 8, True, True, False, False, 1),
    (4, "int8", 0x10, 8, 1, False, True, True, False, 1),
    (5, "uint8", 0x11, 8, 1, False, False, True, False, 1),
    (6, "int16", 0x12, 16, 2, False, True, True, False, 1),
    (7, "uint16", 0x13, 16, 2, False, False, True, False, 1),
    (8, "int32", 0x14, 32, 4, False, True, True, False, 1),
    (9, "uint32", 0x15, 32, 4, False, False, True, False, 1),
    (10, "int64", 0x16, 64, 8, False, True, True, False, 1),
    (11, "uint64", 0x17, 64, 8, False, False, True, False, 1),
    (12, "bool", 0x20, 1, 1, False, False, False, True, 1),
    (13, "float8_e4m3", 0x40, 8, 1, True, True, False, False, 2),
    (14, "float8_e5m2", 0x41, 8, 1, True, True, False, False, 2),
    (15, "float8_e8m0", 0x42, 8, 1, True, False, False, False, 2),
    (16, "float4_e2m1", 0x43, 4, 1, True, True, False, True, 2),
    (17, "float6_e2m3", 0x44, 6, 1, True, True, False, True, 2),
    (18, "float6_e3m2", 0x45, 6, 1, True, True, False, True, 2),
    (19, "float128", 0x46, 128, 16, True, True, False, False, 2),
    (20, "int4", 0x48, 4, 1, False, True, True, True, 2),
    (21, "uint4", 0x49, 4, 1, False, False, True, True, 2),
    (22, "int2", 0x4A, 2, 1, False, True, True, True, 2),
    (23, "uint2", 0x4B, 2, 1, False, False, True, True, 2),
    (24, "complex64", 0x50, 64, 4, True, True, False, False, 2),
    (25, "complex128", 0x51, 128, 8, True, True, False, False, 2),
]
TIER1 = [r[1] for r in ROWS if r[9] == 1]


@pytest.mark.parametrize("row", ROWS, ids=[r[1] for r in ROWS])
def test_properties_and_canonical_identity(row):
    index, name, tag, bits, align, is_float, is_signed, is_integer, sub_byte, tier = row
    d = getattr(tervox.dtype, name)
    assert (d.name, d.tag, d.bit_width, d.element_alignment) == (name, tag, bits, align)
    assert (d.is_float, d.is_signed, d.is_integer, d.is_sub_byte) == (
        is_float, is_signed, is_integer, sub_byte)
    assert (d.tier, d.is_array_api) == (tier, tier == 1)
    assert d is tervox.Dtype.from_tag(tag) is tervox.Dtype.from_name(name)
    assert hash(d) == tag
    assert str(d) == name
    if tier == 1:
        assert repr(d) == f"tervox.{name}"
        assert getattr(tervox, name) is d
    else:
        assert repr(d) == f"tervox.dtype.{name}"
        assert not hasattr(tervox, name)


def test_module_layout():
    assert tervox.float32 is tervox.dtype.float32
    assert sys.modules["tervox.dtype"] is tervox.dtype
    assert tervox.dtype.__name__ == "dtype"
    assert tervox.dtype.__all__ == [r[1] for r in ROWS]
    all_ = tervox.__all__
    start = all_.index("Dtype")
    assert all_[start:start + 2 + len(TIER1) + 1] == ["Dtype", "buffer_size_bytes", *TIER1, "dtype"]
    assert not hasattr(tervox, "complex64")
    assert tervox.dtype.complex64.tier == 2


def test_class_is_final_immutable_and_not_constructible():
    assert tervox.Dtype.__module__ == "builtins"
    assert tervox.Dtype.__text_signature__ is None
    assert tervox.Dtype.is_integer.__doc__.startswith(
        "`True` if this is a signed or unsigned integer type (not float, not bool).")
    assert tervox.buffer_size_bytes.__module__ == "tervox"
    with pytest.raises(TypeError):
        tervox.Dtype()
    with pytest.raises(TypeError):
        type("Sub", (tervox.Dtype,), {})
    with pytest.raises(AttributeError):
        tervox.float32.name = "x"
    with pytest.raises((AttributeError, TypeError)):
        tervox.float32.extra = 1


@pytest.mark.parametrize("tag, text", [
    (0x00, "invalid type tag: 0x00 is permanently reserved and must never appear in a descriptor"),
    (0xFF, "invalid type tag: 0xFF is permanently reserved and must never appear in a descriptor"),
    (0x47, "reserved type tag: 0x47 is reserved for future specification versions"),
    (0x80, "reserved type tag: 0x80 is reserved for future specification versions"),
    (0xEF, "reserved type tag: 0xEF is reserved for future specification versions"),
    (0x05, "unknown type tag: 0x05 is not recognized by this implementation"),
    (0x7F, "unknown type tag: 0x7F is not recognized by this implementation"),
])
def test_from_tag_refusals(tag, text):
    with pytest.raises(tervox.InvalidDescriptorError) as e:
        tervox.Dtype.from_tag(tag)
    assert str(e.value) == "invalid element type: " + text


@pytest.mark.parametrize("arg, exc", [(256, OverflowError), (-1, OverflowError), ("3", TypeError),
                                      (3.0, TypeError)])
def test_from_tag_argument_conversion(arg, exc):
    with pytest.raises(exc):
        tervox.Dtype.from_tag(arg)


@pytest.mark.parametrize("tag", [0xF0, 0xF3, 0xFE])
def test_extension_types(tag):
    a = tervox.Dtype.from_tag(tag)
    b = tervox.Dtype.from_tag(tag)
    assert (a.name, a.bit_width, a.element_alignment, a.tier, a.tag) == ("extension", 0, 1, 2, tag)
    assert not (a.is_float or a.is_signed or a.is_integer or a.is_sub_byte or a.is_array_api)
    assert repr(a) == f"tervox.Dtype.from_tag(0x{tag:02X})"
    assert str(a) == "extension"
    assert a == b and a is not b and hash(a) == hash(b) == tag
    other = tervox.Dtype.from_tag(0xF0 if tag != 0xF0 else 0xF1)
    assert a != other and not (a == other)


@pytest.mark.parametrize("name", ["Float32", "extension", " float32", "float32 ", "", "complex"])
def test_from_name_refusals(name):
    with pytest.raises(tervox.InvalidDescriptorError) as e:
        tervox.Dtype.from_name(name)
    assert str(e.value) == f"unknown element type name: '{name}'"


def test_from_name_needs_text():
    with pytest.raises(TypeError):
        tervox.Dtype.from_name(3)


@pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
def test_ordering_refused(op):
    with pytest.raises(NotImplementedError, match="^Dtype does not support ordering$"):
        eval(f"a {op} b", {"a": tervox.float32, "b": tervox.float64})
    # A foreign object falls back to the interpreter's own refusal.
    with pytest.raises(TypeError):
        eval(f"a {op} 3", {"a": tervox.float32})


@pytest.mark.parametrize("other", [3, "float32", None, tervox.device.cpu])
def test_equality_with_foreign_objects(other):
    assert (tervox.float32 == other) is False
    assert (tervox.float32 != other) is True
    assert tervox.float32.__eq__(other) is NotImplemented


def test_equality_and_dict_keys():
    assert tervox.float32 == tervox.dtype.float32
    assert tervox.float32 != tervox.float64
    table = {tervox.float32: "f", tervox.Dtype.from_tag(0xF3): "x"}
    assert table[tervox.Dtype.from_name("float32")] == "f"
    assert table[tervox.Dtype.from_tag(0xF3)] == "x"


@pytest.mark.parametrize("name, count, size", [
    ("bool", 9, 2), ("bool", 8, 1), ("bool", 0, 0),
    ("float6_e2m3", 5, 6), ("float6_e3m2", 4, 3), ("float6_e2m3", 1, 3),
    ("int2", 0, 0), ("int2", 5, 2), ("uint2", 4, 1),
    ("float4_e2m1", 3, 2), ("int4", 4, 2), ("uint4", 1, 1),
    ("float16", 3, 6), ("bfloat16", 1, 2), ("uint16", 2, 4), ("int16", 2, 4),
    ("float32", 3, 12), ("int32", 1, 4), ("uint32", 1, 4),
    ("float64", 3, 24), ("complex64", 3, 24), ("int64", 1, 8), ("uint64", 1, 8),
    ("float128", 2, 32), ("complex128", 2, 32),
    ("int8", 7, 7), ("uint8", 7, 7), ("float8_e4m3", 7, 7), ("float8_e5m2", 1, 1),
    ("float8_e8m0", 1, 1),
    # The largest counts whose size still fits in 64 bits.
    ("uint8", 2**64 - 1, 2**64 - 1), ("float32", 2**62 - 1, 2**64 - 4),
    ("bool", 2**64 - 1, 2**61), ("float6_e2m3", 2**64 - 1, 3 * 2**62),
])
def test_buffer_size_bytes(name, count, size):
    assert tervox.buffer_size_bytes(getattr(tervox.dtype, name), count) == size


@pytest.mark.parametrize("name, count", [
    ("float32", 2**62), ("float16", 2**63), ("float128", 2**60), ("complex64", 2**61),
    ("uint64", 2**64 - 1),
])
def test_buffer_size_bytes_never_wraps(name, count):
    with pytest.raises(OverflowError, match=r"elements of .* need more than 2\^64 - 1 bytes$"):
        tervox.buffer_size_bytes(getattr(tervox.dtype, name), count)


def test_buffer_size_bytes_refusals():
    with pytest.raises(tervox.InvalidDescriptorError) as e:
        tervox.buffer_size_bytes(tervox.Dtype.from_tag(0xF0), 4)
    assert str(e.value) == (
        "an extension type's width lives in its ExtensionType section, not its dtype: "
        "use tervox.ExtensionType(...).buffer_size_bytes(count)")
    with pytest.raises(OverflowError):
        tervox.buffer_size_bytes(tervox.uint8, 2**64)
    with pytest.raises(OverflowError):
        tervox.buffer_size_bytes(tervox.uint8, -1)
    with pytest.raises(TypeError):
        tervox.buffer_size_bytes("float32", 1)
    with pytest.raises(TypeError):
        tervox.buffer_size_bytes(tervox.uint8, 1.0)
    assert tervox.buffer_size_bytes(dtype=tervox.int8, count=3) == 3


def size_of_float32(count):
    return tervox.buffer_size_bytes(tervox.float32, count)


@pytest.mark.parametrize("call, make_arg", [
    (tervox.Dtype.from_name, lambda: "".join(list("float32"))),
    (tervox.Dtype.from_name, lambda: "".join(list("Float32"))),
    (size_of_float32, lambda: int("1000")),
    (size_of_float32, lambda: 2**62 + int("1")),
])
def test_argument_refcounts_unchanged(call, make_arg):
    arg = make_arg()
    before = sys.getrefcount(arg)
    for _ in range(3):
        try:
            call(arg)
        except (tervox.InvalidDescriptorError, OverflowError):
            pass
    assert sys.getrefcount(arg) == before


def test_second_import_publishes_the_first_canonical_objects():
    script = """
import sys, tervox
first = tervox
for name in ["tervox", "tervox.dtype", "tervox.device"]:
    del sys.modules[name]
import tervox as second
assert second is not first and second.Dtype is first.Dtype
assert second.float32 is first.float32 and second.dtype.int4 is first.dtype.int4
assert second.Dtype.from_name("float32") is second.float32
assert second.Dtype.from_tag(0x49) is second.dtype.uint4
assert sys.modules["tervox.dtype"] is second.dtype
assert second.device.cpu is not first.device.cpu and second.device.cpu == first.device.cpu
"""
    subprocess.run([sys.executable, "-c", script], check=True)


SUB_INTERPRETER = """
import sys
import _xxsubinterpreters as interpreters
if sys.argv[1] == "main_first":
    import tervox
other = interpreters.create()
try:  # a release there used to wait for the lock its own thread held
    interpreters.run_string(other, "import tervox; c = tervox.zeros([4]).__tervox__(); del c")
except interpreters.RunFailedError as e:
    assert str(e) == ("<class 'ImportError'>: tervox cannot be imported in a sub-interpreter; "
                      "import it in the main interpreter"), str(e)
else:
    raise AssertionError("imported in a sub-interpreter")
interpreters.destroy(other)
import tervox
c = tervox.zeros([4]).__tervox__()
del c
assert tervox.Dtype.from_name("float32") is tervox.float32
"""


@pytest.mark.parametrize("order", ["main_first", "sub_first"])
def test_import_in_a_sub_interpreter_is_refused(order):
    """Classes and canonical objects are made once per process, and native threads take the lock
    through the main interpreter's thread states: the module lives in the main interpreter alone,
    which may import it before or after a sub-interpreter was refused."""
    pytest.importorskip("_xxsubinterpreters")
    subprocess.run([sys.executable, "-c", SUB_INTERPRETER, order], check=True, timeout=30)
