"""tervox.save, tervox.load and tervox.load_kv."""

import os
import pathlib
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pytest

import tervox
from helpers import in_unprivileged_child, read_index, write_with_index

F32 = tervox.float32
IDE = tervox.InvalidDescriptorError
FileError = tervox.FileError


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "t.tvox")


def pattern(n, seed=1):
    return bytes((i * 7 + seed) & 0xFF for i in range(n))


def check_same(loaded, original, in_overlay=False):
    if isinstance(original, tervox.Composite):
        assert isinstance(loaded, tervox.Composite) and loaded == original
        overlay = original.layout.composition_rule == "overlay"
        for a, b in zip(loaded.members, original.members):
            check_same(a, b, overlay)
        return
    assert isinstance(loaded, tervox.Tensor)
    # An overlay member is written with the role its composite gave it; equality of the
    # composites above covers those descriptors.
    assert in_overlay or loaded.descriptor == original.descriptor
    assert loaded.dtype == original.dtype and loaded.dtype is not original.dtype


def round_trip(path, tensors, **kw):
    tervox.save(path, tensors, **kw)
    loaded = tervox.load(path)
    assert list(loaded) == list(tensors)
    for name, value in tensors.items():
        check_same(loaded[name], value)
    # Saving what was loaded writes the same bytes: buffers, descriptors and names came back.
    again = path + ".again"
    tervox.save(again, loaded, **kw)
    assert open(again, "rb").read() == open(path, "rb").read()
    return loaded


# --- every element type, layout family, quantization scheme and section --------------------------

@pytest.mark.parametrize("name", tervox.dtype.__all__)
def test_every_element_type(path, name):
    dtype = getattr(tervox.dtype, name)
    size = tervox.buffer_size_bytes(dtype, 12)
    round_trip(path, {"t": tervox.Tensor(pattern(size), dtype, [3, 4])})


def test_extension_element_type(path):
    t = tervox.Tensor(pattern(2), tervox.Dtype.from_tag(0xF2), [4],
                      extension_type=tervox.ExtensionType(4, is_signed=True))
    loaded = round_trip(path, {"x": t})["x"]
    assert loaded.dtype == tervox.Dtype.from_tag(0xF2)


LAYOUTS = {
    "row_major": lambda: tervox.Tensor(pattern(24), F32, [2, 3]),
    "col_major": lambda: tervox.Tensor(pattern(24), F32, [2, 3], layout=tervox.ColMajorLayout()),
    "strided": lambda: tervox.Tensor(pattern(24), F32, [2, 3], layout=tervox.StridedLayout([3, 1])),
    "tiled": lambda: tervox.Tensor(pattern(256), F32, [8, 8], layout=tervox.TiledLayout([4, 4])),
    "morton": lambda: tervox.Tensor(pattern(256), F32, [8, 8], layout=tervox.MortonLayout([3, 3])),
    "hilbert": lambda: tervox.Tensor(pattern(256), F32, [8, 8], layout=tervox.HilbertLayout(3, 2)),
    "coo": lambda: tervox.Tensor(pattern(8), F32, [2, 2], layout=tervox.CooLayout(2), aux_buffers=[bytes(32)]),
    "csr": lambda: tervox.Tensor(pattern(8), F32, [2, 2], layout=tervox.CsrLayout(2),
                                 aux_buffers=[bytes(16), bytes(24)]),
    "csc": lambda: tervox.Tensor(pattern(8), F32, [2, 2], layout=tervox.CscLayout(2),
                                 aux_buffers=[bytes(16), bytes(24)]),
    "csf": lambda: tervox.Tensor(pattern(8), F32, [2, 2, 2], layout=tervox.CsfLayout(2, [0, 1, 2]),
                                 aux_buffers=[bytes(16), b"", b"", b"", b"", pattern(16, 3)]),
    "block_paged": lambda: tervox.Tensor(pattern(1024), tervox.uint8, [5, 4, 8],
                                         layout=tervox.BlockPagedLayout(16, 2, 0, 3), aux_buffers=[b"", bytes(16)]),
    "private_extension": lambda: tervox.Tensor(pattern(7), F32, [2, 2],
                                               layout=tervox.PrivateExtensionLayout(0xF3, 1, b"abc")),
}


