import sys

import pytest

import tervox

KINDS = ["cpu", "cuda", "rocm", "metal", "vulkan", "webgpu", "hexagon", "level_zero", "opencl"]
CLASSES = ["standard", "host_pinned", "unified", "peer"]


def expected_hash(k, m, device_id):
    h = 0x9E3779B97F4A7C15 ^ ((k * 2654435761) % 2**64) ^ ((m * 2246822519) % 2**64) ^ (device_id % 2**64)
    h = h - 2**64 if h >= 2**63 else h
    return -2 if h == -1 else h


@pytest.mark.parametrize("number, kind", list(enumerate(KINDS)))
def test_constants(number, kind):
    d = getattr(tervox.device, kind)
    assert (d.kind, d.tag, d.device_id, d.memory_class, d.memory_class_tag, d.is_private) == (
        kind, number, 0, "standard", 0, False)
    assert d == tervox.Device(kind) == tervox.Device(number)
    assert d is not tervox.Device(kind)
    assert hash(d) == hash(tervox.Device(number)) == expected_hash(number, 0, 0)
    assert repr(d) == str(d) == f"tervox.Device(kind='{kind}', device_id=0, memory_class='standard')"


def test_module_layout():
    assert sys.modules["tervox.device"] is tervox.device
    assert tervox.device.__name__ == "device"
    assert tervox.device.__all__ == KINDS
    assert not hasattr(tervox, "cpu")
    all_ = tervox.__all__
    start = all_.index("Device")
    assert all_[start:start + 2] == ["Device", "device"]
    assert all_.index("dtype") < start
    assert tervox.Device.__module__ == "builtins"
    assert tervox.Device.__text_signature__ == "(kind, device_id=None, memory_class=None)"
    assert hash(tervox.device.cpu) == -7046029254386353131


def test_class_is_final_and_immutable():
    with pytest.raises(TypeError):
        type("Sub", (tervox.Device,), {})
    with pytest.raises(AttributeError):
        tervox.device.cpu.kind = "cuda"
    with pytest.raises((AttributeError, TypeError)):
        tervox.device.cpu.extra = 1


@pytest.mark.parametrize("args, kwargs, fields, text", [
    (("cuda", 1), {}, ("cuda", 1, 1, "standard", 0, False),
     "tervox.Device(kind='cuda', device_id=1, memory_class='standard')"),
    ((0xF2,), {}, ("private", 0xF2, 0, "standard", 0, True),
     "tervox.Device(kind='private' (0xF2), device_id=0, memory_class='standard')"),
    (("cuda", 0, 0xF1), {}, ("cuda", 1, 0, "private", 0xF1, False),
     "tervox.Device(kind='cuda', device_id=0, memory_class='private' (0xF1))"),
    ((), {"kind": "rocm", "device_id": 2**31 - 1, "memory_class": "host_pinned"},
     ("rocm", 2, 2**31 - 1, "host_pinned", 1, False),
     "tervox.Device(kind='rocm', device_id=2147483647, memory_class='host_pinned')"),
    ((True, None, 3), {}, ("cuda", 1, 0, "peer", 3, False),
     "tervox.Device(kind='cuda', device_id=0, memory_class='peer')"),
    ((0xFE, 7, "unified"), {}, ("private", 0xFE, 7, "unified", 2, True),
     "tervox.Device(kind='private' (0xFE), device_id=7, memory_class='unified')"),
    ((False, 0, 0xFE), {}, ("cpu", 0, 0, "private", 0xFE, False),
     "tervox.Device(kind='cpu', device_id=0, memory_class='private' (0xFE))"),
])
def test_construction(args, kwargs, fields, text):
    d = tervox.Device(*args, **kwargs)
    assert (d.kind, d.tag, d.device_id, d.memory_class, d.memory_class_tag, d.is_private) == fields
    assert repr(d) == str(d) == text
    assert hash(d) == expected_hash(d.tag, d.memory_class_tag, d.device_id)


KIND_TEXT = ("; accepted: cpu, cuda, rocm, metal, vulkan, webgpu, hexagon, level_zero, opencl"
             " \u2014 or a wire byte, for a private tag in 0xF0-0xFE")
CLASS_TEXT = ("; accepted: standard, host_pinned, unified, peer \u2014 or a wire byte,"
              " for a private class in 0xF0-0xFE")


