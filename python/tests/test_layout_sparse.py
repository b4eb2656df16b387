import numpy as np
import pytest

import tervox
from tervox import (BlockPagedLayout, CompositeLayout, CooLayout, CscLayout, CsfLayout,
                    CsrLayout, InvalidDescriptorError, PrivateExtensionLayout, UnknownLayout)


def test_coo():
    c = CooLayout(2)
    assert (c.nnz, c.is_sorted) == (2, False)
    assert CooLayout(2, is_sorted=None).is_sorted is False
    c = CooLayout(nnz=2**64 - 1, is_sorted=np.bool_(True))
    assert (c.nnz, c.is_sorted) == (2**64 - 1, True)


def test_compressed_and_csf():
    assert CsrLayout(nnz=4).nnz == 4
    assert CscLayout(0).nnz == 0
    f = CsfLayout(nnz=5, mode_order=[0, 1, 2])
    assert (f.nnz, f.mode_order, f.buffer_count) == (5, (0, 1, 2), 7)
    assert f.mode_order is not f.mode_order
    # The list is stored as given: checked only against a shape.
    assert CsfLayout(5, [7, 7]).mode_order == (7, 7)
    assert CsfLayout(5, []).buffer_count == 1


# The list is kept as given (a shape checks its length); 127 levels or more cap the count at 255.
@pytest.mark.parametrize("n,count", [(3, 7), (64, 129), (65, 131), (126, 253), (127, 255), (300, 255), (65536, 255)])
def test_csf_buffer_count(n, count):
    f = CsfLayout(1, list(range(n)))
    assert f.buffer_count == count and len(f.mode_order) == n


def test_layout_lists_beyond_their_bound_are_refused():
    for make, name in [(lambda v: CsfLayout(1, v), "mode_order"), (tervox.StridedLayout, "strides"),
                       (tervox.MortonLayout, "morton_bits"), (tervox.TiledLayout, "tile_shape")]:
        assert make([1] * 100) is not None
        with pytest.raises(tervox.InvalidDescriptorError) as e:
            make([1] * 65537)
        assert str(e.value) == f"invalid {name}: 65537 entries exceed the maximum of 65536"
    with pytest.raises(tervox.InvalidDescriptorError, match="strides.len\\(\\) \\(100\\) != shape.rank\\(\\) \\(1\\)"):
        tervox.Tensor(bytes(4), tervox.float32, [1], layout=tervox.StridedLayout([1] * 100))


@pytest.mark.parametrize("make,exc", [
    (lambda: CooLayout(2, is_sorted=1), TypeError),
    (lambda: CooLayout(-1), OverflowError),
    (lambda: CsrLayout(2**64), OverflowError),
    (lambda: CscLayout("1"), TypeError),
    (lambda: CsfLayout(1, "012"), TypeError),
    (lambda: CsfLayout(1, [2**32]), OverflowError),
    (lambda: BlockPagedLayout(2**32, 1, 0, 1), OverflowError),
    (lambda: BlockPagedLayout(16, 64, 0, 2, kv_role=0), TypeError),
    (lambda: BlockPagedLayout(16, 64, 0, 2, layer_index=-1), OverflowError),
    (lambda: CompositeLayout(1, 2), TypeError),
    (lambda: CompositeLayout("group", 2**32), OverflowError),
    (lambda: PrivateExtensionLayout(0x1F0, 1), OverflowError),
    (lambda: PrivateExtensionLayout(0xF0, 1, [256]), OverflowError),
    (lambda: PrivateExtensionLayout(0xF0, 1, "ab"), TypeError),
    (lambda: UnknownLayout(0x0C, [1, -1]), OverflowError),
    (lambda: UnknownLayout(0x0C, "ab"), TypeError),
])
def test_argument_conversion(make, exc):
    with pytest.raises(exc):
        make()


