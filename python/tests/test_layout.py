import inspect
import sys

import pytest

import tervox
from tervox import (BlockPagedLayout, ColMajorLayout, CompositeLayout, CooLayout, CscLayout,
                    CsfLayout, CsrLayout, HilbertLayout, InvalidDescriptorError, Layout,
                    MortonLayout, PrivateExtensionLayout, RowMajorLayout, StridedLayout,
                    TiledLayout, UnknownLayout)

LAYOUT_NAMES = [
    "Layout", "RowMajorLayout", "ColMajorLayout", "StridedLayout", "TiledLayout", "MortonLayout",
    "HilbertLayout", "CooLayout", "CsrLayout", "CscLayout", "CsfLayout", "BlockPagedLayout",
    "CompositeLayout", "PrivateExtensionLayout", "UnknownLayout",
]


def layout_err(text):
    return "invalid layout descriptor: " + text


def nested_tiled(levels):
    """A tiled layout `levels` deep whose level k has tile shape (k + 1,)."""
    inner = TiledLayout([levels])
    for k in range(levels - 1, 0, -1):
        inner = TiledLayout([k], inner_layout="tiled", inner_tiled=inner)
    return inner


# (constructor, class, tag, name, is_dense, buffer_count, is_virtual)
VARIANTS = [
    (lambda: RowMajorLayout(), RowMajorLayout, 0x01, "row_major", True, 1, False),
    (lambda: ColMajorLayout(), ColMajorLayout, 0x02, "col_major", True, 1, False),
    (lambda: StridedLayout([4, 1]), StridedLayout, 0x03, "strided", True, 1, False),
    (lambda: TiledLayout([4, 4]), TiledLayout, 0x04, "tiled", True, 1, False),
    (lambda: MortonLayout([3, 3]), MortonLayout, 0x05, "morton", True, 1, False),
    (lambda: CooLayout(3), CooLayout, 0x06, "coo", False, 2, False),
    (lambda: CsrLayout(3), CsrLayout, 0x07, "csr", False, 3, False),
    (lambda: CscLayout(3), CscLayout, 0x08, "csc", False, 3, False),
    (lambda: CsfLayout(5, [0, 1, 2]), CsfLayout, 0x09, "csf", False, 7, False),
    (lambda: BlockPagedLayout(16, 64, 0, 2), BlockPagedLayout, 0x0A, "block_paged", False, 3, False),
    (lambda: CompositeLayout("group", 2), CompositeLayout, 0x0B, "composite", False, 0, True),
    (lambda: HilbertLayout(3, 2), HilbertLayout, 0x40, "hilbert", True, 1, False),
    (lambda: PrivateExtensionLayout(0xF3, 1), PrivateExtensionLayout, 0xF3, "extension", False, None, False),
    (lambda: UnknownLayout(0x0C), UnknownLayout, 0x0C, "extension", False, None, False),
]


@pytest.mark.parametrize("make,cls,tag,name,dense,buffers,virtual", VARIANTS,
                         ids=[v[1].__name__ for v in VARIANTS])
def test_variant_table(make, cls, tag, name, dense, buffers, virtual):
    layout = make()
    assert type(layout) is cls and isinstance(layout, Layout)
    assert (layout.tag, layout.name, layout.is_dense, layout.buffer_count, layout.is_virtual) == (
        tag, name, dense, buffers, virtual)
    assert Layout.__repr__(layout) == f"Layout(tag=0x{tag:02X}, name='{name}')"


@pytest.mark.parametrize("cls", [v[1] for v in VARIANTS], ids=[v[1].__name__ for v in VARIANTS])
def test_subclasses_are_final(cls):
    assert cls.__bases__ == (Layout,)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_base_class_is_subclassable_but_not_instantiable():
    class Mine(Layout):
        pass
    assert issubclass(Mine, Layout)
    with pytest.raises(TypeError):
        Layout()
    with pytest.raises(TypeError):
        Mine()


def test_registration_order_and_module():
    all_ = tervox.__all__
    start = all_.index("layout_tag_kind")
    assert all_[start:start + 1 + len(LAYOUT_NAMES)] == ["layout_tag_kind", *LAYOUT_NAMES]
    for name in LAYOUT_NAMES:
        cls = getattr(tervox, name)
        assert (cls.__module__, cls.__name__, cls.__qualname__) == ("builtins", name, name)
    assert tervox.layout_tag_kind.__module__ == "tervox"


