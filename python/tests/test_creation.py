"""Creation functions, ranges and identity matrices: shapes, types, exact bytes and refusals."""

import inspect
import math
import os
import random
import struct
import subprocess
import sys
from decimal import Decimal
from fractions import Fraction

import pytest

import tervox

T = tervox
DT = tervox.dtype


@pytest.fixture
def raw(tmp_path):
    """The data bytes of a tensor, read back through a file into the test extension's copy."""
    bt = pytest.importorskip("_tervox_bindtest")
    path = str(tmp_path / "t.tvox")

    def read(t):
        tervox.save(path, {"t": t})
        return bt.tensor_store(bt.load(path)["t"], 0)[1]

    return read


def f64(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def halves(data):
    return [v for (v,) in struct.iter_unpack("<H", data)]


# --- results ----------------------------------------------------------------------------------

def test_zeros_result_record(raw):
    t = T.zeros([3, 4])
    assert t.shape == (3, 4)
    assert t.dtype == T.float64 and t.dtype is not T.float64
    assert (t.device.kind, t.device.device_id, t.device.memory_class) == ("cpu", 0, "standard")
    assert t.layout == T.RowMajorLayout() and t.buffer_count == 1
    (h,) = t.buffer_handles
    assert (h.byte_size, h.alignment, h.sync_mode) == (96, 64, "producer_synced")
    assert t.descriptor.encode() == T.Descriptor.decode(t.descriptor.encode()).encode()
    assert t.quantization is None and t.statistics is None and t.shard is None
    assert raw(t) == bytes(96)


@pytest.mark.parametrize("make, shape, size, alignment", [
    (lambda: T.zeros([]), (), 8, 64),
    (lambda: T.zeros([0, 5]), (0, 5), 0, 1),
    (lambda: T.ones([0], dtype=T.bool), (0,), 0, 1),
    (lambda: T.zeros([17], dtype=T.bool), (17,), 3, 64),
    (lambda: T.zeros([2], dtype=DT.complex64), (2,), 16, 64),
    (lambda: T.zeros([2], dtype=DT.complex128), (2,), 32, 64),
    (lambda: T.eye(0), (0, 0), 0, 1),
    (lambda: T.arange(5, 0), (0,), 0, 1),
])
def test_sizes_and_alignment(make, shape, size, alignment):
    t = make()
    assert t.shape == shape
    assert (t.buffer_handles[0].byte_size, t.buffer_handles[0].alignment) == (size, alignment)


def test_empty_is_zero_filled_like_zeros(raw):
    assert raw(T.empty([2])) == raw(T.zeros([2])) == bytes(16)
    assert raw(T.empty_like(T.ones([3], dtype=T.int16))) == bytes(6)


def test_large_zeros_are_zero_across_block_sizes(raw):
    # Sizes below and above the 2 MiB threshold where zero blocks come from fresh mappings;
    # a large ones() first leaves a dirty block behind for a cached reuse to hand out.
    for n in (1000, 2**18, 2**18 + 3, 3 * 2**18):
        del_me = T.ones([n])
        del del_me
        assert raw(T.zeros([n])) == bytes(8 * n)


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def test_large_zeros_write_no_pages():
    # Like calloc: a fresh zero mapping costs no memory until a page is written. Filling it
    # would make 256 MiB resident.
    if not os.path.exists("/proc/self/statm"):
        pytest.skip("no /proc/self/statm")
    before = resident_bytes()
    t = T.zeros([2**25])
    grown = resident_bytes() - before
    assert t.buffer_handles[0].byte_size == 2**28
    assert grown < 32 * 2**20, grown


def test_device_only_labels_the_host_buffer():
    t = T.zeros([2], device=T.Device("cuda", 1))
    assert (t.device.kind, t.device.device_id) == ("cuda", 0)
    assert t.buffer_handles[0].device == t.device


# --- the element encodings ----------------------------------------------------------------------

@pytest.mark.parametrize("value, bits", [
    (1.0, 0x3C00),
    (1.0 + 2**-11, 0x3C00),              # a tie: to even
    (1.0 + 3 * 2**-11, 0x3C02),          # a tie: up to even
    (1.0 + 2**-11 + 2**-40, 0x3C01),     # rounded once from binary64; through binary32 it would tie
    (65504.0, 0x7BFF),
    (65519.99, 0x7BFF),
    (65520.0, 0x7C00),                   # rounds up past the largest finite
    (1e300, 0x7C00),
    (-1e300, 0xFC00),
    (math.inf, 0x7C00),
    (-0.0, 0x8000),
    (2**-14, 0x0400),                    # smallest normal
    (2**-14 - 2**-25, 0x0400),           # a subnormal tie that rounds up into the normals
    (2**-24, 0x0001),                    # smallest subnormal
    (3 * 2**-25, 0x0002),                # 1.5 units: to even
    (2**-25, 0x0000),                    # half a unit: to even, zero
    (2**-25 + 2**-60, 0x0001),
    (-(2**-26), 0x8000),
    (f64(1), 0x0000),                    # a binary64 subnormal
    (math.nan, 0x7E00),
    (-math.nan, 0xFE00),
    (f64(0x7FF0000000000001), 0x7E00),   # a payload too low for binary16: still a NaN
    (f64(0x7FF8000000000000 | (0x3FF << 42)), 0x7FFF),
])
def test_float16_encoding(raw, value, bits):
    assert halves(raw(T.full([2], value, dtype=T.float16))) == [bits, bits]


@pytest.mark.parametrize("value, bits", [
    (1.0, 0x3F80),
    (1.0 + 2**-8, 0x3F80),               # a tie: to even
    (1.0 + 2**-8 + 2**-40, 0x3F80),      # bits below the upper 32 take no part
    (1.0 + 2**-8 + 2**-19, 0x3F81),      # within the upper 32 bits: above the tie
    (1.0 + 3 * 2**-8, 0x3F82),
    ((2 - 2**-7) * 2.0**127, 0x7F7F),    # largest finite
    ((2 - 2**-8) * 2.0**127, 0x7F80),    # a tie on an odd largest finite: up to infinity
    (1e39, 0x7F80),
    (-1e39, 0xFF80),
    (-math.inf, 0xFF80),
    (-0.0, 0x8000),
    (2.0**-126, 0x0080),                 # smallest normal
    (2.0**-133, 0x0001),                 # smallest subnormal
    (2.0**-134, 0x0000),                 # half of it: to even
    (2.0**-134 * (1 + 2**-10), 0x0001),
    (math.nan, 0x7FC0),
    (f64(0xFFF8000000000000), 0xFFC0),
    (f64(0x7FF0000000000001), 0x7FC0),   # payload only in the low bits: a quiet NaN, not infinity
    (f64(0x7FF0000000000000 | (0x55 << 45)), 0x7FD5),  # top fraction bits kept
])
def test_bfloat16_encoding(raw, value, bits):
    assert halves(raw(T.full([1], value, dtype=T.bfloat16))) == [bits]


def test_float16_matches_numpy_over_ranges(raw):
    np = pytest.importorskip("numpy")
    # Normal, overflowing and subnormal ranges; NumPy rounds binary64 to binary16 once as well.
    for start, stop, step in [(-70000.0, 70000.0, 0.37), (-(2.0**-13), 2.0**-13, 2.0**-31)]:
        t = T.arange(start, stop, step, dtype=T.float16)
        n = t.shape[0]
        with np.errstate(over="ignore"):
            expected = (np.arange(n, dtype=np.float64) * step + start).astype(np.float16)
        assert raw(t) == expected.tobytes()


def bfloat16_reference(v):
    """The rounding rule written over Python integers: the upper 32 bits, to nearest even."""
    bits = struct.unpack("<Q", struct.pack("<d", v))[0]
    if math.isnan(v):
        return ((bits >> 48) & 0x8000) | 0x7FC0 | ((bits >> 45) & 0x7F)
    sign = (bits >> 48) & 0x8000
    upper = Fraction(f64(bits & 0xFFFFFFFF00000000))
    magnitude = abs(upper)
    if magnitude == 0:
        return sign
    exponent = max(math.floor(math.log2(magnitude)), -126)
    while Fraction(2) ** exponent > magnitude:
        exponent -= 1
    while Fraction(2) ** (exponent + 1) <= magnitude:
        exponent += 1
    exponent = max(exponent, -126)
    units = magnitude / Fraction(2) ** (exponent - 7)
    q = math.floor(units)
    if units - q > Fraction(1, 2) or (units - q == Fraction(1, 2) and q % 2 == 1):
        q += 1
    value = Fraction(q) * Fraction(2) ** (exponent - 7)
    if value >= Fraction(2) ** 128:
        return sign | 0x7F80
    f = struct.unpack("<I", struct.pack("<f", float(value)))[0]
    return sign | (f >> 16)


def test_bfloat16_matches_the_rule_over_a_range(raw):
    start, step = -3.0e38, 1.7e36
    t = T.arange(start, 3.4e38, step, dtype=T.bfloat16)
    n = t.shape[0]
    got = halves(raw(t))
    assert got == [bfloat16_reference(i * step + start) for i in range(n)]
    tiny = T.arange(0.0, 2.0**-120, 2.0**-137, dtype=T.bfloat16)
    assert halves(raw(tiny)) == [bfloat16_reference(i * 2.0**-137) for i in range(tiny.shape[0])]


@pytest.mark.parametrize("value, encoded", [
    (1.0 + 2**-24, struct.pack("<f", 1.0)),
    (1e39, struct.pack("<I", 0x7F800000)),
    (-1e39, struct.pack("<I", 0xFF800000)),
    (0.1, struct.pack("<f", 0.1)),
    # Above the largest float but below the halfway point to the next power: the largest float.
    (3.4028235e38 + 1e30, struct.pack("<I", 0x7F7FFFFF)),
    (-(3.4028235e38 + 1e30), struct.pack("<I", 0xFF7FFFFF)),
    (float("inf"), struct.pack("<I", 0x7F800000)),
])
def test_float32_encoding(raw, value, encoded):
    assert raw(T.full([1], value, dtype=T.float32)) == encoded


@pytest.mark.parametrize("kwargs, dtype, data", [
    ({"fill_value": True}, T.bool, b"\x03"),
    ({"fill_value": False}, T.bool, b"\x00"),
    ({"fill_value": 2.5}, T.float64, struct.pack("<2d", 2.5, 2.5)),
    ({"fill_value": 7}, T.int64, struct.pack("<2q", 7, 7)),
    ({"fill_value": 1j}, DT.complex128, struct.pack("<4d", 0.0, 1.0, 0.0, 1.0)),
    ({"fill_value": 3, "dtype": DT.complex64}, DT.complex64, struct.pack("<4f", 3.0, 0.0, 3.0, 0.0)),
    ({"fill_value": 1.5 - 2j, "dtype": DT.complex64}, DT.complex64, struct.pack("<4f", 1.5, -2.0, 1.5, -2.0)),
    ({"fill_value": -1, "dtype": T.int8}, T.int8, b"\xff\xff"),
    ({"fill_value": 2**64 - 1, "dtype": T.uint64}, T.uint64, b"\xff" * 16),
    ({"fill_value": -(2**15), "dtype": T.int16}, T.int16, b"\x00\x80\x00\x80"),
    ({"fill_value": True, "dtype": T.uint8}, T.uint8, b"\x01\x01"),
    ({"fill_value": 0.0, "dtype": T.float32}, T.float32, bytes(8)),
    ({"fill_value": -0.0, "dtype": T.float32}, T.float32, b"\x00\x00\x00\x80" * 2),
])
def test_full_infers_and_encodes(raw, kwargs, dtype, data):
    t = T.full([2], **kwargs)
    assert t.dtype == dtype
    assert raw(t) == data


def test_full_takes_numpy_scalars(raw):
    np = pytest.importorskip("numpy")
    assert raw(T.full([9], np.bool_(True), dtype=T.bool)) == b"\xff\x01"
    assert raw(T.full([1], np.complex64(2 + 3j), dtype=DT.complex128)) == struct.pack("<2d", 2.0, 3.0)
    assert raw(T.full([1], np.int16(-2), dtype=T.int32)) == struct.pack("<i", -2)
    # Inference looks at the Python type: NumPy's float64 is a float, its float32 is not.
    assert T.full([1], np.float64(1.5)).dtype == T.float64
    with pytest.raises(T.InvalidDescriptorError, match="^cannot infer dtype from fill_value of type 'float32'$"):
        T.full([1], np.float32(1.5))


@pytest.mark.parametrize("make, data", [
    (lambda: T.ones([10], dtype=T.bool), b"\xff\x03"),
    (lambda: T.ones([8], dtype=T.bool), b"\xff"),
    (lambda: T.ones([3], dtype=T.bool), b"\x07"),
    (lambda: T.full([2], True), b"\x03"),
    (lambda: T.full([2], False), b"\x00"),
    (lambda: T.ones([3], dtype=T.float16), b"\x00\x3c" * 3),
    (lambda: T.ones([2], dtype=T.bfloat16), b"\x80\x3f" * 2),
    (lambda: T.ones([1], dtype=T.float32), struct.pack("<f", 1.0)),
    (lambda: T.ones([2], dtype=T.uint16), b"\x01\x00" * 2),
    (lambda: T.ones([1], dtype=DT.complex64), struct.pack("<2f", 1.0, 0.0)),
    (lambda: T.ones([1], dtype=DT.complex128), struct.pack("<2d", 1.0, 0.0)),
    (lambda: T.eye(3, dtype=T.bool), b"\x11\x01"),
    (lambda: T.eye(2, 3, k=1, dtype=T.bool), b"\x22"),
    (lambda: T.eye(4, k=-1, dtype=T.bool), b"\x10\x42"),
    (lambda: T.eye(2, k=5, dtype=T.bool), b"\x00"),
])
def test_ones_and_bool_packing(raw, make, data):
    assert raw(make()) == data


@pytest.mark.parametrize("n_rows, n_cols, k, ones_at", [
    (3, None, 0, [(0, 0), (1, 1), (2, 2)]),
    (2, 3, 1, [(0, 1), (1, 2)]),
    (3, None, -1, [(1, 0), (2, 1)]),
    (2, None, 5, []),
    (3, 2, -2, [(2, 0)]),
    (2, 2, -(2**63), []),
    (2, 2, 2**63 - 1, []),
])
def test_eye_diagonals(raw, n_rows, n_cols, k, ones_at):
    t = T.eye(n_rows, n_cols, k=k, dtype=T.int32)
    cols = n_rows if n_cols is None else n_cols
    assert t.shape == (n_rows, cols) and t.dtype == T.int32
    values = [v for (v,) in struct.iter_unpack("<i", raw(t))]
    assert values == [int((r, c) in ones_at) for r in range(n_rows) for c in range(cols)]


def test_eye_default_type(raw):
    t = T.eye(2)
    assert t.dtype == T.float64
    assert raw(t) == struct.pack("<4d", 1.0, 0.0, 0.0, 1.0)


# --- ranges -------------------------------------------------------------------------------------

def ints(fmt, data):
    return [v for (v,) in struct.iter_unpack("<" + fmt, data)]


@pytest.mark.parametrize("args, kwargs, dtype, fmt, values", [
    ((5,), {}, T.int64, "q", [0, 1, 2, 3, 4]),
    ((2, 5), {}, T.int64, "q", [2, 3, 4]),
    ((0.0, 1.0, 0.25), {}, T.float64, "d", [0.0, 0.25, 0.5, 0.75]),
    ((0, 10, -1), {}, T.int64, "q", []),
    ((5, 0), {}, T.int64, "q", []),
    ((10, 0, -3), {}, T.int64, "q", [10, 7, 4, 1]),
    ((0, 3, 1.0), {}, T.float64, "d", [0.0, 1.0, 2.0]),
    ((3,), {"dtype": T.uint8}, T.uint8, "B", [0, 1, 2]),
    ((-2, 2), {"dtype": T.uint8}, T.uint8, "B", [0, 0, 0, 1]),
    ((250, 260), {"dtype": T.uint8}, T.uint8, "B", [250, 251, 252, 253, 254, 255, 255, 255, 255, 255]),
    ((-130, -126), {"dtype": T.int8}, T.int8, "b", [-128, -128, -128, -127]),
    ((0, 1, 0.5), {"dtype": T.int32}, T.int32, "i", [0, 0]),
    ((-1.5, 2.0), {"dtype": T.int16}, T.int16, "h", [-1, 0, 0, 1]),
    # Integer bounds with an int64 result are exact beyond 2^53, where binary64 would round.
    ((2**53 - 2, 2**53 + 3), {}, T.int64, "q", [2**53 - 2, 2**53 - 1, 2**53, 2**53 + 1, 2**53 + 2]),
    ((2**53, 2**53 + 4), {}, T.int64, "q", [2**53 + i for i in range(4)]),
    ((2**53, 2**53 + 4), {"dtype": T.int64}, T.int64, "q", [2**53 + i for i in range(4)]),
    ((2**62, 2**62 + 3), {}, T.int64, "q", [2**62, 2**62 + 1, 2**62 + 2]),
    ((-2**63, -2**63 + 3), {}, T.int64, "q", [-2**63, -2**63 + 1, -2**63 + 2]),
    ((2**63 - 3, 2**63 - 1), {}, T.int64, "q", [2**63 - 3, 2**63 - 2]),
    ((0, 2**62, 2**61 + 1), {}, T.int64, "q", [0, 2**61 + 1]),
    ((2**63 - 1, -2**63, -(2**63 - 1)), {}, T.int64, "q", [2**63 - 1, 0, -(2**63 - 1)]),
    ((-2**63, 2**63 - 1, 2**63 - 1), {}, T.int64, "q", [-2**63, -1, 2**63 - 2]),
    ((2**100, 2**100 + 2), {}, T.int64, "q", [2**63 - 1] * 2),
    ((0, 2**64, 2**62), {}, T.int64, "q", [0, 2**62, 2**63 - 1, 2**63 - 1]),
    # An infinite step, or one the difference underflows against, takes one step when start lies
    # on the right side of stop.
    ((0, 5, math.inf), {}, T.float64, "d", [0.0]),
    ((5, 0, -math.inf), {}, T.float64, "d", [5.0]),
    ((0.0, 1e-300, 1e300), {}, T.float64, "d", [0.0]),
    ((0, 0, math.inf), {}, T.float64, "d", []),
    ((5, 0, math.inf), {}, T.float64, "d", []),
    ((0, 5, -math.inf), {}, T.float64, "d", []),
    ((0, 4e19, 1e19), {"dtype": T.uint64}, T.uint64, "Q", [0, 10**19, 2**64 - 1, 2**64 - 1]),
    ((0, 4e19, 1e19), {"dtype": T.int64}, T.int64, "q", [0, 2**63 - 1, 2**63 - 1, 2**63 - 1]),
    ((-4e19, 0, 1e19), {"dtype": T.int64}, T.int64, "q", [-(2**63)] * 4),
])
def test_arange_values(raw, args, kwargs, dtype, fmt, values):
    t = T.arange(*args, **kwargs)
    assert t.dtype == dtype and t.shape == (len(values),)
    assert ints(fmt, raw(t)) == values


def test_arange_integer_shortcut_agrees_with_binary64(raw):
    # Integer bounds take integer arithmetic; the values are those of the binary64 rule, also
    # where they saturate and where the step is negative.
    for start, stop, step, dtype, fmt, lo, hi in [
        (-300, 300, 7, T.int8, "b", -128, 127),
        (70000, -70000, -999, T.uint16, "H", 0, 65535),
        (-5, 2**40, 2**37 + 1, T.int32, "i", -(2**31), 2**31 - 1),
    ]:
        t = T.arange(start, stop, step, dtype=dtype)
        n = math.ceil((stop - start) / step)
        expected = [min(max(int(float(i) * step + start), lo), hi) for i in range(n)]
        assert ints(fmt, raw(t)) == expected


def test_arange_of_integers_is_range(raw):
    # Against range() itself, values beyond int64 saturated: bounds inside it, beyond it and far
    # beyond 128 bits, steps of every size.
    rng = random.Random(40)
    edges = [0, 2**53, 2**62, 2**63 - 1, -2**63, 2**64, -2**64, 2**125, -2**127, 2**200]
    for _ in range(600):
        start = rng.choice(edges) + rng.randint(-40, 40)
        step = rng.choice([1, -1, 3, -7, 2**60 + 1, -(2**61 + 3), 2**63 + 7, -(2**64 + 1), 2**126, -(2**199)])
        stop = start + step * rng.randint(-3, 30) + rng.randint(-2, 2)
        want = [min(max(v, -2**63), 2**63 - 1) for v in range(start, stop, step)]
        assert ints("q", raw(T.arange(start, stop, step))) == want, (start, stop, step)


def test_arange_complex64(raw):
    assert raw(T.arange(3, dtype=DT.complex64)) == struct.pack("<6f", 0, 0, 1, 0, 2, 0)


class IndexOnly:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class FloatOnly:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


class IndexAndFloat(IndexOnly):
    """An integer whose float() tells another value."""

    def __init__(self, v, f):
        super().__init__(v)
        self.f = f

    def __float__(self):
        return self.f


class IntFloatingOff(int):
    def __float__(self):
        return 0.5


def numpy_scalar(name, v):
    np = pytest.importorskip("numpy")
    return getattr(np, name)(v)


# int64 only when every bound and step given is an integer (has __index__), whatever the values.
@pytest.mark.parametrize("args, dtype, values", [
    (lambda: (3,), T.int64, [0, 1, 2]),
    (lambda: (True,), T.int64, [0]),
    (lambda: (0, 3, 1.0), T.float64, [0.0, 1.0, 2.0]),
    (lambda: (0.0, 3), T.float64, [0.0, 1.0, 2.0]),
    (lambda: (IndexOnly(3),), T.int64, [0, 1, 2]),
    (lambda: (FloatOnly(3.0),), T.float64, [0.0, 1.0, 2.0]),
    (lambda: (Fraction(5, 2),), T.float64, [0.0, 1.0, 2.0]),
    (lambda: (Decimal("2.5"),), T.float64, [0.0, 1.0, 2.0]),
    (lambda: (0, 3, Fraction(1)), T.float64, [0.0, 1.0, 2.0]),
    (lambda: (numpy_scalar("int64", 3),), T.int64, [0, 1, 2]),
    (lambda: (0, 2, numpy_scalar("bool_", True)), T.int64, [0, 1]),
    (lambda: (numpy_scalar("uint8", 1), numpy_scalar("int32", 3)), T.int64, [1, 2]),
    (lambda: (numpy_scalar("float64", 3),), T.float64, [0.0, 1.0, 2.0]),
    (lambda: (numpy_scalar("float32", 2.5),), T.float64, [0.0, 1.0, 2.0]),
    (lambda: (numpy_scalar("float16", 2.5),), T.float64, [0.0, 1.0, 2.0]),
    (lambda: (0, 1, numpy_scalar("float32", 0.25)), T.float64, [0.0, 0.25, 0.5, 0.75]),
    (lambda: (numpy_scalar("array", 2.5),), T.float64, [0.0, 1.0, 2.0]),
    (lambda: (numpy_scalar("array", 3),), T.int64, [0, 1, 2]),
    # An integer argument counts by its __index__, whatever its float() says.
    (lambda: (0, 10, IndexAndFloat(3, 2.5)), T.int64, [0, 3, 6, 9]),
    (lambda: (IndexAndFloat(2, 3.5),), T.int64, [0, 1]),
    (lambda: (IntFloatingOff(3),), T.int64, [0, 1, 2]),
], ids=["int", "bool", "float-step", "float-start", "index", "float-only", "fraction", "decimal",
        "fraction-step", "np-int64", "np-bool", "np-ints", "np-float64", "np-float32", "np-float16", "np-float32-step",
        "np-0d-float", "np-0d-int", "index-and-float-step", "index-and-float-stop", "int-subclass-float"])
def test_arange_infers_from_the_arguments(raw, args, dtype, values):
    t = T.arange(*args())
    assert t.dtype == dtype
    assert ints("q" if dtype == T.int64 else "d", raw(t)) == values


def test_arange_passes_on_a_failing_index():
    class Odd(FloatOnly):
        def __index__(self):
            raise ValueError("no index")

    with pytest.raises(ValueError, match="^no index$"):
        T.arange(Odd(2.0))
    assert T.arange(Odd(2.0), dtype=T.int8).dtype == T.int8  # an explicit dtype asks nothing more


def fused(i, step, start):
    return float(Fraction(i) * Fraction(step) + Fraction(start))


def test_ranges_round_the_product_before_the_sum(raw):
    # At i = 3: 3 * 0.1 + (-0.3) is 5.55e-17 with the product rounded, 2.78e-17 fused.
    t = T.arange(-0.3, 1.0, 0.1)
    got = ints("d", raw(t))
    assert got == [i * 0.1 + -0.3 for i in range(t.shape[0])]
    assert got[3] == 5.551115123125783e-17 != fused(3, 0.1, -0.3)
    line = ints("d", raw(T.linspace(-0.3, 0.7, 11)))
    step = (0.7 - -0.3) / 10
    assert line[:-1] == [i * step + -0.3 for i in range(10)]
    assert line[3] != fused(3, step, -0.3)


@pytest.mark.parametrize("args, kwargs, fmt, values", [
    ((0.0, 1.0, 5), {}, "d", [0.0, 0.25, 0.5, 0.75, 1.0]),
    ((0.0, 1.0, 4), {"endpoint": False}, "d", [0.0, 0.25, 0.5, 0.75]),
    ((2.0, 3.0, 1), {}, "d", [2.0]),
    ((2.0, 3.0, 1), {"endpoint": False}, "d", [2.0]),
    ((0.0, 1.0, 0), {}, "d", []),
    ((0.1, 0.3, 3), {}, "d", [0.1, 0.2, 0.3]),
    ((0, 10, 3), {"dtype": T.int8}, "b", [0, 5, 10]),
    ((0.0, 1e30, 3), {"dtype": T.int64}, "q", [0, 2**63 - 1, 2**63 - 1]),
    ((-1e30, 0.0, 2), {"dtype": T.uint64}, "Q", [0, 0]),
    ((math.nan, 1.0, 2), {"dtype": T.int32}, "i", [0, 1]),
    ((0.0, math.inf, 2), {"dtype": T.int16}, "h", [0, 32767]),
    ((1.0, 2.0, 3), {"dtype": T.float16}, "H", [0x3C00, 0x3E00, 0x4000]),
])
def test_linspace_values(raw, args, kwargs, fmt, values):
    t = T.linspace(*args, **kwargs)
    assert t.shape == (len(values),)
    assert ints(fmt, raw(t)) == values


def test_linspace_last_value_is_stop(raw):
    assert ints("d", raw(T.linspace(0.1, 0.3, 3)))[-1] == 0.3
    # Here the last sum misses: 9 * step - 0.49 is -0.010000000000000009.
    values = ints("d", raw(T.linspace(-0.49, -0.01, 10)))
    assert values[-1] == -0.01 and 9 * ((-0.01 - -0.49) / 9) + -0.49 != -0.01


def test_nan_and_infinity_in_ranges(raw):
    for t in (T.arange(0, 1, math.nan), T.arange(math.nan), T.arange(0, 10, -math.inf), T.arange(math.inf, 0)):
        assert t.shape == (0,) and t.dtype == T.float64
    line = ints("d", raw(T.linspace(0.0, math.inf, 3)))
    assert math.isnan(line[0]) and line[1:] == [math.inf, math.inf]
    line = ints("d", raw(T.linspace(math.nan, 1.0, 3)))
    assert math.isnan(line[0]) and math.isnan(line[1]) and line[2] == 1.0
    assert halves(raw(T.linspace(math.nan, -math.inf, 2, dtype=T.float16))) == [0x7E00, 0xFC00]


# --- _like ----------------------------------------------------------------------------------------

def csr_float32():
    layout = T.CsrLayout(2)
    return T.Tensor(struct.pack("<2f", 1.0, 2.0), T.float32, [3, 4], layout=layout,
                    aux_buffers=[struct.pack("<2Q", 0, 3), struct.pack("<4Q", 0, 1, 2, 2)])


def test_like_forms_copy_shape_type_and_device(raw):
    t = T.zeros_like(csr_float32())
    assert (t.shape, t.dtype, t.layout, t.buffer_count) == ((3, 4), T.float32, T.RowMajorLayout(), 1)
    assert raw(t) == bytes(48)
    source = T.Tensor(b"", T.int16, [None, 4], device=T.Device("cuda", 2, "unified"))
    like = T.ones_like(source)
    assert like.shape == (None, 4) and like.buffer_handles[0].byte_size == 0
    assert (like.device.kind, like.device.device_id, like.device.memory_class) == ("cuda", 0, "unified")
    moved = T.full_like(T.zeros([2]), 2, dtype=T.uint8, device=T.Device("cpu"))
    assert raw(moved) == b"\x02\x02" and moved.device.kind == "cpu"
    assert raw(T.full_like(T.zeros([2], dtype=T.int32), 7)) == struct.pack("<2i", 7, 7)


def test_like_forms_and_tier2_sources():
    f8 = T.Tensor(bytes(4), DT.float8_e4m3, [4])
    assert T.ones_like(f8, dtype=T.float32).dtype == T.float32
    with pytest.raises(T.UnsupportedError,
                       match="^dtype 'float8_e4m3' is a Tier 2 type and is not supported by tensor constructors$"):
        T.zeros_like(f8)


# --- refusals -----------------------------------------------------------------------------------

BIG = "need more bytes than the largest buffer (9223372036854775744 bytes)"


@pytest.mark.parametrize("call, exc, message", [
    (lambda: T.full([2], "a"), T.InvalidDescriptorError, "cannot infer dtype from fill_value of type 'str'"),
    (lambda: T.full([2], None), T.InvalidDescriptorError, "cannot infer dtype from fill_value of type 'NoneType'"),
    (lambda: T.full([2], 300, dtype=T.uint8), OverflowError,
     "full() argument 'fill_value' is out of range (must be 0 to 255)"),
    (lambda: T.full([2], 1.5, dtype=T.int32), TypeError, "full() argument 'fill_value' must be int, not float"),
    (lambda: T.full([2], 1, dtype=T.bool), TypeError, "full() argument 'fill_value' must be bool, not int"),
    (lambda: T.full([0], "x", dtype=T.float32), TypeError, "full() argument 'fill_value' must be float, not str"),
    (lambda: T.full([1], "x", dtype=DT.complex64), TypeError,
     "full() argument 'fill_value' must be complex, not str"),
    (lambda: T.full([1], 2**1024), OverflowError, None),
    (lambda: T.full([1], 2**1024, dtype=T.float16), OverflowError, "int too large to convert to float"),
    (lambda: T.full_like(T.zeros([1], dtype=T.int32), 7.9), TypeError,
     "full_like() argument 'fill_value' must be int, not float"),
    (lambda: T.zeros([2], dtype=DT.int4), T.UnsupportedError,
     "dtype 'int4' is a Tier 2 type and is not supported by tensor constructors"),
    (lambda: T.ones([2], dtype=T.Dtype.from_tag(0xF3)), T.UnsupportedError,
     "dtype 'extension' is a Tier 2 type and is not supported by tensor constructors"),
    (lambda: T.zeros([2], dtype="float32"), T.InvalidDescriptorError, "dtype must be a tervox.Dtype, got str"),
    (lambda: T.empty([2], device="cpu"), T.InvalidDescriptorError, "device must be a tervox.Device"),
    (lambda: T.zeros([None, 2]), T.InvalidDescriptorError,
     "tervox.zeros() cannot take a dynamic dimension (None at index 0): it needs a known extent. Build the "
     "descriptor with tervox.Tensor(...), which accepts None, and resolve the shape before allocating."),
    (lambda: T.full([2, None], 1.0), T.InvalidDescriptorError, "tervox.full() cannot take a dynamic dimension"),
    (lambda: T.ones([-1]), T.InvalidDescriptorError,
     "shape dimensions must be non-negative, got -1; use None for a dynamic dimension"),
    # Check order: dtype, then device, then the shape.
    (lambda: T.zeros([None], dtype="x", device="y"), T.InvalidDescriptorError, "dtype must be a tervox.Dtype, got str"),
    (lambda: T.zeros([None], device="y"), T.InvalidDescriptorError, "device must be a tervox.Device"),
    (lambda: T.zeros("23"), TypeError, None),
    (lambda: T.zeros([2**63]), OverflowError, None),
    (lambda: T.zeros_like([1, 2]), TypeError, "zeros_like() argument 'x' must be Tensor, not list"),
    (lambda: T.zeros([2**32, 2**32]), T.InvalidDescriptorError,
     "tervox.zeros(): shape [4294967296, 4294967296] has more elements than a 64-bit count can hold"),
    (lambda: T.zeros([2**62]), T.InvalidDescriptorError, "tervox.zeros(): 4611686018427387904 elements of float64 " + BIG),
    (lambda: T.full([2**61, 2], 1j), T.InvalidDescriptorError,
     "tervox.full(): 4611686018427387904 elements of complex128 " + BIG),
    (lambda: T.arange(0, math.inf), T.InvalidDescriptorError,
     "tervox.arange(): 18446744073709551615 elements of float64 " + BIG),
    (lambda: T.arange(-1e300, 1e300, 1), T.InvalidDescriptorError,
     "tervox.arange(): 18446744073709551615 elements of float64 " + BIG),
    (lambda: T.linspace(0, 1, 2**62), T.InvalidDescriptorError,
     "tervox.linspace(): 4611686018427387904 elements of float64 " + BIG),
    (lambda: T.eye(2**32), T.InvalidDescriptorError,
     "tervox.eye(): shape [4294967296, 4294967296] has more elements than a 64-bit count can hold"),
    (lambda: T.zeros([2**44]), MemoryError, "cannot allocate a buffer of 140737488355328 bytes"),
    (lambda: T.arange(0, 1, 0), T.InvalidDescriptorError, "arange: step must not be zero"),
    (lambda: T.arange(0, 1, -0.0, dtype="x"), T.InvalidDescriptorError, "arange: step must not be zero"),
    (lambda: T.arange(0, 1, IndexAndFloat(0, 1.0)), T.InvalidDescriptorError,
     "arange: step must not be zero"),
    (lambda: T.arange(3, dtype=T.bool), T.UnsupportedError,
     "arange does not support dtype=bool; use zeros/ones instead"),
    (lambda: T.arange(3, dtype=T.bool, device="x"), T.InvalidDescriptorError, "device must be a tervox.Device"),
    (lambda: T.arange("a"), TypeError, "arange() argument 'start' must be float, not str"),
    (lambda: T.arange(0, "b"), TypeError, "arange() argument 'stop' must be float, not str"),
    (lambda: T.linspace(0.0, 1.0, -1), T.InvalidDescriptorError, "linspace: num must be non-negative, got -1"),
    (lambda: T.linspace(0.0, 1.0, 3, dtype=T.bool, device="x"), T.UnsupportedError,
     "linspace does not support dtype=bool"),
    (lambda: T.linspace("a", 1.0, 2), TypeError, "linspace() argument 'start' must be float, not str"),
    (lambda: T.linspace(0.0, 1.0, 2, endpoint=1), TypeError, "linspace() argument 'endpoint' must be bool, not int"),
    (lambda: T.eye(-1), T.InvalidDescriptorError, "eye: n_rows must be non-negative, got -1"),
    (lambda: T.eye(2, -3), T.InvalidDescriptorError, "eye: n_cols must be non-negative, got -3"),
    (lambda: T.eye(2, dtype=DT.float128), T.UnsupportedError,
     "dtype 'float128' is a Tier 2 type and is not supported by tensor constructors"),
])
def test_refusals(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value).startswith(message)


def test_refusals_leave_arguments_alone():
    import sys

    value, shape = object(), [2, 3]
    before = sys.getrefcount(value), sys.getrefcount(shape)
    for _ in range(3):
        with pytest.raises(T.InvalidDescriptorError):
            T.full(shape, value)
        T.zeros(shape)
    assert (sys.getrefcount(value), sys.getrefcount(shape)) == before


# --- signatures and docstrings ------------------------------------------------------------------

@pytest.mark.parametrize("name, signature", [
    ("zeros", "(shape, *, dtype=None, device=None)"),
    ("ones", "(shape, *, dtype=None, device=None)"),
    ("full", "(shape, fill_value, *, dtype=None, device=None)"),
    ("empty", "(shape, *, dtype=None, device=None)"),
    ("zeros_like", "(x, *, dtype=None, device=None)"),
    ("ones_like", "(x, *, dtype=None, device=None)"),
    ("full_like", "(x, fill_value, *, dtype=None, device=None)"),
    ("empty_like", "(x, *, dtype=None, device=None)"),
    ("arange", "(start, stop=None, step=None, *, dtype=None, device=None)"),
    ("linspace", "(start, stop, num, *, dtype=None, device=None, endpoint=True)"),
    ("eye", "(n_rows, n_cols=None, *, k=0, dtype=None, device=None)"),
])
def test_signature_and_docstring_example(name, signature):
    fn = getattr(T, name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__module__ == "tervox"
    example = fn.__doc__.split("```python\n")[1].split("\n```")[0]
    exec(example, {"tervox": tervox})


def test_memory_refused_under_an_address_space_limit_says_how_much():
    script = r"""
import resource, tervox
vm = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + (512 << 20), resource.RLIM_INFINITY))
for make in (lambda: tervox.zeros([2**40]), lambda: tervox.ones([2**30]), lambda: tervox.arange(2**30)):
    try:
        make()
        print("no error")
    except MemoryError as e:
        print(e)
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["cannot allocate a buffer of 8796093022208 bytes",
                                       "cannot allocate a buffer of 8589934592 bytes",
                                       "cannot allocate a buffer of 8589934592 bytes"]