def test_block_paged_defaults_and_getters():
    b = BlockPagedLayout(16, 64, 0, 2)
    assert (b.page_size, b.num_pages, b.paged_axis, b.num_seqs) == (16, 64, 0, 2)
    assert (b.kv_role, b.layer_index, b.block_table_index_type) == ("key", None, "uint32")
    b = BlockPagedLayout(page_size=0, num_pages=2**64 - 1, paged_axis=5, num_seqs=0,
                         kv_role="fused", layer_index=2**32 - 2, block_table_index_type="uint64")
    assert (b.page_size, b.num_pages, b.paged_axis, b.num_seqs) == (0, 2**64 - 1, 5, 0)
    assert (b.kv_role, b.layer_index, b.block_table_index_type) == ("fused", 2**32 - 2, "uint64")
    assert BlockPagedLayout(1, 1, 0, 1, "value", None, "uint32").kv_role == "value"


def test_block_paged_refuses_the_absent_layer_marker():
    # 0xFFFFFFFF marks "no layer index" on the wire, so the payload encoder could never write it.
    with pytest.raises(InvalidDescriptorError) as e:
        BlockPagedLayout(16, 64, 0, 2, layer_index=2**32 - 1)
    assert str(e.value) == ("invalid layout descriptor: block-paged: layer_index 0xFFFFFFFF is reserved "
                            "to mark an absent layer index")
    # The names are checked first.
    with pytest.raises(ValueError, match="kv_role"):
        BlockPagedLayout(16, 64, 0, 2, kv_role="k", layer_index=2**32 - 1)


@pytest.mark.parametrize("kwargs,message", [
    (dict(kv_role="Key"), "invalid kv_role \"Key\": expected 'key', 'value', or 'fused'"),
    (dict(kv_role=""), "invalid kv_role \"\": expected 'key', 'value', or 'fused'"),
    (dict(block_table_index_type="int32"),
     "invalid block_table_index_type \"int32\": expected 'uint32' or 'uint64'"),
    (dict(kv_role="bad", block_table_index_type="bad"),
     "invalid kv_role \"bad\": expected 'key', 'value', or 'fused'"),
])
def test_block_paged_names(kwargs, message):
    with pytest.raises(ValueError) as e:
        BlockPagedLayout(16, 64, 0, 2, **kwargs)
    assert type(e.value) is ValueError and str(e.value) == message


POOL = BlockPagedLayout(page_size=4, num_pages=5, paged_axis=0, num_seqs=2)


@pytest.mark.parametrize("layout,seq_ptr,table", [
    (POOL, [0, 2, 3], [0, 1, 0]),
    (POOL, (0, 0, 3), (4, 4, 4)),
    (BlockPagedLayout(4, 0, 0, 0), [0], []),
    (BlockPagedLayout(4, 5, 0, 2, block_table_index_type="uint32"), [0, 1, 1], [2**40 % 5]),
])
def test_index_buffers_pass(layout, seq_ptr, table):
    assert layout.validate_index_buffers(seq_ptr, table) is None
    assert layout.validate_index_buffers(seq_ptr=seq_ptr, block_table=table) is None


@pytest.mark.parametrize("seq_ptr,table,message", [
    ([0, 2], [0, 1], "block-paged: seq_ptr length 2 does not equal num_seqs + 1 = 3"),
    ([1, 2, 3], [0, 1, 0], "block-paged: seq_ptr[0] must be 0, got 1"),
    ([0, 3, 2], [0, 1, 0],
     "block-paged: seq_ptr is not non-decreasing at index 1: seq_ptr[1]=3 > seq_ptr[2]=2"),
    ([0, 2, 4], [0, 1, 0], "block-paged: seq_ptr[num_seqs]=4 does not equal block_table.len()=3"),
    ([0, 2, 3], [0, 5, 0], "block-paged: block_table[1]=5 >= num_pages=5"),
    ([0, 2, 3], [0, 1, 2**64 - 1], "block-paged: block_table[2]=18446744073709551615 >= num_pages=5"),
])
def test_index_buffers_fail(seq_ptr, table, message):
    with pytest.raises(InvalidDescriptorError) as e:
        POOL.validate_index_buffers(seq_ptr, table)
    assert str(e.value) == "invalid index buffers: invalid layout descriptor: " + message