@pytest.mark.parametrize("name", LAYOUTS)
def test_every_layout(path, name):
    t = LAYOUTS[name]()
    loaded = round_trip(path, {name: t})[name]
    assert loaded.layout == t.layout


def test_unknown_layout_cannot_be_written(path):
    open(path, "wb").write(b"previous")
    t = tervox.Tensor(pattern(7), F32, [2, 2], layout=tervox.UnknownLayout(0x0C, b"xy"))
    with pytest.raises(IDE) as e:
        tervox.save(path, {"a": vec(), "u": t})
    assert str(e.value) == "unknown layout tag: 0x0C is not recognized by this implementation"
    assert open(path, "rb").read() == b"previous"


QUANTIZED = {
    "per_tensor": lambda: tervox.Tensor(pattern(4), tervox.int8, [4], quantization=tervox.PerTensorAffine(0.5, 3)),
    "per_channel": lambda: tervox.Tensor(pattern(8), tervox.int8, [2, 4],
                                         quantization=tervox.PerChannelAffine.asymmetric(0, 2, 2),
                                         aux_buffers=[pattern(8, 2), pattern(8, 3)]),
    "per_block": lambda: tervox.Tensor(pattern(8), tervox.int8, [8],
                                       quantization=tervox.PerBlockAffine.symmetric(0, 4, 1, F32),
                                       aux_buffers=[pattern(8, 5)]),
    "nf4": lambda: tervox.Tensor(pattern(16), tervox.uint8, [16], quantization=tervox.NF4(1, 8, 1),
                                 aux_buffers=[pattern(8, 4)]),
    "mxfp": lambda: tervox.Tensor(pattern(32), tervox.uint8, [32], quantization=tervox.MXFP(0, 32, 1),
                                  aux_buffers=[pattern(1, 6)]),
}


@pytest.mark.parametrize("name", QUANTIZED)
def test_every_quantization_scheme(path, name):
    t = QUANTIZED[name]()
    loaded = round_trip(path, {name: t})[name]
    assert loaded.quantization == t.quantization


def test_sections_and_device(path):
    t = tervox.Tensor(pattern(16), F32, [2, 2], tervox.Device("cuda", 3),
                      statistics=tervox.Statistics(nnz=3, value_min=-1.0, value_max=2.0, value_abs_max=2.0),
                      shard=tervox.Shard(parent_shape=[4, 2], shard_offset=[2, 0]))
    loaded = round_trip(path, {"s": t})["s"]
    assert loaded.statistics.nnz == 3 and loaded.statistics.value_max == 2.0
    assert (loaded.shard.parent_shape, loaded.shard.shard_offset) == ((4, 2), (2, 0))
    # The file keeps no device number.
    assert loaded.device == tervox.Device("cuda", 0) and loaded.device.kind == "cuda"


def test_loaded_device_tensor_saves_again(path):
    # Large loaded buffers are handed over uncopied; they are host memory whatever device the
    # descriptor names, so saving them again is allowed.
    round_trip(path, {"g": tervox.Tensor(pattern(2**17), tervox.uint8, [2**17], tervox.Device("cuda", 1))})


def test_large_buffers_and_many_tensors(path):
    big = np.arange(3 * 2**18, dtype=np.float32)  # 3 MiB, past the size that is handed over uncopied
    tensors = {"big": tervox.Tensor(big.tobytes(), F32, [3, 2**18])}
    tensors |= {f"t{i}": tervox.Tensor(pattern(12, i), F32, [3]) for i in range(300)}
    loaded = round_trip(path, tensors)
    assert big.tobytes() in open(path, "rb").read()


# --- composites ----------------------------------------------------------------------------------