@pytest.mark.parametrize("make", [v[0] for v in VARIANTS], ids=[v[1].__name__ for v in VARIANTS])
def test_objects_are_immutable(make):
    layout = make()
    with pytest.raises(AttributeError):
        layout.tag = 1
    with pytest.raises(AttributeError):
        layout.extra = 1


@pytest.mark.parametrize("cls,signature", [
    (RowMajorLayout, "()"),
    (StridedLayout, "(strides)"),
    (TiledLayout, '(tile_shape, outer_layout="row_major", inner_layout="row_major", '
                  "outer_strides=None, inner_strides=None, inner_tiled=None)"),
    (MortonLayout, "(morton_bits)"),
    (HilbertLayout, "(hilbert_order, hilbert_rank)"),
    (CooLayout, "(nnz, is_sorted=False)"),
    (CsfLayout, "(nnz, mode_order)"),
    (BlockPagedLayout, '(page_size, num_pages, paged_axis, num_seqs, kv_role="key", '
                       'layer_index=None, block_table_index_type="uint32")'),
    (CompositeLayout, "(composition_rule, member_count, combine_op=None)"),
    (PrivateExtensionLayout, "(tag, extension_layout_id, extension_data=None)"),
    (UnknownLayout, "(tag, raw_bytes=None)"),
])
def test_text_signatures(cls, signature):
    assert cls.__text_signature__ == signature


@pytest.mark.parametrize("method,signature", [
    (Layout.validate_against_shape, "($self, shape)"),
    (BlockPagedLayout.validate_index_buffers, "($self, seq_ptr, block_table)"),
    (BlockPagedLayout.validate_quantization_compatibility, "($self, quantization)"),
    (tervox.layout_tag_kind, "(tag)"),
])
def test_method_signatures(method, signature):
    assert method.__text_signature__ == signature


# --- equality and hashing ---------------------------------------------------------------------

def test_equality_by_value():
    assert RowMajorLayout() == RowMajorLayout()
    assert not (RowMajorLayout() != RowMajorLayout())
    assert RowMajorLayout() != ColMajorLayout()
    assert StridedLayout([4, 1]) == StridedLayout([4, 1])
    assert StridedLayout([4, 1]) != StridedLayout([1, 4])
    assert CooLayout(3) != CooLayout(3, is_sorted=True)
    assert CompositeLayout("overlay", 2, "add") != CompositeLayout("overlay", 2, "replace")
    assert PrivateExtensionLayout(0xF0, 1, b"a") != PrivateExtensionLayout(0xF1, 1, b"a")
    assert UnknownLayout(0x0C, b"a") == UnknownLayout(0x0C, bytearray(b"a"))
    # Nested levels compare level by level: only the innermost strides differ here.
    a = TiledLayout([4], inner_layout="tiled",
                    inner_tiled=TiledLayout([2], inner_layout="strided", inner_strides=[1]))
    b = TiledLayout([4], inner_layout="tiled",
                    inner_tiled=TiledLayout([2], inner_layout="strided", inner_strides=[2]))
    assert a != b and a == TiledLayout([4], inner_layout="tiled", inner_tiled=a.inner_tiled)


@pytest.mark.parametrize("other", ["row_major", 1, None, object(), tervox.float32])
def test_foreign_objects_compare_unequal(other):
    assert (RowMajorLayout() == other) is False
    assert (other == RowMajorLayout()) is False
    assert (RowMajorLayout() != other) is True


@pytest.mark.parametrize("op", ["__lt__", "__le__", "__gt__", "__ge__"])
def test_ordering_is_not_supported(op):
    assert getattr(RowMajorLayout(), op)(RowMajorLayout()) is NotImplemented
    with pytest.raises(TypeError):
        RowMajorLayout() < RowMajorLayout()