@pytest.mark.parametrize("args,exc", [(("012", []), TypeError), (([0, 1, -1], []), OverflowError),
                                      (([0, 0, 0], [2**64]), OverflowError)])
def test_index_buffers_conversion(args, exc):
    with pytest.raises(exc):
        POOL.validate_index_buffers(*args)


@pytest.mark.parametrize("quantization", [
    tervox.PerTensorAffine(0.5, 0),
    tervox.PerBlockAffine.symmetric(0, 4, 1, tervox.float32),
    tervox.PerBlockAffine.asymmetric(0, 4, 1, 2, tervox.float16),
    tervox.PerChannelAffine.symmetric(1, 1),
    tervox.PerChannelAffine.asymmetric(2, 1, 2),
    tervox.NF4(3, 8, 1),
    tervox.MXFP(0, 16, 1),
])
def test_quantization_compatible(quantization):
    assert POOL.validate_quantization_compatibility(quantization) is None


@pytest.mark.parametrize("quantization,message", [
    (tervox.PerBlockAffine.symmetric(0, 8, 1, tervox.float32),
     "block-paged: per-block-affine quantization (scheme 0x03) requires block_size == page_size (4), "
     "got block_size = 8"),
    (tervox.PerBlockAffine.symmetric(1, 4, 1, tervox.float32),
     "block-paged: per-block-affine quantization (scheme 0x03) requires axis = 0, got axis = 1"),
    (tervox.PerChannelAffine.symmetric(0, 1),
     "block-paged: per-channel quantization (scheme 0x02) MUST NOT be applied to the paged axis "
     "(axis 0); use axis 1 (num_heads) or axis 2 (head_dim)"),
])
def test_quantization_incompatible(quantization, message):
    with pytest.raises(InvalidDescriptorError) as e:
        POOL.validate_quantization_compatibility(quantization)
    assert str(e.value) == ("quantization is not compatible with this block-paged layout: "
                            "invalid quantization descriptor: " + message)


@pytest.mark.parametrize("other,name", [(1, "int"), (None, "NoneType"), (POOL, "BlockPagedLayout")])
def test_quantization_compatibility_needs_a_scheme(other, name):
    with pytest.raises(InvalidDescriptorError) as e:
        POOL.validate_quantization_compatibility(other)
    assert str(e.value) == ("expected a quantization descriptor (PerTensorAffine, PerChannelAffine, "
                            f"PerBlockAffine, NF4, or MXFP), got {name}")


@pytest.mark.parametrize("args,rule,op,count", [
    (("overlay", 3, "add"), "overlay", "add", 3),
    (("overlay", 3, "replace"), "overlay", "replace", 3),
    (("partition", 2), "partition", None, 2),
    (("partition", 2, None), "partition", None, 2),
    (("group", 0), "group", None, 0),
    (("group", 2**32 - 2), "group", None, 2**32 - 2),
])
def test_composite(args, rule, op, count):
    c = CompositeLayout(*args)
    assert (c.composition_rule, c.combine_op, c.member_count) == (rule, op, count)
    assert (c.buffer_count, c.is_virtual, c.is_dense) == (0, True, False)


@pytest.mark.parametrize("rule,op,message", [
    ("partition", "add",
     "combine_op does not apply to a \"partition\" composition; it is only meaningful for 'overlay'"),
    ("group", "", "combine_op does not apply to a \"group\" composition; it is only meaningful for 'overlay'"),
    ("overlay", None, "an overlay composition requires combine_op='replace' or combine_op='add'"),
    ("overlay", "Add", "invalid combine_op \"Add\": expected 'replace' or 'add'"),
    ("Overlay", "add", "invalid composition rule \"Overlay\": expected 'partition', 'overlay', or 'group'"),
    ("stack\t", None, "invalid composition rule \"stack\\t\": expected 'partition', 'overlay', or 'group'"),
])
def test_composition_rule_refusals(rule, op, message):
    with pytest.raises(ValueError) as e:
        CompositeLayout(rule, 2, combine_op=op)
    assert type(e.value) is ValueError and str(e.value) == message