def tile(col):
    shard = tervox.Shard(parent_shape=[8, 8], shard_offset=[0, col])
    return tervox.Tensor(pattern(128, col), F32, [8, 4], shard=shard)


def spanning(seed):
    return tervox.Tensor(pattern(64, seed), F32, [4, 4], shard=tervox.Shard(parent_shape=[4, 4], shard_offset=[0, 0]))


def vec(seed=0):
    return tervox.Tensor(pattern(16, seed), F32, [4])


def group(members, shape=(4,)):
    return tervox.Composite("group", shape=list(shape), dtype=F32, members=members)


COMPOSITES = {
    "partition": lambda: tervox.Composite("partition", shape=[8, 8], dtype=F32, members=[tile(0), tile(4)]),
    "overlay_replace": lambda: tervox.Composite("overlay", shape=[4, 4], dtype=F32, combine_op="replace",
                                                members=[spanning(1), spanning(2)]),
    "overlay_add": lambda: tervox.Composite("overlay", shape=[4, 4], dtype=F32, combine_op="add",
                                            members=[spanning(1), spanning(2), spanning(3)]),
    "group": lambda: group([vec(1), vec(2)]),
    "empty_group": lambda: group([]),
    "nested": lambda: group([vec(1), group([vec(2), group([vec(3)])]),
                             tervox.Composite("partition", shape=[8, 8], dtype=F32, members=[tile(0), tile(4)])]),
}


@pytest.mark.parametrize("name", COMPOSITES)
def test_every_composite_rule(path, name):
    c = COMPOSITES[name]()
    loaded = round_trip(path, {"c": c, "after": vec(9)})["c"]
    assert loaded.member_roles == c.member_roles
    assert loaded.dtype == c.dtype and loaded.dtype is not c.dtype


def test_overlay_roles_are_written_into_member_descriptors(path):
    c = COMPOSITES["overlay_replace"]()
    tervox.save(path, {"c": c})
    alone = tervox.load(path, names=["c.0", "c.1"])
    assert [t.descriptor == m.descriptor for t, m in zip(alone.values(), c.members)] == [False, False]
    assert tervox.load(path)["c"].member_roles == ("base", "correction")


def index_names(path):
    data = open(path, "rb").read()
    offset, _length = struct.unpack_from("<QQ", data, len(data) - 40)
    (count,) = struct.unpack_from("<Q", data, offset)
    pos, names = offset + 8, []
    for _ in range(count):
        (n,) = struct.unpack_from("<H", data, pos)
        names.append(data[pos + 2:pos + 2 + n].decode())
        pos += 2 + n + 32
    return names


def test_members_are_named_and_written_depth_first(path):
    c = group([vec(), group([vec(), vec()])])
    tervox.save(path, {"c": c, "d": vec()})
    assert index_names(path) == ["c", "c.0", "c.1", "c.1.0", "c.1.1", "d"]


@pytest.mark.parametrize("names,keys,kinds", [
    (None, ["c"], ["Composite"]),
    (["c", "c.0"], ["c"], ["Composite"]),
    (["c.0", "c"], ["c.0", "c"], ["Tensor", "Composite"]),
    (["c.1"], ["c.1"], ["Composite"]),
    (["c.1.0"], ["c.1.0"], ["Tensor"]),
    (["a", "a"], ["a"], ["Tensor"]),
    ([], [], []),
    (("a", "c"), ["a", "c"], ["Tensor", "Composite"]),
])
def test_names_selection(path, names, keys, kinds):
    tervox.save(path, {"c": group([vec(), group([vec(), vec()])]), "a": vec()} if names else
                {"c": group([vec(), group([vec(), vec()])])})
    loaded = tervox.load(path, names=names)
    assert list(loaded) == keys
    assert [type(v).__name__ for v in loaded.values()] == kinds


def test_dynamic_head_dimension_reads_back_as_u64(path):
    marker = 0x0102030405060708
    tervox.save(path, {"g": group([vec()], shape=(marker,))})
    data = open(path, "rb").read().replace(struct.pack("<Q", marker), b"\xff" * 8)
    open(path, "wb").write(data)
    g = tervox.load(path)["g"]
    assert g.shape == (2**64 - 1,)
    assert repr(g) == "tervox.Composite(rule='group', shape=(18446744073709551615,), members=[Tensor])"


