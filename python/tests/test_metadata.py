import numpy as np
import pytest

import tervox
from tervox import ExtensionType, InvalidDescriptorError, Shard, Statistics

STAT_FIELDS = ["nnz", "sparsity_ratio", "value_min", "value_max", "value_abs_max", "value_mean",
               "value_stddev", "nm_n", "nm_m", "has_nan", "has_inf"]
EXT_FIELDS = ["bit_width", "packing_factor", "is_float", "is_signed", "sign_bits", "exponent_bits",
              "mantissa_bits", "exponent_bias", "has_nan", "has_inf"]


def test_registration_is_last_and_classes_are_final():
    assert tervox.__all__[-3:] == ["Statistics", "Shard", "ExtensionType"]
    for cls in (Statistics, Shard, ExtensionType):
        assert (cls.__module__, cls.__bases__) == ("builtins", (object,))
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


@pytest.mark.parametrize("cls,signature", [
    (Statistics, "(*, nnz=None, sparsity_ratio=None, value_min=None, value_max=None, "
                 "value_abs_max=None, value_mean=None, value_stddev=None, nm_n=None, nm_m=None, "
                 "has_nan=None, has_inf=None)"),
    (Shard, "(parent_shape, shard_offset)"),
    (ExtensionType, "(bit_width, *, is_float=False, is_signed=False, sign_bits=0, "
                    "exponent_bits=0, mantissa_bits=0, exponent_bias=0, has_nan=False, has_inf=False)"),
])
def test_text_signatures(cls, signature):
    assert cls.__text_signature__ == signature


def test_buffer_size_signature():
    assert ExtensionType.buffer_size_bytes.__text_signature__ == "($self, element_count)"


@pytest.mark.parametrize("make", [lambda: Statistics(nnz=1), lambda: Shard([1], [0]),
                                  lambda: ExtensionType(8)])
def test_identity_semantics_and_immutability(make):
    a, b = make(), make()
    assert a == a and a != b and not (a == b)
    assert hash(a) == hash(a) and hash(a) != hash(b)
    assert len({a, b}) == 2
    with pytest.raises(AttributeError):
        a.extra = 1
    name = next(n for n in dir(a) if not n.startswith("_") and n != "buffer_size_bytes")
    with pytest.raises(AttributeError):
        setattr(a, name, 1)


# --- Statistics -------------------------------------------------------------------------------

STATS = [
    (dict(), 0x00, "Statistics()"),
    (dict(nnz=1024, value_min=-1.0, value_max=1.0, value_abs_max=1.0), 0x05,
     "Statistics(nnz=1024, value_min=-1.0, value_max=1.0, value_abs_max=1.0)"),
    (dict(nm_n=2, nm_m=4, has_nan=False, has_inf=False), 0x30,
     "Statistics(nm_n=2, nm_m=4, has_nan=False, has_inf=False)"),
    (dict(sparsity_ratio=float("inf")), 0x02, "Statistics(sparsity_ratio=float('inf'))"),
    (dict(sparsity_ratio=1e-05), 0x02, "Statistics(sparsity_ratio=1e-5)"),
    (dict(sparsity_ratio=float("nan")), 0x02, "Statistics(sparsity_ratio=float('nan'))"),
    (dict(value_mean=2.5e16, value_stddev=-0.0), 0x08, "Statistics(value_mean=2.5e16, value_stddev=-0.0)"),
    (dict(value_mean=1, value_stddev=np.float32(0.5)), 0x08, "Statistics(value_mean=1.0, value_stddev=0.5)"),
    (dict(nnz=None, sparsity_ratio=0.0001, has_nan=np.True_, has_inf=True), 0x22,
     "Statistics(sparsity_ratio=0.0001, has_nan=True, has_inf=True)"),
    # Values are stored as given: no range or ordering checks.
    (dict(nnz=0, sparsity_ratio=-1.5, nm_n=9, nm_m=2), 0x13,
     "Statistics(nnz=0, sparsity_ratio=-1.5, nm_n=9, nm_m=2)"),
    (dict(nnz=2**64 - 1, sparsity_ratio=0.1, value_min=0.0, value_max=0.0, value_abs_max=0.0,
          value_mean=0.0, value_stddev=0.0, nm_n=255, nm_m=0, has_nan=True, has_inf=False), 0x3F,
     "Statistics(nnz=18446744073709551615, sparsity_ratio=0.1, value_min=0.0, value_max=0.0, "
     "value_abs_max=0.0, value_mean=0.0, value_stddev=0.0, nm_n=255, nm_m=0, has_nan=True, has_inf=False)"),
]