def test_open_composite_is_refused():
    with pytest.raises(InvalidDescriptorError) as e:
        CompositeLayout("group", 0xFFFFFFFF)
    assert str(e.value) == "member_count = 0xFFFFFFFF (open composite) is reserved and not usable in v1.0"
    # The rule is parsed first.
    with pytest.raises(ValueError):
        CompositeLayout("bad", 0xFFFFFFFF)


def test_private_extension():
    p = PrivateExtensionLayout(0xF0, 7)
    assert (p.tag, p.name, p.extension_layout_id, p.extension_data) == (0xF0, "extension", 7, b"")
    assert type(p.extension_data) is bytes
    p = PrivateExtensionLayout(tag=0xFE, extension_layout_id=2**64 - 1, extension_data=bytearray(b"\x00\xff"))
    assert (p.tag, p.extension_layout_id, p.extension_data) == (0xFE, 2**64 - 1, b"\x00\xff")
    assert PrivateExtensionLayout(0xF1, 1, [1, 2]).extension_data == b"\x01\x02"
    assert PrivateExtensionLayout(0xF1, 1, None).extension_data == b""


@pytest.mark.parametrize("tag", [0x20, 0x00, 0xEF, 0xFF])
def test_private_extension_tag_range(tag):
    with pytest.raises(InvalidDescriptorError) as e:
        PrivateExtensionLayout(tag, 7)
    assert str(e.value) == (f"invalid layout descriptor: private extension layout tag 0x{tag:02X} is "
                            "outside the valid range 0xF0\u20130xFE")


@pytest.mark.parametrize("tag,name,cls", [
    (0x01, "row_major", "RowMajorLayout"), (0x02, "col_major", "ColMajorLayout"),
    (0x03, "strided", "StridedLayout"), (0x04, "tiled", "TiledLayout"),
    (0x05, "morton", "MortonLayout"), (0x06, "coo", "CooLayout"), (0x07, "csr", "CsrLayout"),
    (0x08, "csc", "CscLayout"), (0x09, "csf", "CsfLayout"),
    (0x0A, "block_paged", "BlockPagedLayout"), (0x0B, "composite", "CompositeLayout"),
    (0x40, "hilbert", "HilbertLayout"), (0xF0, "private extension", "PrivateExtensionLayout"),
    (0xF3, "private extension", "PrivateExtensionLayout"),
    (0xFE, "private extension", "PrivateExtensionLayout"),
])
def test_unknown_refuses_tags_with_a_class(tag, name, cls):
    with pytest.raises(ValueError) as e:
        UnknownLayout(tag)
    assert type(e.value) is ValueError
    assert str(e.value) == f"tag 0x{tag:02X} is the {name} layout, not an unknown one; use tervox.{cls} instead"


@pytest.mark.parametrize("tag", [0x00, 0xFF])
def test_unknown_refuses_invalid_tags(tag):
    with pytest.raises(InvalidDescriptorError) as e:
        UnknownLayout(tag)
    assert str(e.value) == f"invalid layout tag: 0x{tag:02X} is permanently reserved"


def test_unknown():
    u = UnknownLayout(0x0C, b"\x00\x01")
    assert (u.tag, u.name, u.buffer_count, u.raw_bytes) == (0x0C, "extension", None, b"\x00\x01")
    assert UnknownLayout(tag=0x41, raw_bytes=[7]).raw_bytes == b"\x07"
    assert UnknownLayout(0xEF).raw_bytes == b""
