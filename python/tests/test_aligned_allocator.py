import threading

import pytest

import tervox

np = pytest.importorskip("numpy")
try:
    from numpy._core import multiarray as _ma
except ImportError:  # NumPy 1.x
    from numpy.core import multiarray as _ma


def handler_name(arr=None):
    return _ma.get_handler_name() if arr is None else _ma.get_handler_name(arr)


REENTER = (
    "this tervox.aligned_allocator() is already active; call it again to nest, "
    "rather than re-entering the same object"
)


def test_enter_binds_none_and_installs_handler():
    before = handler_name()
    with tervox.aligned_allocator() as ctx:
        assert ctx is None
        assert handler_name() == "tervox_aligned"
    assert handler_name() == before


@pytest.mark.parametrize(
    "make",
    [
        lambda: np.empty(1000, dtype=np.float64),
        lambda: np.zeros(333, dtype=np.int8),
        lambda: np.ones((7, 9), dtype=np.float32),
        lambda: np.empty(0, dtype=np.uint8),
        lambda: np.arange(5000),
    ],
    ids=["empty", "zeros", "ones", "size0", "arange"],
)
def test_arrays_inside_are_aligned(make):
    with tervox.aligned_allocator():
        arr = make()
    assert handler_name(arr) == "tervox_aligned"
    assert arr.ctypes.data % 64 == 0
    # Freed through the handler's deallocator after the block has exited.
    del arr


def test_zeros_are_zero_and_resize_keeps_contents():
    with tervox.aligned_allocator():
        z = np.zeros(10_000, dtype=np.uint8)
        assert not z.any()
        a = np.arange(100, dtype=np.int64)
        a.resize(5000, refcheck=False)
        assert a.ctypes.data % 64 == 0
        assert (a[:100] == np.arange(100)).all()
        a.resize(10, refcheck=False)
        assert (a == np.arange(10)).all()


def test_arrays_outside_untouched():
    with tervox.aligned_allocator():
        pass
    assert handler_name(np.empty(10)) != "tervox_aligned"


def test_reentering_same_object_raises():
    ctx = tervox.aligned_allocator()
    with ctx:
        with pytest.raises(RuntimeError) as e:
            ctx.__enter__()
        assert str(e.value) == REENTER
        assert handler_name() == "tervox_aligned"
    # Inactive again, so it may be entered once more.
    with ctx:
        assert handler_name() == "tervox_aligned"


def test_nesting_restores_outer_handler():
    before = handler_name()
    with tervox.aligned_allocator():
        with tervox.aligned_allocator():
            assert handler_name() == "tervox_aligned"
        assert handler_name() == "tervox_aligned"
    assert handler_name() == before


def test_exit_without_enter_and_does_not_suppress():
    ctx = tervox.AlignedAllocatorCtx()
    assert ctx.__exit__(None, None, None) is False
    with pytest.raises(KeyError):
        with tervox.aligned_allocator():
            raise KeyError("x")
    assert handler_name() != "tervox_aligned"


def test_exit_arguments_required():
    ctx = tervox.AlignedAllocatorCtx()
    with pytest.raises(TypeError):
        ctx.__exit__(None, None)
    assert ctx.__exit__(_exc_type=None, _exc_val=None, _exc_tb=None) is False


def test_thread_started_inside_does_not_inherit():
    seen = []
    with tervox.aligned_allocator():
        t = threading.Thread(target=lambda: seen.append(handler_name()))
        t.start()
        t.join()
    assert seen == ["default_allocator"]


def test_old_numpy_refused(monkeypatch):
    monkeypatch.setattr(np, "__version__", "1.21.6")
    with pytest.raises(tervox.UnsupportedError) as e:
        with tervox.aligned_allocator():
            pass
    assert str(e.value) == (
        "tervox.aligned_allocator needs NumPy >= 1.22 for the pluggable data-memory allocator "
        "(NEP 49); this is NumPy 1.21.6"
    )
    assert handler_name() != "tervox_aligned"


def test_signatures_and_class():
    assert tervox.aligned_allocator.__text_signature__ == "()"
    assert tervox.AlignedAllocatorCtx.__module__ == "builtins"
    assert type(tervox.aligned_allocator()) is tervox.AlignedAllocatorCtx
    with pytest.raises(TypeError):
        class Sub(tervox.AlignedAllocatorCtx):
            pass