# Fixed values: SipHash-1-3 with zero keys over each layout's feed, computed independently from
# the feed bytes, so a change in the feed or the hash shows here and the values never depend on
# the process.
HASHES = [
    (lambda: RowMajorLayout(), -4800647303603446203),
    (lambda: ColMajorLayout(), 2206609067086327257),
    (lambda: StridedLayout([4, 1]), 5745905366656618364),
    (lambda: StridedLayout([-1, 0]), -9201404344994830389),
    (lambda: StridedLayout([]), -6990706409746103677),
    (lambda: TiledLayout([4, 4], inner_layout="col_major"), -5590216717779752776),
    (lambda: TiledLayout([8], outer_layout="strided", outer_strides=[1], inner_layout="tiled",
                         inner_tiled=TiledLayout([2], inner_layout="strided", inner_strides=[-3])),
     3659453346394611993),
    (lambda: MortonLayout([3, 5]), 2918339310857881579),
    (lambda: HilbertLayout(3, 2), 6937785973911020078),
    (lambda: CooLayout(7, is_sorted=True), -8916180598030927043),
    (lambda: CooLayout(7), 3747926109619054425),
    (lambda: CsrLayout(5), -277827674773512479),
    (lambda: CscLayout(5), 6812789931433920842),
    (lambda: CsfLayout(5, [0, 1, 2]), -3476284020335706018),
    (lambda: BlockPagedLayout(16, 64, 0, 2), -3613966331491937364),
    (lambda: BlockPagedLayout(16, 64, 1, 2, kv_role="fused", layer_index=3,
                              block_table_index_type="uint64"), -7874354371084986933),
    (lambda: CompositeLayout("partition", 2), -4753334852571857580),
    (lambda: CompositeLayout("overlay", 3, combine_op="add"), 3802598322941553529),
    (lambda: CompositeLayout("overlay", 3, combine_op="replace"), 4765449368002513119),
    (lambda: CompositeLayout("group", 0), -1750211419656842071),
    (lambda: PrivateExtensionLayout(0xF0, 7), -6861528201393383235),
    (lambda: PrivateExtensionLayout(0xFE, 2**64 - 1, b"\x01\x02"), -9129050282362315393),
    (lambda: UnknownLayout(0x0C, b"\x00\x01"), -8281971565496175527),
    (lambda: UnknownLayout(0x3F), -8112317563292000281),
]


@pytest.mark.parametrize("make,expected", HASHES, ids=[str(i) for i in range(len(HASHES))])
def test_hash_is_fixed(make, expected):
    assert hash(make()) == expected
    assert {make(): "v"}[make()] == "v"


# --- reprs ------------------------------------------------------------------------------------