# --- argument and save refusals ------------------------------------------------------------------

def test_empty_save(path):
    tervox.save(path, {})
    assert os.path.getsize(path) == 112
    assert tervox.load(path) == {} and tervox.load_kv(path) == {}


@pytest.mark.parametrize("call", [
    lambda p: tervox.save(p.encode(), {}),
    lambda p: tervox.save(pathlib.Path(p), {}),
    lambda p: tervox.load(p.encode()),
    lambda p: tervox.load(pathlib.Path(p)),
    lambda p: tervox.load_kv(pathlib.Path(p)),
    lambda p: tervox.load(p, names="ab"),
    lambda p: tervox.load(p, names=[1]),
    lambda p: tervox.save(p, [("a", vec())]),
    lambda p: tervox.save(p, {}, kv=[("a", 1)]),
    lambda p: tervox.save(p, {1: vec()}),
])
def test_type_errors(path, call):
    tervox.save(path, {})
    with pytest.raises(TypeError):
        call(path)


@pytest.mark.parametrize("call", [tervox.load, tervox.load_kv, lambda p: tervox.save(p, {})])
def test_embedded_nul_in_path(path, call):
    with pytest.raises(ValueError, match="embedded null byte"):
        call(path + "\0x")


@pytest.mark.parametrize("tensors,exc,message", [
    ({"a": 1}, tervox.UnsupportedError, "tervox.save() only accepts tervox.Tensor and tervox.Composite values"),
    ({"": vec()}, FileError, "tensor name must not be empty"),
    ({"n" * 65536: vec()}, FileError, "tensor name too long: 65536 bytes (max 65535)"),
    ({"c.0": vec(), "c": group([vec()])}, FileError, 'duplicate tensor name: "c.0"'),
    ({"c": group([vec()]), "c.0": vec()}, FileError, 'duplicate tensor name: "c.0"'),
    ({"c": group([group([vec()]), vec()]), "c.0.0": vec()}, FileError, 'duplicate tensor name: "c.0.0"'),
    ({"a": vec(), "b": 2}, tervox.UnsupportedError, None),
])
def test_failed_save_leaves_the_target_as_it_was(path, tensors, exc, message):
    with open(path, "wb") as f:
        f.write(b"previous content")
    with pytest.raises(exc) as e:
        tervox.save(path, tensors, kv={"k": 1})
    if message is not None:
        assert str(e.value) == message
    assert open(path, "rb").read() == b"previous content"
    assert os.listdir(os.path.dirname(path)) == ["t.tvox"]


def test_save_replaces_and_keeps_permissions(path):
    tervox.save(path, {"a": vec()})
    os.chmod(path, 0o640)
    tervox.save(path, {"b": vec()})
    assert list(tervox.load(path)) == ["b"]
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
    assert os.listdir(os.path.dirname(path)) == ["t.tvox"]


def test_save_to_a_device_writes_in_place():
    tervox.save("/dev/null", {"a": vec()}, kv={"k": "v"})


@pytest.mark.parametrize("target,message", [
    ("dir", "I/O error: Is a directory (os error 21)"),
    ("missing/t.tvox", "I/O error: No such file or directory (os error 2)"),
])
def test_save_io_errors(tmp_path, target, message):
    (tmp_path / "dir").mkdir()
    with pytest.raises(FileError) as e:
        tervox.save(str(tmp_path / target), {"a": vec()})
    assert str(e.value) == message


@pytest.mark.parametrize("call", [tervox.load, tervox.load_kv])
def test_load_io_errors(tmp_path, call):
    with pytest.raises(FileError) as e:
        call(str(tmp_path / "missing.tvox"))
    assert str(e.value) == "I/O error: No such file or directory (os error 2)"
    with pytest.raises(FileError) as e:
        call(str(tmp_path))
    assert str(e.value).startswith("I/O error: Is a directory")