@pytest.mark.parametrize("args, text", [
    (("CUDA",), "unknown device kind 'CUDA'" + KIND_TEXT),
    (("private",), "unknown device kind 'private'" + KIND_TEXT),
    (("",), "unknown device kind ''" + KIND_TEXT),
    ((0xFF,), "invalid device tag 0xFF: invalid device tag: 0xFF is permanently reserved"),
    ((0x09,), "invalid device tag 0x09: reserved device tag: 0x09 is reserved for future specification versions"),
    ((0xEF,), "invalid device tag 0xEF: reserved device tag: 0xEF is reserved for future specification versions"),
    ((256,), "device kind must be a name or a wire byte, got int"),
    ((-1,), "device kind must be a name or a wire byte, got int"),
    ((2**70,), "device kind must be a name or a wire byte, got int"),
    ((1.0,), "device kind must be a name or a wire byte, got float"),
    ((None,), "device kind must be a name or a wire byte, got NoneType"),
    (("cuda", 0, 4), "invalid memory_class 0x04: reserved memory class: 0x04 is reserved for future specification versions"),
    (("cuda", 0, 0xFF), "invalid memory_class 0xFF: invalid memory class: 0xFF is permanently reserved"),
    (("cuda", 0, "Standard"), "unknown memory_class 'Standard'" + CLASS_TEXT),
    (("cuda", 0, "private"), "unknown memory_class 'private'" + CLASS_TEXT),
    (("cuda", 0, 256), "memory_class must be a name or a wire byte, got int"),
    (("cuda", 0, 1.5), "memory_class must be a name or a wire byte, got float"),
    (("cpu", -1), "device_id must be non-negative, got -1"),
    (("cpu", -2**31), "device_id must be non-negative, got -2147483648"),
    # Checks run kind, memory class, device number: the first failure is reported.
    (("CUDA", -1, 4), "unknown device kind 'CUDA'" + KIND_TEXT),
    (("cpu", -1, 4), "invalid memory_class 0x04: reserved memory class: 0x04 is reserved for future specification versions"),
])
def test_construction_refusals(args, text):
    with pytest.raises(tervox.InvalidDescriptorError) as e:
        tervox.Device(*args)
    assert str(e.value) == text


@pytest.mark.parametrize("args, kwargs, exc", [
    (("cpu", 2**31), {}, OverflowError), (("cpu", -2**31 - 1), {}, OverflowError),
    (("cpu", 1.0), {}, TypeError), (("cpu", "0"), {}, TypeError),
    # The device number is converted before the kind is looked at.
    (("CUDA", 2**31), {}, OverflowError),
    ((), {}, TypeError), (("cpu",), {"bogus": 1}, TypeError),
])
def test_argument_conversion(args, kwargs, exc):
    with pytest.raises(exc):
        tervox.Device(*args, **kwargs)


def test_equality():
    assert tervox.Device(1) == tervox.Device("cuda")
    assert tervox.Device(0xF2) != tervox.Device(0xF3)
    assert tervox.Device("cuda", 1) != tervox.Device("cuda", 0)
    assert tervox.Device("cuda", 0, 0xF1) != tervox.Device("cuda", 0, 0xF2)
    assert tervox.Device("cuda", 0, "peer") != tervox.Device("cuda")
    assert {tervox.Device("cuda", 1): "x"}[tervox.Device(1, 1)] == "x"


@pytest.mark.parametrize("other", ["cpu", 0, None, tervox.float32])
def test_equality_with_foreign_objects(other):
    assert (tervox.device.cpu == other) is False
    assert (tervox.device.cpu != other) is True
    assert tervox.device.cpu.__eq__(other) is NotImplemented


@pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
def test_ordering_refused(op):
    with pytest.raises(NotImplementedError, match="^Device does not support ordering$"):
        eval(f"a {op} b", {"a": tervox.device.cpu, "b": tervox.device.cuda})
    with pytest.raises(TypeError):
        eval(f"a {op} 0", {"a": tervox.device.cpu})


def fresh(text):
    return "".join(list(text))  # a new str object, not an interned constant


@pytest.mark.parametrize("make_args, ok", [
    (lambda: (fresh("cuda"), int("300") - 299, fresh("peer")), True),
    (lambda: (fresh("CUDA"),), False),
    (lambda: (int("300"),), False),
    (lambda: (fresh("cpu"), int("-300")), False),
    (lambda: (fresh("cpu"), 0, fresh("bad")), False),
])
def test_argument_refcounts_unchanged(make_args, ok):
    args = make_args()
    before = [sys.getrefcount(a) for a in args]
    for _ in range(3):
        try:
            tervox.Device(*args)
            assert ok
        except tervox.InvalidDescriptorError:
            assert not ok
    assert [sys.getrefcount(a) for a in args] == before