REPRS = [
    (RowMajorLayout(), "RowMajorLayout()"),
    (ColMajorLayout(), "ColMajorLayout()"),
    (StridedLayout([4, 1]), "StridedLayout(strides=(4, 1))"),
    (StridedLayout([7]), "StridedLayout(strides=(7,))"),
    (StridedLayout([]), "StridedLayout(strides=())"),
    (TiledLayout([4, 4], inner_layout="col_major"),
     "TiledLayout(tile_shape=(4, 4), outer_layout='row_major', inner_layout='col_major')"),
    (TiledLayout([8], outer_layout="strided", outer_strides=[1]),
     "TiledLayout(tile_shape=(8,), outer_layout='strided', inner_layout='row_major')"),
    (nested_tiled(2),
     "TiledLayout(tile_shape=(1,), outer_layout='row_major', inner_layout='tiled', "
     "inner_tiled=TiledLayout(tile_shape=(2,), outer_layout='row_major', inner_layout='row_major'))"),
    (MortonLayout([3, 5]), "MortonLayout(morton_bits=(3, 5))"),
    (HilbertLayout(3, 2), "HilbertLayout(hilbert_order=3, hilbert_rank=2)"),
    (CooLayout(2), "CooLayout(nnz=2, is_sorted=False)"),
    (CooLayout(2, True), "CooLayout(nnz=2, is_sorted=True)"),
    (CsrLayout(5), "CsrLayout(nnz=5)"),
    (CscLayout(18446744073709551615), "CscLayout(nnz=18446744073709551615)"),
    (CsfLayout(nnz=5, mode_order=[0, 1, 2]), "CsfLayout(nnz=5, mode_order=(0, 1, 2))"),
    (CsfLayout(5, []), "CsfLayout(nnz=5, mode_order=())"),
    (BlockPagedLayout(16, 64, 0, 2),
     "BlockPagedLayout(page_size=16, num_pages=64, paged_axis=0, num_seqs=2, kv_role='key', "
     "layer_index=None, block_table_index_type='uint32')"),
    (BlockPagedLayout(16, 64, 0, 2, "value", 7, "uint64"),
     "BlockPagedLayout(page_size=16, num_pages=64, paged_axis=0, num_seqs=2, kv_role='value', "
     "layer_index=7, block_table_index_type='uint64')"),
    (CompositeLayout("partition", 2), "CompositeLayout(composition_rule='partition', member_count=2)"),
    (CompositeLayout("overlay", 3, combine_op="add"),
     "CompositeLayout(composition_rule='overlay', member_count=3, combine_op='add')"),
    (CompositeLayout("overlay", 1, "replace"),
     "CompositeLayout(composition_rule='overlay', member_count=1, combine_op='replace')"),
    (CompositeLayout("group", 0), "CompositeLayout(composition_rule='group', member_count=0)"),
    (PrivateExtensionLayout(0xF0, 7),
     "PrivateExtensionLayout(tag=0xF0, extension_layout_id=7, extension_data=0 bytes)"),
    (PrivateExtensionLayout(0xFE, 1, [1, 2, 3]),
     "PrivateExtensionLayout(tag=0xFE, extension_layout_id=1, extension_data=3 bytes)"),
    (UnknownLayout(0x0C, b"\x00\x01"), "UnknownLayout(tag=0x0C, raw_bytes=2 bytes)"),
    (UnknownLayout(0xEF), "UnknownLayout(tag=0xEF, raw_bytes=0 bytes)"),
]


@pytest.mark.parametrize("layout,text", REPRS, ids=[r[1][:40] for r in REPRS])
def test_repr(layout, text):
    assert repr(layout) == text


def test_tiled_repr_stops_after_four_levels():
    text = repr(nested_tiled(5))
    assert text.count("TiledLayout(") == 4
    assert text.endswith("tile_shape=(4,), outer_layout='row_major', inner_layout='tiled', "
                         "inner_tiled=...))))")


# --- dense getters and constructors -----------------------------------------------------------

def test_strided_getters():
    assert StridedLayout([]).strides == ()
    s = StridedLayout(strides=[-1, 0, 2**63 - 1, -2**63])
    assert s.strides == (-1, 0, 2**63 - 1, -2**63)
    assert s.strides is not s.strides
    assert StridedLayout((5, 6)).strides == (5, 6)


def test_tiled_getters():
    t = TiledLayout([4, 4], inner_layout="col_major")
    assert (t.tile_shape, t.outer_layout, t.inner_layout) == ((4, 4), "row_major", "col_major")
    assert (t.outer_strides, t.inner_strides, t.inner_tiled) == (None, None, None)
    inner = TiledLayout([2, 2], inner_layout="strided", inner_strides=[2, 1])
    t = TiledLayout(tile_shape=[8, 8], outer_layout="strided", inner_layout="tiled",
                    outer_strides=[-8, 1], inner_tiled=inner)
    assert (t.outer_layout, t.inner_layout, t.outer_strides) == ("strided", "tiled", (-8, 1))
    assert t.inner_tiled == inner and t.inner_tiled is not inner
    assert type(t.inner_tiled) is TiledLayout
    assert t.inner_tiled.inner_strides == (2, 1)
    assert t.tile_shape is not t.tile_shape


def test_tiled_eight_levels_accepted_nine_refused():
    eight = nested_tiled(8)
    assert eight.inner_tiled.inner_tiled.tile_shape == (3,)
    with pytest.raises(InvalidDescriptorError) as e:
        TiledLayout([9], inner_layout="tiled", inner_tiled=eight)
    assert str(e.value) == layout_err("tiled layout recursion depth 8 exceeds maximum of 8")


