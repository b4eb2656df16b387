"""tervox.Composite: construction, validation, inspection, equality and text form."""

import pytest

import tervox

F32 = tervox.float32
IDE = tervox.InvalidDescriptorError


def tile(col, width=4, fill=0):
    shard = tervox.Shard(parent_shape=[8, 8], shard_offset=[0, col])
    return tervox.Tensor(bytes([fill]) * (32 * width), F32, [8, width], shard=shard)


def spanning(shape=(4, 4), offset=(0, 0)):
    shard = tervox.Shard(parent_shape=[4, 4], shard_offset=list(offset))
    return tervox.Tensor(bytes(4 * shape[0] * shape[1]), F32, list(shape), shard=shard)


def group(members, shape=(4,)):
    return tervox.Composite("group", shape=list(shape), dtype=F32, members=members)


def vec():
    return tervox.Tensor(bytes(16), F32, [4])


def test_group_of_one():
    c = group([vec()])
    assert (c.ndim, c.shape, c.member_count, c.member_roles) == (1, (4,), 1, (None,))
    assert repr(c) == "tervox.Composite(rule='group', shape=(4,), members=[Tensor])"
    assert c.layout == tervox.CompositeLayout("group", 1)
    assert c.layout is not c.layout
    d = c.descriptor
    assert (d.shape, d.buffer_count, d.byte_offset, d.version) == ((4,), 0, 0, (1, 0))


def test_empty_group():
    c = group([])
    assert (c.members, c.member_count, c.member_roles) == ((), 0, ())
    assert repr(c) == "tervox.Composite(rule='group', shape=(4,), members=[])"


def test_members_and_dtype_are_the_objects_given():
    t = vec()
    dtype = tervox.Dtype.from_tag(0x03)  # float32, not the canonical object
    c = tervox.Composite("group", shape=[4], dtype=dtype, members=(t,))
    assert c.members[0] is t and c.dtype is dtype


def test_overlay_assigns_roles_in_the_composite_only():
    base, correction = spanning(), spanning()
    c = tervox.Composite("overlay", shape=[4, 4], dtype=F32, members=[base, correction], combine_op="add")
    assert c.member_roles == ("base", "correction")
    assert c.layout == tervox.CompositeLayout("overlay", 2, combine_op="add")
    assert base.descriptor == spanning().descriptor


def test_partition_rules():
    assert tervox.Composite("partition", shape=[8, 8], dtype=F32, members=[tile(0), tile(4)]).member_count == 2
    with pytest.raises(IDE, match="overlap"):
        tervox.Composite("partition", shape=[8, 8], dtype=F32, members=[tile(0), tile(3)])
    with pytest.raises(IDE, match="gap"):
        tervox.Composite("partition", shape=[8, 8], dtype=F32, members=[tile(0)])


@pytest.mark.parametrize("kwargs,exc,message", [
    (dict(composition_rule="stack"), ValueError, None),
    (dict(composition_rule="overlay"), ValueError, None),
    (dict(combine_op="add"), ValueError, None),
    (dict(shape=[None]), IDE, "tervox.Composite() cannot take a dynamic dimension"),
    (dict(shape=[-1]), IDE, "shape dimensions must be non-negative, got -1; use None for a dynamic dimension"),
    (dict(shape="4"), TypeError, None),
    (dict(dtype="float32"), TypeError, None),
    (dict(members=[1]), TypeError, "members[0] must be a tervox.Tensor or a tervox.Composite, got int"),
    (dict(members="ab"), TypeError, None),
    (dict(combine_op=3), TypeError, None),
    (dict(dtype=tervox.Dtype.from_tag(0xF3)), IDE, "invalid composite head: "),
])
def test_construction_refusals(kwargs, exc, message):
    args = dict(composition_rule="group", shape=[4], dtype=F32, members=[vec()]) | kwargs
    rule = args.pop("composition_rule")
    with pytest.raises(exc) as e:
        tervox.Composite(rule, **args)
    if message is not None:
        assert str(e.value).startswith(message)