def test_missing_name(path):
    tervox.save(path, {"a": vec()})
    with pytest.raises(FileError) as e:
        tervox.load(path, names=["a", 'b"\n'])
    assert str(e.value) == 'tensor not found: "b\\"\\n"'


def test_signatures_and_owner():
    assert tervox.save.__text_signature__ == "(path, tensors, *, kv=None)"
    assert tervox.load.__text_signature__ == "(path, *, names=None)"
    assert tervox.load_kv.__text_signature__ == "(path)"
    assert tervox.load.__module__ == "tervox"


# --- damaged files -------------------------------------------------------------------------------

@pytest.fixture
def sample(path):
    tervox.save(path, {"w": vec(1), "c": group([vec(2), group([vec(3)])]), "x": LAYOUTS["csr"]()},
                kv={"name": "demo", "sizes": [1, 2, 3]})
    return open(path, "rb").read()


def load_all(path):
    tervox.load(path)
    tervox.load_kv(path)


@pytest.mark.parametrize("cut,message", [
    (0, "unexpected end of stream"),
    (63, "unexpected end of stream"),
    (64, "invalid frame header: file too small to contain a valid trailer"),
    (103, "invalid frame header: file too small to contain a valid trailer"),
    (-1, "invalid trailer magic"),
])
def test_truncated_file_messages(path, sample, cut, message):
    open(path, "wb").write(sample[:cut])
    with pytest.raises(FileError) as e:
        tervox.load(path)
    assert str(e.value) == message


def test_corrupt_header_index_and_descriptor(path, sample):
    def damaged(pos, byte):
        data = bytearray(sample)
        data[pos] = byte
        open(path, "wb").write(bytes(data))

    damaged(0, ord("X"))
    with pytest.raises(FileError, match="^invalid file magic: expected TVOXFILE$"):
        tervox.load_kv(path)
    damaged(8, 2)
    with pytest.raises(FileError, match=r"^unsupported container version 2\.x \(reader supports 1\.x\)$"):
        tervox.load(path)
    index_offset = struct.unpack_from("<Q", sample, len(sample) - 40)[0]
    damaged(index_offset + 8, 0)
    with pytest.raises(FileError, match="^index CRC-32C mismatch: stored 0x"):
        tervox.load(path)
    damaged(64, 0)  # the first descriptor's magic
    with pytest.raises(IDE) as e:
        tervox.load(path, names=["w"])
    assert "invalid frame header" not in str(e.value) and "format error" not in str(e.value)


def test_every_truncation_and_byte_flip_fails_cleanly(path, sample):
    # Damage anywhere gives one of the two exceptions, the constructor's refusal of a buffer
    # shorter than its shape needs, or (for data bytes) a successful load.
    # Every byte of the header, the first descriptor and the sections at the end; a sample of
    # the zero fill and buffers between them.
    n = len(sample)
    index_offset = struct.unpack_from("<Q", sample, n - 40)[0]
    kv_offset = struct.unpack_from("<Q", sample, n - 24)[0]
    positions = sorted(set(range(0, 256)) | set(range(min(kv_offset, index_offset), n)) | set(range(0, n, 97)))
    for cut in positions:
        open(path, "wb").write(sample[:cut])
        with pytest.raises((FileError, IDE)):
            load_all(path)
    for pos in positions:
        data = bytearray(sample)
        data[pos] ^= 0xFF
        open(path, "wb").write(bytes(data))
        try:
            load_all(path)
        except (FileError, IDE, tervox.BufferError):
            pass


# --- the test extension's copy, for what Python cannot see of a tensor yet ----------------------

@pytest.fixture(scope="module")
def bt():
    return pytest.importorskip("_tervox_bindtest")