@pytest.mark.parametrize("kwargs,mask,text", STATS, ids=[s[2][:50] for s in STATS])
def test_statistics(kwargs, mask, text):
    s = Statistics(**kwargs)
    assert s.computed_mask == mask
    assert repr(s) == text
    for name in STAT_FIELDS:
        value = getattr(s, name)
        given = kwargs.get(name)
        if given is None:
            assert value is None, name
        else:
            assert value == given or (value != value and given != given), name
            assert type(value) is {"has_nan": bool, "has_inf": bool, "nm_n": int, "nm_m": int,
                                   "nnz": int}.get(name, float)


@pytest.mark.parametrize("kwargs,message", [
    (dict(value_min=0.0), "value_min, value_max and value_abs_max share one validity bit: supply all three or none"),
    (dict(value_min=0.0, value_max=1.0), "value_min, value_max and value_abs_max share one validity bit: supply all three or none"),
    (dict(value_abs_max=1.0), "value_min, value_max and value_abs_max share one validity bit: supply all three or none"),
    (dict(value_stddev=1.0), "value_mean and value_stddev share one validity bit: supply both or neither"),
    (dict(nm_n=2), "nm_n and nm_m share one validity bit: supply both or neither"),
    (dict(nm_m=2, value_mean=None), "nm_n and nm_m share one validity bit: supply both or neither"),
    (dict(has_inf=True), "has_nan and has_inf share one validity bit: supply both or neither"),
    # The groups are checked in order.
    (dict(has_nan=True, nm_n=1, value_mean=1.0),
     "value_mean and value_stddev share one validity bit: supply both or neither"),
])
def test_statistics_partial_groups(kwargs, message):
    with pytest.raises(InvalidDescriptorError) as e:
        Statistics(**kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("make,exc", [
    (lambda: Statistics(1), TypeError),
    (lambda: Statistics(nnz=-1), OverflowError),
    (lambda: Statistics(nnz=1.0), TypeError),
    (lambda: Statistics(nm_n=256, nm_m=1), OverflowError),
    (lambda: Statistics(has_nan=1, has_inf=0), TypeError),
    (lambda: Statistics(sparsity_ratio="0.5"), TypeError),
    (lambda: Statistics(bogus=1), TypeError),
])
def test_statistics_conversion(make, exc):
    with pytest.raises(exc):
        make()


# --- Shard ------------------------------------------------------------------------------------

def test_shard():
    s = Shard([1024, 512], [512, 0])
    assert (s.parent_shape, s.shard_offset) == ((1024, 512), (512, 0))
    assert s.shard_offset is not s.shard_offset
    assert repr(s) == "Shard(parent_shape=[1024, 512], shard_offset=[512, 0])"
    e = Shard(parent_shape=(), shard_offset=[])
    assert (e.parent_shape, e.shard_offset, repr(e)) == ((), (), "Shard(parent_shape=[], shard_offset=[])")
    big = Shard([2**64 - 1], [7])
    assert repr(big) == "Shard(parent_shape=[18446744073709551615], shard_offset=[7])"


def test_shard_lengths_must_match():
    with pytest.raises(InvalidDescriptorError) as e:
        Shard([8, 8], [4])
    assert str(e.value) == "invalid shape or stride: shard: parent_shape.len() (2) != shard_offset.len() (1)"


@pytest.mark.parametrize("args,exc", [(("88", "4"), TypeError), (([8], [-1]), OverflowError),
                                      (([8],), TypeError), (([2**64], [0]), OverflowError)])
def test_shard_conversion(args, exc):
    with pytest.raises(exc):
        Shard(*args)


# --- ExtensionType ----------------------------------------------------------------------------

EXT_OK = [
    (dict(bit_width=24, is_signed=True), 1, "ExtensionType(bit_width=24, is_signed=True)"),
    (dict(bit_width=4), 2, "ExtensionType(bit_width=4)"),
    (dict(bit_width=1), 8, "ExtensionType(bit_width=1)"),
    (dict(bit_width=2, has_nan=True), 4, "ExtensionType(bit_width=2, has_nan=True)"),
    (dict(bit_width=8), 1, "ExtensionType(bit_width=8)"),
    (dict(bit_width=8, is_float=True, sign_bits=0, exponent_bits=8), 1,
     "ExtensionType(bit_width=8, is_float=True, exponent_bits=8)"),
    (dict(bit_width=16, is_float=True, sign_bits=1, exponent_bits=5, mantissa_bits=10,
          exponent_bias=15, has_nan=True, has_inf=np.True_), 1,
     "ExtensionType(bit_width=16, is_float=True, sign_bits=1, exponent_bits=5, mantissa_bits=10, "
     "exponent_bias=15, has_nan=True, has_inf=True)"),
    (dict(bit_width=2**32 - 1, is_float=False, is_signed=False, has_inf=True), 1,
     "ExtensionType(bit_width=4294967295, has_inf=True)"),
]


@pytest.mark.parametrize("kwargs,packing,text", EXT_OK, ids=[e[2] for e in EXT_OK])
def test_extension_type(kwargs, packing, text):
    t = ExtensionType(**kwargs)
    assert t.packing_factor == packing
    assert repr(t) == text
    defaults = dict(is_float=False, is_signed=False, sign_bits=0, exponent_bits=0, mantissa_bits=0,
                    exponent_bias=0, has_nan=False, has_inf=False)
    expected = {**defaults, **kwargs}
    for name in EXT_FIELDS[2:] + ["bit_width"]:
        value = getattr(t, name)
        assert value == expected[name], name
        assert type(value) is (bool if name.startswith(("is_", "has_")) else int)


def test_extension_type_positional_width():
    assert ExtensionType(12).bit_width == 12
    with pytest.raises(TypeError):
        ExtensionType(8, True)


@pytest.mark.parametrize("kwargs,message", [
    (dict(bit_width=0), "bit_width must be greater than 0"),
    (dict(bit_width=0, sign_bits=5), "bit_width must be greater than 0"),
    *[(dict(bit_width=w), f"sub-byte extension types must be 1, 2 or 4 bits wide, not {w}: other widths "
       "are reserved to the built-in type space (metadata.md § Extension Type Section)") for w in (3, 5, 6, 7)],
    (dict(bit_width=8, is_float=True, sign_bits=2), "extension type field invalid: sign_bits must be 0 or 1"),
    (dict(bit_width=8, sign_bits=2), "extension type field invalid: sign_bits must be 0 or 1"),
    (dict(bit_width=8, is_float=True, is_signed=True),
     "extension type field invalid: is_signed must be false for float types; a float's sign is carried by sign_bits"),
    (dict(bit_width=8, exponent_bits=3),
     "extension type field invalid: sign_bits, exponent_bits, mantissa_bits and exponent_bias must be 0 for integer types"),
    (dict(bit_width=8, is_signed=True, sign_bits=1),
     "extension type field invalid: sign_bits, exponent_bits, mantissa_bits and exponent_bias must be 0 for integer types"),
    (dict(bit_width=4, exponent_bias=1),
     "extension type field invalid: sign_bits, exponent_bits, mantissa_bits and exponent_bias must be 0 for integer types"),
])
def test_extension_type_refusals(kwargs, message):
    with pytest.raises(InvalidDescriptorError) as e:
        ExtensionType(**kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("kwargs,exc", [
    (dict(bit_width=-1), OverflowError), (dict(bit_width=2**32), OverflowError),
    (dict(bit_width=8, is_float=None), TypeError), (dict(bit_width=8, is_signed=1), TypeError),
    (dict(bit_width=8, sign_bits=256), OverflowError), (dict(bit_width=8, exponent_bias=-1), OverflowError),
    (dict(), TypeError), (dict(bit_width="8"), TypeError),
])
def test_extension_type_conversion(kwargs, exc):
    with pytest.raises(exc):
        ExtensionType(**kwargs)


@pytest.mark.parametrize("bits,count,size", [
    (4, 7, 4), (4, 0, 0), (4, 8, 4), (1, 9, 2), (2, 5, 2), (1, 2**64 - 1, 2**61),
    (8, 10, 10), (24, 10, 30), (32, 3, 12), (64, 2, 16),
    # Widths that are not whole bytes round each element up, never down.
    (12, 1, 2), (12, 10, 20), (9, 3, 6), (17, 1, 3), (2**32 - 1, 1, 2**29),
])
def test_buffer_size_bytes(bits, count, size):
    assert ExtensionType(bits).buffer_size_bytes(count) == size
    assert ExtensionType(bits).buffer_size_bytes(element_count=count) == size


@pytest.mark.parametrize("bits,count,exc", [
    (8, -1, OverflowError), (8, 2**64, OverflowError), (16, 2**63, OverflowError),
    (24, 2**64 // 3 + 1, OverflowError), (8, "1", TypeError),
])
def test_buffer_size_bytes_refusals(bits, count, exc):
    with pytest.raises(exc):
        ExtensionType(bits).buffer_size_bytes(count)
