"""Conversions between layout, quantization and metadata objects and core values, through the
test-only extension (its classes live in its submodule `values`)."""
import pytest

bt = pytest.importorskip("_tervox_bindtest")
v = bt.values

FLOAT16 = 0x01


@pytest.mark.parametrize("make", [
    lambda: v.RowMajorLayout(),
    lambda: v.StridedLayout([-3, 1]),
    lambda: v.TiledLayout([4], inner_layout="tiled", inner_tiled=v.TiledLayout([2], inner_layout="col_major")),
    lambda: v.MortonLayout([2, 3]),
    lambda: v.HilbertLayout(2, 3),
    lambda: v.CooLayout(4, True),
    lambda: v.CsrLayout(4),
    lambda: v.CscLayout(4),
    lambda: v.CsfLayout(4, [2, 0, 1]),
    lambda: v.BlockPagedLayout(16, 8, 0, 2, "fused", 3, "uint64"),
    lambda: v.CompositeLayout("overlay", 2, "add"),
    lambda: v.PrivateExtensionLayout(0xF5, 9, b"xy"),
    lambda: v.UnknownLayout(0x20, b"\x01"),
])
def test_layout_round_trip(make):
    layout = make()
    copy = bt.layout_copy(layout)
    assert type(copy) is type(layout) and copy is not layout
    assert copy == layout and hash(copy) == hash(layout) and repr(copy) == repr(layout)


@pytest.mark.parametrize("obj,name", [(1, "int"), ("csr", "str"), (v.NF4(0, 8, 1), "NF4")])
def test_extract_layout_refuses_other_objects(obj, name):
    with pytest.raises(TypeError) as e:
        bt.layout_copy(obj)
    assert str(e.value) == f"layout must be a tervox.Layout instance (e.g. tervox.CsrLayout(nnz=4)), got {name}"


@pytest.mark.parametrize("make", [
    lambda: v.PerTensorAffine(-0.25, 7),
    lambda: v.PerChannelAffine.symmetric(1, 2),
    lambda: v.PerChannelAffine.asymmetric(1, 2, 3),
    lambda: v.PerBlockAffine.asymmetric(0, 8, 1, 2, bt.make_dtype(FLOAT16)),
    lambda: v.NF4(2, 64, 1),
    lambda: v.MXFP(0, 32, 5),
])
def test_quantization_round_trip(make):
    q = make()
    copy = bt.quantization_copy(q)
    assert type(copy) is type(q) and copy is not q
    assert copy == q and repr(copy) == repr(q) and copy.encode() == q.encode()


def test_extract_quantization_refuses_other_objects():
    with pytest.raises(ValueError) as e:
        bt.quantization_copy(v.CsrLayout(1))
    assert str(e.value) == ("expected a quantization descriptor (PerTensorAffine, PerChannelAffine, "
                            "PerBlockAffine, NF4, or MXFP), got CsrLayout")


def test_section_copies():
    s = v.Statistics(nnz=3, value_min=-1.0, value_max=2.0, value_abs_max=2.0)
    copy = bt.statistics_copy(s)
    assert copy is not s and repr(copy) == repr(s) and copy.computed_mask == 0x05
    shard = v.Shard([8, 4], [4, 0])
    assert repr(bt.shard_copy(shard)) == repr(shard)
    ext = v.ExtensionType(12, is_float=True, sign_bits=1, exponent_bits=5, mantissa_bits=6)
    assert repr(bt.extension_type_copy(ext)) == repr(ext)
    assert bt.statistics_copy(shard) is None and bt.shard_copy(ext) is None and bt.extension_type_copy(s) is None


@pytest.mark.parametrize("args,wire", [
    (("partition",), (1, 0)), (("overlay", "replace"), (2, 1)), (("overlay", "add"), (2, 2)), (("group",), (3, 0)),
])
def test_composition_rule_wire_bytes(args, wire):
    assert bt.composition_rule(*args) == wire


def test_composition_rule_refusal():
    with pytest.raises(ValueError) as e:
        bt.composition_rule("group", "add")
    assert str(e.value) == "combine_op does not apply to a \"group\" composition; it is only meaningful for 'overlay'"