@pytest.mark.parametrize("size", [0, 1, 100, 64 * 1024, 3 * 2**20 + 5])
def test_loaded_buffers_are_aligned_copies(bt, path, size):
    source = bytearray(pattern(size))
    bt.save(path, {"t": bt.borrowed_tensor(source, 0x00, 0x00)})
    loaded = bt.load(path)["t"]
    address, data = bt.tensor_store(loaded, 0)
    assert data == bytes(source)
    if size:
        assert address % 64 == 0
        source[0] ^= 0xFF
        assert bt.tensor_store(loaded, 0)[1][0] != source[0]


@pytest.mark.parametrize("device_tag,memory_class,refused", [
    (0x01, 0x00, True),    # cuda device memory
    (0xF3, 0x03, True),    # a private device's peer memory
    (0x01, 0x01, False),   # pinned host memory
    (0x01, 0x02, False),   # unified memory
    (0x00, 0x00, False),
])
def test_borrowed_device_memory_is_never_read(bt, path, device_tag, memory_class, refused):
    t = bt.borrowed_tensor(bytearray(b"device bytes"), device_tag, memory_class)
    if not refused:
        bt.save(path, {"t": t})
        assert bt.tensor_store(bt.load(path)["t"], 0)[1] == b"device bytes"
        return
    with pytest.raises(NotImplementedError) as e:
        bt.save(path, {"v": t})
    assert type(e.value).__name__ == "UnsupportedError"
    assert str(e.value).startswith("tervox.save() cannot read buffer 0: it is not in host memory (device ")
    assert not os.path.exists(path)


# --- hostile and careless files and callers -----------------------------------------------------

def peak_rss_growth_mib(script, *args):
    """Runs `script` in a fresh interpreter after `import tervox`; the growth of its peak RSS.
    The peak is VmHWM, which starts afresh with the new program (ru_maxrss would carry the
    parent's peak across fork and exec)."""
    prelude = ("import sys, tervox\n"
               "def peak():\n"
               "    return next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmHWM'))\n"
               "before = peak()\n")
    coda = "\nprint((peak() - before) / 1024)\n"
    out = subprocess.run([sys.executable, "-c", prelude + script + coda, *args], check=True, capture_output=True,
                         text=True).stdout
    return float(out.split()[-1])


def test_entries_naming_one_record_share_one_read(bt, path):
    """Tied weights: 128 names for one 8 MiB record load as tensors over one read, not 1 GiB."""
    bt.save(path, {"w": bt.borrowed_tensor(bytearray(pattern(8 << 20)), 0x00, 0x00)})
    data = open(path, "rb").read()
    (w,) = read_index(data)
    aliases = [w] + [[f"w{i}", *w[1:]] for i in range(127)]
    write_with_index(path, data, aliases)
    loaded = bt.load(path)
    assert list(loaded) == [e[0] for e in aliases]
    stores = {bt.tensor_store(t, 0)[0] for t in loaded.values()}
    assert len(stores) == 1 and bt.tensor_store(loaded["w77"], 0)[1] == pattern(8 << 20)
    growth = peak_rss_growth_mib("tervox.load(sys.argv[1])", path)
    assert growth < 64, f"{growth} MiB"


def test_entries_naming_one_record_share_its_one_descriptor(path):
    """128 names for one record whose descriptor carries an 8 MiB private layout payload: one
    decoded descriptor serves them all, so a load costs about the file, not 1 GiB."""
    payload = pattern(8 << 20)
    layout = tervox.PrivateExtensionLayout(0xF0, 7, payload)
    tervox.save(path, {"w": tervox.Tensor(bytes(16), tervox.float32, [4], layout=layout)})
    data = open(path, "rb").read()
    (w,) = read_index(data)
    aliases = [w] + [[f"w{i}", *w[1:]] for i in range(127)]
    write_with_index(path, data, aliases)
    loaded = tervox.load(path)
    assert len(loaded) == 128 and loaded["w99"].layout.extension_data == payload
    growth = peak_rss_growth_mib("tervox.load(sys.argv[1])", path)
    assert growth < 64, f"{growth} MiB"


