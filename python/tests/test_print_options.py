import asyncio
import contextvars
import inspect
import subprocess
import sys
import threading

import pytest

import tervox


def current():
    return tervox.get_print_options()["sparse_display"]


@pytest.fixture(autouse=True)
def own_context():
    # Each test starts from the default; what it sets must not leak into the next test.
    tervox.set_print_options(sparse_display="metadata")
    yield
    tervox.set_print_options(sparse_display="metadata")


def test_fresh_interpreter_default():
    out = subprocess.run(
        [sys.executable, "-c", "import tervox; print(tervox.get_print_options())"],
        capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "{'sparse_display': 'metadata'}"


def test_set_and_get():
    assert tervox.set_print_options(sparse_display="content") is None
    options = tervox.get_print_options()
    assert options == {"sparse_display": "content"}
    options["sparse_display"] = "metadata"  # a new dict each call
    assert current() == "content"
    assert tervox.set_print_options() is None
    assert tervox.set_print_options(sparse_display=None) is None
    assert current() == "content"


def test_other_thread_keeps_default():
    tervox.set_print_options(sparse_display="content")
    seen = []
    t = threading.Thread(target=lambda: seen.append(current()))
    t.start()
    t.join()
    assert seen == ["metadata"]
    assert current() == "content"


def test_asyncio_tasks_are_isolated():
    async def setter():
        tervox.set_print_options(sparse_display="content")
        await asyncio.sleep(0)
        return current()

    async def reader():
        await asyncio.sleep(0)
        return current()

    async def main():
        return await asyncio.gather(setter(), reader())

    assert asyncio.run(main()) == ["content", "metadata"]
    assert current() == "metadata"


BAD_VALUES = [
    ("Content", '"Content"'),
    ("full", '"full"'),
    ("", '""'),
    ("content ", '"content "'),
    ('a"b\\c', '"a\\"b\\\\c"'),
    ("\t\r\n\0", '"\\t\\r\\n\\0"'),
    ("\x01\x7f", '"\\u{1}\\u{7f}"'),
    ("\u00e9", '"\u00e9"'),
]
ENTRY_POINTS = {
    "set_print_options": lambda v: tervox.set_print_options(sparse_display=v),
    "print_options": lambda v: tervox.print_options(sparse_display=v),
    "PrintOptionsCtx": lambda v: tervox.PrintOptionsCtx(sparse_display=v),
}


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("value, shown", BAD_VALUES)
def test_value_refused(entry, value, shown):
    with pytest.raises(ValueError) as e:
        ENTRY_POINTS[entry](value)
    assert str(e.value) == f"invalid sparse_display value {shown}; expected 'metadata' or 'content'"
    assert current() == "metadata"


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("value", [1, b"content", ["content"]])
def test_non_text_refused(entry, value):
    with pytest.raises(TypeError, match="sparse_display"):
        ENTRY_POINTS[entry](value)


@pytest.mark.parametrize("call", [
    lambda: tervox.set_print_options("content"),
    lambda: tervox.print_options("content"),
    lambda: tervox.PrintOptionsCtx("content"),
    lambda: tervox.get_print_options(1),
    lambda: tervox.set_print_options(display="content"),
])
def test_keyword_only(call):
    with pytest.raises(TypeError):
        call()


def test_with_block_restores_also_on_error():
    with tervox.print_options(sparse_display="content") as entered:
        assert entered is None
        assert current() == "content"
    assert current() == "metadata"
    with pytest.raises(KeyError):
        with tervox.PrintOptionsCtx(sparse_display="content"):
            raise KeyError("x")
    assert current() == "metadata"


def test_nested_blocks_restore_each_level():
    tervox.set_print_options(sparse_display="content")
    with tervox.print_options(sparse_display="metadata"):
        with tervox.print_options(sparse_display="content"):
            with tervox.print_options():
                assert current() == "content"
            assert current() == "content"
        assert current() == "metadata"
    assert current() == "content"


def test_same_object_entered_twice():
    ctx = tervox.print_options(sparse_display="content")
    with ctx:
        with ctx:
            assert current() == "content"
        assert current() == "content"
    assert current() == "metadata"
    # Reusable after exit.
    with ctx:
        assert current() == "content"
    assert current() == "metadata"


def test_same_object_nested_inside_other_values():
    outer = tervox.print_options(sparse_display="content")
    with outer:
        with tervox.print_options(sparse_display="metadata"):
            with outer:
                assert current() == "content"
            assert current() == "metadata"
        assert current() == "content"
    assert current() == "metadata"


def test_empty_context_changes_nothing():
    with tervox.print_options():
        tervox.set_print_options(sparse_display="content")
    assert current() == "content"


def test_exit_without_enter():
    ctx = tervox.PrintOptionsCtx(sparse_display="content")
    assert ctx.__exit__(None, None, None) is False
    assert ctx.__exit__(_exc_type=None, _exc_val=None, _exc_tb=None) is False
    assert current() == "metadata"
    with pytest.raises(TypeError):
        ctx.__exit__(None, None)


def test_exit_in_another_context_propagates_reset_error():
    ctx = tervox.print_options(sparse_display="content")
    ctx.__enter__()
    with pytest.raises(ValueError):
        contextvars.copy_context().run(ctx.__exit__, None, None, None)
    # The token was spent: a second exit has nothing left to reset.
    assert ctx.__exit__(None, None, None) is False


def test_registration():
    all_ = tervox.__all__
    start = all_.index("set_print_options")
    assert all_[start:start + 4] == [
        "set_print_options", "get_print_options", "print_options", "PrintOptionsCtx"]
    assert tervox.PrintOptionsCtx.__module__ == "builtins"
    assert tervox.set_print_options.__module__ == "tervox"
    assert str(inspect.signature(tervox.set_print_options)) == "(*, sparse_display=None)"
    assert str(inspect.signature(tervox.get_print_options)) == "()"
    assert str(inspect.signature(tervox.print_options)) == "(*, sparse_display=None)"
    assert str(inspect.signature(tervox.PrintOptionsCtx)) == "(*, sparse_display=None)"
    assert isinstance(tervox.print_options(), tervox.PrintOptionsCtx)
    with pytest.raises(TypeError):
        type("Sub", (tervox.PrintOptionsCtx,), {})
    with pytest.raises((AttributeError, TypeError)):
        tervox.PrintOptionsCtx().extra = 1
