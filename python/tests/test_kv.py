"""Key-value metadata: Python values to the container's KvValue and back."""

import math
import os
import struct

import pytest

import tervox

F32 = tervox.float32


class MyInt(int):
    pass


class MyStr(str):
    pass


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "kv.tvox")


@pytest.mark.parametrize("value,expected", [
    (True, True),
    (False, False),
    (0, 0),
    (MyInt(7), 7),
    (2**63 - 1, 2**63 - 1),
    (-2**63, -2**63),
    (1.25, 1.25),
    (math.inf, math.inf),
    ("", ""),
    (MyStr("ünïcode"), "ünïcode"),
    (b"\x00\xffraw", b"\x00\xffraw"),
    ([1, 2, 3], [1, 2, 3]),
    ([True, False], [True, False]),
    ([0.5, -1.0], [0.5, -1.0]),
    (["a", "bc"], ["a", "bc"]),
    ([b"x", b""], [b"x", b""]),
])
def test_round_trip(path, value, expected):
    tervox.save(path, {}, kv={"k": value})
    back = tervox.load_kv(path)["k"]
    assert back == expected and type(back) is type(expected)
    if isinstance(expected, list):
        assert [type(v) for v in back] == [type(v) for v in expected]


def test_float_specials_and_order(path):
    tervox.save(path, {}, kv={"nan": math.nan, "neg0": -0.0, "b": 1, "a": 2})
    kv = tervox.load_kv(path)
    assert list(kv) == ["nan", "neg0", "b", "a"]
    assert math.isnan(kv["nan"])
    assert math.copysign(1.0, kv["neg0"]) == -1.0


@pytest.mark.parametrize("kv", [None, {}])
def test_no_pairs_gives_empty_dict(path, kv):
    tervox.save(path, {"w": tervox.Tensor(bytes(4), F32, [1])}, kv=kv)
    assert tervox.load_kv(path) == {}


UNSUPPORTED = "unsupported KV value type: {} (expected bool, int, float, str, bytes, or list)"


@pytest.mark.parametrize("kv,exc,message", [
    ({"k": (1,)}, tervox.FileError, UNSUPPORTED.format("tuple")),
    ({"k": None}, tervox.FileError, UNSUPPORTED.format("NoneType")),
    ({"k": bytearray(b"x")}, tervox.FileError, UNSUPPORTED.format("bytearray")),
    ({"k": {"a": 1}}, tervox.FileError, UNSUPPORTED.format("dict")),
    ({"k": [1, None]}, tervox.FileError, UNSUPPORTED.format("NoneType")),
    ({"k": []}, tervox.FileError, "KV array must not be empty"),
    ({"k": [[]]}, tervox.FileError, "KV array must not be empty"),
    ({"k": [1, 1.5]}, tervox.FileError, "invalid frame header: KV array elements must all have the same type"),
    ({"k": [[1]]}, tervox.FileError, "invalid frame header: KV array elements must not be arrays"),
    ({"": 1}, tervox.FileError, "KV key must not be empty"),
    ({"k" * 65536: 1}, tervox.FileError, "KV key too long: 65536 bytes (max 65535)"),
    ({"k": 2**63}, OverflowError, None),
    ({"k": -2**63 - 1}, OverflowError, None),
    ({1: 1}, TypeError, "expected str, not int"),
    ({"\ud800": 1}, UnicodeEncodeError, None),
    ({"k": "\ud800"}, UnicodeEncodeError, None),
])
def test_refusals_leave_the_target_untouched(path, kv, exc, message):
    with open(path, "wb") as f:
        f.write(b"keep me")
    with pytest.raises(exc) as e:
        tervox.save(path, {"w": tervox.Tensor(bytes(4), F32, [1])}, kv=kv)
    if message is not None:
        assert str(e.value) == message
    with open(path, "rb") as f:
        assert f.read() == b"keep me"
    assert os.listdir(os.path.dirname(path)) == ["kv.tvox"]


def test_self_containing_list_is_refused(path):
    loop = [1]
    loop.append(loop)
    with pytest.raises(RecursionError):
        tervox.save(path, {}, kv={"k": loop})


def test_key_of_65535_bytes_is_kept(path):
    key = "k" * 65535
    tervox.save(path, {}, kv={key: 1})
    assert tervox.load_kv(path) == {key: 1}


def test_u64_written_by_another_writer_reads_as_int(path):
    # Turn the file's one I64 pair into a U64 holding 2**64 - 1: the key-value section is not
    # covered by the index checksum, so the file stays valid.
    tervox.save(path, {}, kv={"k": 5})
    data = bytearray(open(path, "rb").read())
    kv_offset, kv_length = struct.unpack_from("<QI", data, len(data) - 40 + 16)
    pair = kv_offset + 4 + 2 + 1  # pair count, key length, key
    assert data[pair] == 2 and kv_length == 4 + 2 + 1 + 1 + 8
    data[pair] = 3
    data[pair + 1:pair + 9] = b"\xff" * 8
    open(path, "wb").write(bytes(data))
    assert tervox.load_kv(path) == {"k": 2**64 - 1}