@pytest.mark.parametrize("shift,length", [(1, None), (-1, None), (0, 1)])
def test_overlapping_records_are_refused_at_open(path, shift, length):
    tervox.save(path, {"w": vec()})
    data = open(path, "rb").read()
    (w,) = read_index(data)
    other = ["v", w[1], w[2], w[3] + shift, length if length is not None else w[4]]
    write_with_index(path, data, [w, other])
    for call in (tervox.load, tervox.load_kv):
        with pytest.raises(FileError) as e:
            call(path)
        assert str(e.value) == 'invalid frame header: index entries "w" and "v" name overlapping bytes'


@pytest.mark.parametrize("minor", [0, 1])
def test_descriptor_read_costs_what_it_holds(path, minor):
    """A 1 GiB declared descriptor_length over a sparse file costs one small read."""
    tervox.save(path, {"w": vec()})
    data = bytearray(open(path, "rb").read())
    (w,) = read_index(data)
    declared = 1 << 30
    if minor:  # the descriptor's own length says 1 GiB too; minor 1 skips what follows its fields
        data[w[1] + 5] = 1
        data[w[1] + 6:w[1] + 10] = struct.pack("<I", declared)
    w[2] = declared
    hole = w[1] + declared - struct.unpack_from("<Q", data, len(data) - 40)[0]
    write_with_index(path, bytes(data), [w], hole=hole)
    assert os.stat(path).st_blocks * 512 < 1 << 20  # sparse
    assert tervox.load(path)["w"].shape == (4,)
    growth = peak_rss_growth_mib("tervox.load(sys.argv[1])", path)
    assert growth < 64, f"{growth} MiB"


def test_load_and_save_on_a_thread_with_a_small_stack(path):
    tervox.save(path, {"w": vec(), "x": vec(1)})
    script = """
import sys, threading, tervox
threading.stack_size(65536)
out = []
def run():
    loaded = tervox.load(sys.argv[1])
    tervox.save(sys.argv[1] + ".again", loaded, kv={"k": [1, 2]})
    out.append(tervox.load(sys.argv[1] + ".again"))
t = threading.Thread(target=run)
t.start(); t.join()
assert list(out[0]) == ["w", "x"]
"""
    subprocess.run([sys.executable, "-c", script, path], check=True)


def test_save_over_a_hard_linked_file_writes_every_name(path):
    tervox.save(path, {"a": vec()})
    other = path + ".other"
    os.link(path, other)
    tervox.save(path, {"b": vec(2)})
    assert list(tervox.load(other)) == ["b"]
    assert os.stat(path).st_ino == os.stat(other).st_ino


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_save_refuses_a_target_the_caller_could_not_open_for_writing():
    """As an unprivileged user in a folder it may write: its own 0444 file and another user's
    0644 file are refused as opening them for writing is, and stay as they were; its own 0644
    file is still replaced whole (a new inode)."""
    root = os.geteuid() == 0
    folder = pathlib.Path(tempfile.mkdtemp(prefix="tervox_perm_"))  # /tmp: every user may reach it
    try:
        folder.chmod(0o777)
        names = {"own_read_only": (0o444, 65534), "others": (0o644, 0), "own": (0o644, 65534)}
        if not root:
            names = {"own_read_only": (0o444, os.geteuid()), "own": (0o644, os.geteuid())}
        for name, (mode, owner) in names.items():
            tervox.save(str(folder / name), {"a": vec()})
            if root:
                os.chown(folder / name, owner, owner)
            os.chmod(folder / name, mode)
        inode = os.stat(folder / "own").st_ino

        def attempt():
            out = []
            for name in names:
                try:
                    open(folder / name, "r+b").close()
                    out.append("opens")
                except PermissionError as e:
                    out.append(f"open: {e.strerror}")
                try:
                    tervox.save(str(folder / name), {"b": vec(2)})
                    out.append("saved")
                except FileError as e:
                    out.append(f"FileError: {e}")
            return out
        got = in_unprivileged_child(attempt) if root else repr(attempt())
        refused = ["open: Permission denied", "FileError: I/O error: Permission denied (os error 13)"]
        expected = refused * (len(names) - 1) + ["opens", "saved"]
        assert got == repr(expected)
        for name in names:
            assert list(tervox.load(str(folder / name))) == (["b"] if name == "own" else ["a"])
            assert os.stat(folder / name).st_uid == names[name][1]
        assert os.stat(folder / "own").st_ino != inode
        assert sorted(os.listdir(folder)) == sorted(names)  # no temporary file left
    finally:
        shutil.rmtree(folder)