@pytest.mark.parametrize("kwargs,message", [
    (dict(tile_shape=[]), "tile_shape must not be empty"),
    (dict(tile_shape=[8, 0], outer_layout="strided"), "tile_shape[1] must be > 0, got 0"),
    (dict(tile_shape=[4], outer_layout="tiled"),
     "outer_layout 0x04 is invalid: must be 0x01, 0x02, or 0x03"),
    (dict(tile_shape=[4], outer_layout="strided"),
     "outer_strides must be present when outer_layout is 0x03 (strided)"),
    (dict(tile_shape=[4], outer_strides=[1]),
     "outer_strides present but outer_layout is 0x01 (not strided)"),
    (dict(tile_shape=[4], inner_layout="strided"),
     "inner_strides must be present when inner_layout is 0x03 (strided)"),
    (dict(tile_shape=[4], inner_layout="col_major", inner_strides=[1]),
     "inner_strides present but inner_layout is 0x02 (not strided)"),
    (dict(tile_shape=[4], inner_layout="tiled"),
     "inner_tiled must be present when inner_layout is 0x04 (tiled)"),
    (dict(tile_shape=[4], inner_tiled=TiledLayout([2])),
     "inner_tiled present but inner_layout is 0x01 (not tiled)"),
])
def test_tiled_core_refusals(kwargs, message):
    with pytest.raises(InvalidDescriptorError) as e:
        TiledLayout(**kwargs)
    assert str(e.value) == layout_err(message)


@pytest.mark.parametrize("kwargs,given", [
    (dict(outer_layout="Row_Major"), '"Row_Major"'),
    (dict(inner_layout="ROW_MAJOR"), '"ROW_MAJOR"'),
    (dict(outer_layout="morton"), '"morton"'),
    (dict(inner_layout='a"b\\c\n'), '"a\\"b\\\\c\\n"'),
    (dict(outer_layout="bad", inner_layout="worse"), '"bad"'),
])
def test_tiled_ordering_names(kwargs, given):
    with pytest.raises(ValueError) as e:
        TiledLayout([4], **kwargs)
    assert type(e.value) is ValueError
    assert str(e.value) == (f"invalid tile ordering {given}: expected 'row_major', 'col_major', "
                            "'strided', or 'tiled'")


@pytest.mark.parametrize("make,exc", [
    (lambda: TiledLayout([4], inner_tiled=RowMajorLayout()), TypeError),
    (lambda: TiledLayout([4], inner_tiled="tiled"), TypeError),
    (lambda: TiledLayout("44"), TypeError),
    (lambda: TiledLayout([-1]), OverflowError),
    (lambda: TiledLayout([4], outer_layout=1), TypeError),
    (lambda: TiledLayout([4], outer_layout="strided", outer_strides=[2**63]), OverflowError),
    (lambda: StridedLayout("12"), TypeError),
    (lambda: StridedLayout([1.5]), TypeError),
    (lambda: StridedLayout([2**63]), OverflowError),
    (lambda: StridedLayout(), TypeError),
    (lambda: MortonLayout([2**32]), OverflowError),
    (lambda: MortonLayout([-1]), OverflowError),
    (lambda: HilbertLayout(-1, 2), OverflowError),
    (lambda: HilbertLayout(3), TypeError),
    (lambda: HilbertLayout(3, 2, 1), TypeError),
    (lambda: RowMajorLayout(1), TypeError),
])
def test_argument_conversion(make, exc):
    with pytest.raises(exc):
        make()


@pytest.mark.parametrize("make,message", [
    (lambda: MortonLayout([]), "morton_bits must not be empty"),
    (lambda: MortonLayout([3, 0]), "morton_bits[1] must be > 0, got 0"),
    (lambda: HilbertLayout(0, 2), "hilbert_order must be > 0"),
    (lambda: HilbertLayout(0, 1), "hilbert_order must be > 0"),
    (lambda: HilbertLayout(3, 1), "hilbert_rank must be >= 2, got 1"),
])
def test_curve_core_refusals(make, message):
    with pytest.raises(InvalidDescriptorError) as e:
        make()
    assert str(e.value) == layout_err(message)


def test_curve_getters():
    m = MortonLayout(morton_bits=[3, 2**32 - 1])
    assert m.morton_bits == (3, 2**32 - 1)
    h = HilbertLayout(hilbert_order=2**32 - 1, hilbert_rank=2)
    assert (h.hilbert_order, h.hilbert_rank) == (2**32 - 1, 2)