def test_overlay_second_base_is_refused(tmp_path):
    # A member read back from an overlay carries the role it had there; a base is only first.
    path = str(tmp_path / "o.tvox")
    overlay = tervox.Composite("overlay", shape=[4, 4], dtype=F32, members=[spanning(), spanning()],
                               combine_op="replace")
    tervox.save(path, {"o": overlay})
    loaded_base = tervox.load(path)["o"].members[0]
    with pytest.raises(IDE) as e:
        tervox.Composite("overlay", shape=[4, 4], dtype=F32, members=[spanning(), loaded_base],
                         combine_op="replace")
    assert str(e.value) == ("overlay composite: the base member (member_role = 0x01) MUST be first, and only "
                            "the first member may be the base")


def test_equality_ignores_bytes_and_foreign_objects():
    a = tervox.Composite("partition", shape=[8, 8], dtype=F32, members=[tile(0, fill=1), tile(4, fill=1)])
    b = tervox.Composite("partition", shape=[8, 8], dtype=F32, members=[tile(0, fill=2), tile(4, fill=2)])
    assert a == b and not a != b
    assert (a == 5) is False and (a != 5) is True
    with pytest.raises(TypeError):
        a < b
    with pytest.raises(TypeError):
        hash(a)


def test_equality_looks_into_nested_composites():
    inner1 = group([vec()])
    inner2 = group([vec(), vec()])
    assert group([inner1]) == group([group([vec()])])
    assert group([inner1]) != group([inner2])
    assert group([inner1]) != group([vec()])


def test_nested_repr_elides_below_two_levels():
    c = group([vec(), group([group([vec()]), vec()])])
    assert repr(c) == ("tervox.Composite(rule='group', shape=(4,), members=[Tensor, "
                       "tervox.Composite(rule='group', shape=(4,), members=[tervox.Composite(rule='group', "
                       "shape=(4,), members=[\u2026]), Tensor])])")


@pytest.mark.parametrize("shape,text", [([], "()"), ([8, 8], "(8, 8)"), ([3], "(3,)")])
def test_repr_shapes(shape, text):
    assert repr(group([], shape=shape)) == f"tervox.Composite(rule='group', shape={text}, members=[])"


def test_nesting_limit_is_the_readers():
    c = group([vec()])
    for _ in range(63):
        c = group([c])
    with pytest.raises(IDE) as e:
        group([c])
    assert str(e.value) == "composite nesting of 65 levels exceeds the limit of 64 that readers accept"


def test_class_is_final_and_immutable():
    with pytest.raises(TypeError):
        class Sub(tervox.Composite):
            pass
    c = group([])
    with pytest.raises(AttributeError):
        c.shape = (1,)
    assert type(c).__module__ == "builtins"
    assert tervox.Composite.__text_signature__ == "(composition_rule, *, shape, dtype, members, combine_op=None)"
    assert tervox.Composite.__doc__.splitlines()[0].startswith("A composite tensor: a head presenting one logical view")


def test_stream_member_tree_writes_head_then_members_depth_first():
    bt = pytest.importorskip("_tervox_bindtest")
    a = bt.borrowed_tensor(bytearray(b"AAAA"), 0, 0)
    b = bt.borrowed_tensor(bytearray(b"BBBB"), 0, 0)
    inner = bt.Composite("group", shape=[4], dtype=a.dtype, members=[b])
    outer = bt.Composite("group", shape=[4], dtype=a.dtype, members=[a, inner])
    expected = (outer.descriptor.encode() + a.descriptor.encode() + b"AAAA" + inner.descriptor.encode()
                + b.descriptor.encode() + b"BBBB")
    assert bt.stream_composite_bytes(outer) == expected
    cuda = bt.borrowed_tensor(bytearray(b"CCCC"), 0x01, 0x00)
    with pytest.raises(NotImplementedError, match="^stream cannot read buffer 0: it is not in host memory"):
        bt.stream_composite_bytes(bt.Composite("group", shape=[4], dtype=a.dtype, members=[cuda]))