def test_save_to_the_empty_path_fails_as_opening_it_does():
    with pytest.raises(FileError) as e:
        tervox.save("", {"a": vec()})
    assert str(e.value) == "I/O error: No such file or directory (os error 2)"


def test_load_holds_the_kv_section_once(path):
    """A load checks the key-value section from the one copy it reads and keeps no values."""
    n = 64 << 20
    tervox.save(path, {"w": vec()}, kv={"big": bytes(n)})
    growth = peak_rss_growth_mib("tervox.load(sys.argv[1])", path)
    assert growth < 1.5 * n / 2**20, f"{growth} MiB"  # twice the section before
    assert len(tervox.load_kv(path)["big"]) == n


def test_large_kv_array_costs_about_its_wire_size(path):
    n = 8 << 20
    tervox.save(path, {"w": vec()}, kv={"flags": [True, False] * (n // 2)})
    assert os.path.getsize(path) > n
    growth = peak_rss_growth_mib("tervox.load(sys.argv[1])", path)
    assert growth < 3 * n / 2**20, f"{growth} MiB"  # 43 bytes an element held it at 344 MiB
    assert tervox.load_kv(path)["flags"][:3] == [True, False, True]


# --- signals during blocking I/O ----------------------------------------------------------------

def other_end_later(fifo, mode, delay, sink=None):
    """Opens the FIFO's other end after `delay` seconds on a thread that never takes SIGALRM, so
    the signal interrupts the call blocked in the main thread; reading drains into `sink`."""
    def run():
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})
        time.sleep(delay)
        with open(fifo, mode) as f:
            if sink is not None:
                sink.extend(f.read())
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


@pytest.fixture
def alarm():
    """Sets SIGALRM's handler and a repeating timer; both restored afterwards."""
    previous = signal.getsignal(signal.SIGALRM)

    def start(handler, every):
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, every, every)

    yield start
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize("call", ["load", "save"])
def test_a_raising_handler_stops_a_call_blocked_opening_a_fifo(tmp_path, alarm, call):
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    # Should the signal fail to stop it, the other end arrives after 10 s and the call goes on.
    other_end_later(fifo, "wb" if call == "load" else "rb", 10, sink=None if call == "load" else bytearray())

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    alarm(interrupt, 0.2)
    with pytest.raises(KeyboardInterrupt):
        if call == "load":
            tervox.load(fifo)
        else:
            tervox.save(fifo, {"a": vec()})


def test_a_quiet_handler_lets_load_keep_waiting_for_the_other_end(tmp_path, alarm):
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    seen = []
    alarm(lambda signum, frame: seen.append(signum), 0.05)
    writer = other_end_later(fifo, "wb", 0.5)
    # The open completes once a writer comes; a pipe then cannot be read by position.
    with pytest.raises(FileError) as e:
        tervox.load(fifo)
    writer.join()
    assert len(seen) >= 3
    assert str(e.value) == "I/O error: Illegal seek (os error 29)"


def test_a_quiet_handler_lets_save_complete(tmp_path, alarm):
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    seen = []
    alarm(lambda signum, frame: seen.append(signum), 0.05)
    received = bytearray()
    reader = other_end_later(fifo, "rb", 0.5, sink=received)
    tervox.save(fifo, {"a": vec(3)})
    reader.join()
    assert len(seen) >= 3
    copy = tmp_path / "copy.tvox"
    copy.write_bytes(bytes(received))
    check_same(tervox.load(str(copy))["a"], vec(3))