@pytest.mark.parametrize("tag,kind", [
    (0x00, "invalid"), (0xFF, "invalid"), (0x01, "named"), (0x0B, "named"), (0x40, "named"),
    (0x0C, "reserved"), (0x3F, "reserved"), (0x41, "reserved"), (0xEF, "reserved"),
    (0xF0, "private"), (0xFE, "private"),
])
def test_layout_tag_kind(tag, kind):
    assert tervox.layout_tag_kind(tag) == kind
    assert tervox.layout_tag_kind(tag=tag) == kind


@pytest.mark.parametrize("arg,exc", [(256, OverflowError), (-1, OverflowError), ("1", TypeError)])
def test_layout_tag_kind_refusals(arg, exc):
    with pytest.raises(exc):
        tervox.layout_tag_kind(arg)


# --- validate_against_shape -------------------------------------------------------------------

@pytest.mark.parametrize("layout,shape", [
    (CsrLayout(nnz=5), [4, 5]),
    (CsrLayout(5), (4, None)),
    (RowMajorLayout(), []),
    (StridedLayout([2, 1]), [3, 2]),
    (MortonLayout([3]), [8]),
    (MortonLayout([3]), [None]),
    (HilbertLayout(3, 2), [8, None]),
    (CsfLayout(5, [2, 0, 1]), [2, 3, 4]),
    (CompositeLayout("group", 2), [None]),
    (UnknownLayout(0x0C), [1, 2, 3]),
])
def test_validate_against_shape_accepts(layout, shape):
    assert layout.validate_against_shape(shape) is None
    assert layout.validate_against_shape(shape=shape) is None


@pytest.mark.parametrize("layout,shape,message", [
    (CsrLayout(5), [2, 3, 4], "CSR layout requires rank 2, got rank 3"),
    (StridedLayout([]), [], "strided layout cannot be used for rank-0 (scalar) tensors"),
    (StridedLayout([1]), [], "strided layout: strides.len() (1) != shape.rank() (0)"),
    (MortonLayout([3, 3]), [2, 9], "Morton layout: shape[1] (9) > 2^morton_bits[1] (8)"),
    (HilbertLayout(3, 2), [8, 4], "Hilbert layout: shape[1] (4) != 2^hilbert_order (8)"),
    (CsfLayout(5, [0, 0, 1]), [2, 3, 4], "CSF layout: mode_order contains duplicate value 0"),
    (BlockPagedLayout(16, 4, 1, 2), [4, 16, 8], "block-paged layout: paged_axis must be 0, got 1"),
    (CompositeLayout("partition", 2), [None, 3],
     "composite head: partition/overlay composition requires a fully static shape (no DYNAMIC dimension)"),
])
def test_validate_against_shape_refuses(layout, shape, message):
    with pytest.raises(InvalidDescriptorError) as e:
        layout.validate_against_shape(shape)
    assert str(e.value) == f"layout '{layout.name}' cannot describe this shape: " + layout_err(message)


@pytest.mark.parametrize("shape,exc", [("12", TypeError), ([1.5], TypeError), ([-1], InvalidDescriptorError)])
def test_validate_against_shape_shape_refusals(shape, exc):
    with pytest.raises(exc):
        RowMajorLayout().validate_against_shape(shape)


def test_subclass_signature_inspectable():
    assert str(inspect.signature(HilbertLayout)) == "(hilbert_order, hilbert_rank)"


@pytest.mark.parametrize("make,fails", [
    (lambda arg: StridedLayout(arg), False),
    (lambda arg: MortonLayout(arg), False),
    (lambda arg: CsfLayout(1, arg), False),
    (lambda arg: MortonLayout(arg + [0]), True),
    (lambda arg: TiledLayout(arg, outer_layout="bad"), True),
])
def test_argument_references_are_not_leaked(make, fails):
    arg = [3, 1]
    before = sys.getrefcount(arg)
    for _ in range(10):
        try:
            make(arg)
        except (ValueError, InvalidDescriptorError):
            assert fails
    assert sys.getrefcount(arg) == before
