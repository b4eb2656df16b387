"""The binding layer, through the test-only extension _tervox_bindtest."""

import gc
import inspect
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import sysconfig
import threading

import pytest

bt = pytest.importorskip("_tervox_bindtest")


def test_function_signature():
    assert str(inspect.signature(bt.shapes)) == "(a, b=None, *, c=None, d)"
    assert bt.shapes.__doc__ == "Return the arguments as a tuple."
    assert bt.shapes.__module__ == "_tervox_bindtest"


def test_class_signature_and_names():
    assert str(inspect.signature(bt.Point)) == "(x, y=0)"
    assert bt.Point.__text_signature__ == "(x, y=0)"
    assert bt.Point.__doc__ == "A point on the integer grid."
    assert (bt.Point.__module__, bt.Point.__name__, bt.Point.__qualname__) == ("builtins", "Point", "Point")


def test_method_signatures():
    assert bt.Point.scaled.__text_signature__ == "($self, factor, *, offset=0)"
    assert str(inspect.signature(bt.Point(1).scaled)) == "(factor, *, offset=0)"
    assert str(inspect.signature(bt.Point.origin)) == "()"


def test_class_is_final_and_immutable():
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (bt.Point,), {})
    with pytest.raises(TypeError):
        bt.Point.extra = 1


def test_class_without_constructor():
    with pytest.raises(TypeError, match="cannot create"):
        bt.Sealed()
    assert type(bt.make_sealed()) is bt.Sealed


@pytest.mark.parametrize(
    "fn, lo, hi",
    [
        (bt.to_u8, 0, 2**8 - 1),
        (bt.to_u16, 0, 2**16 - 1),
        (bt.to_u32, 0, 2**32 - 1),
        (bt.to_u64, 0, 2**64 - 1),
        (bt.to_i8, -(2**7), 2**7 - 1),
        (bt.to_i16, -(2**15), 2**15 - 1),
        (bt.to_i32, -(2**31), 2**31 - 1),
        (bt.to_i64, -(2**63), 2**63 - 1),
    ],
)
def test_integer_conversion(fn, lo, hi):
    assert fn(lo) == lo
    assert fn(hi) == hi
    name = fn.__name__
    for bad in (lo - 1, hi + 1, 2**200, -(2**200)):
        with pytest.raises(OverflowError) as e:
            fn(bad)
        assert str(e.value) == f"{name}() argument 'value' is out of range (must be {lo} to {hi})"
    for bad, tname in ((1.0, "float"), ("1", "str"), (None, "NoneType")):
        with pytest.raises(TypeError) as e:
            fn(bad)
        assert str(e.value) == f"{name}() argument 'value' must be int, not {tname}"


def test_numpy_scalars_convert():
    np = pytest.importorskip("numpy")
    assert bt.to_u8(np.uint8(7)) == 7  # through __index__
    assert bt.to_i8(True) == 1
    assert bt.flag(np.bool_(True)) is True
    with pytest.raises(TypeError, match="must be int, not float64"):
        bt.to_i64(np.float64(1.0))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: bt.shapes(), "shapes() missing required argument 'a' (pos 1)"),
        (lambda: bt.shapes(1), "shapes() missing required argument 'd' (pos 4)"),
        (lambda: bt.shapes(1, 2, 3), "shapes() takes at most 2 positional arguments (3 given)"),
        (lambda: bt.shapes(1, 2, 3, 4, 5), "shapes() takes at most 4 arguments (5 given)"),
        (lambda: bt.shapes(a=1, b=2, c=3, d=4, e=5), "shapes() takes at most 4 keyword arguments (5 given)"),
        (lambda: bt.shapes(1, d=2, e=3), "'e' is an invalid keyword argument for shapes()"),
        (lambda: bt.shapes(1, a=1, d=2), "argument for shapes() given by name ('a') and position (1)"),
        (lambda: bt.Point(), "Point() missing required argument 'x' (pos 1)"),
        (lambda: bt.Point(1, z=2), "'z' is an invalid keyword argument for Point()"),
        (lambda: bt.make_sealed(1), "_tervox_bindtest.make_sealed() takes no arguments (1 given)"),
    ],
)
def test_argument_refusals(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_missing_argument_is_refused_before_conversion():
    # 'a' would fail nothing, but the unknown keyword must win over converting 'x'.
    with pytest.raises(TypeError, match="invalid keyword"):
        bt.Point("not an int", z=1)


def test_varargs():
    assert bt.tail.__text_signature__ == "(a, *rest, flag=False)"
    assert bt.tail(1) == (1, 0, False)
    assert bt.tail(1, 2, 3, flag=True) == (1, 2, True)
    with pytest.raises(TypeError, match="'rest' is an invalid keyword argument for tail"):
        bt.tail(1, rest=2)
    with pytest.raises(TypeError, match="missing required argument 'a'"):
        bt.tail(flag=True)


def test_arguments_by_position_and_keyword():
    assert bt.shapes(1, d=4) == (1, None, None, 4)
    assert bt.shapes(d=4, a=1, c=3, b=2) == (1, 2, 3, 4)
    assert bt.shapes(1, None, c=None, d=None) == (1, None, None, None)
    key = "".join(["o", "ffset"])  # not interned: matched by text
    assert bt.Point(1, 2).scaled(2, **{key: 1}) == bt.Point(3, 5)
    assert bt.Point(x=1, y=None) == bt.Point(1, 0)  # an explicit None is an omitted argument


# A body names its arguments through its table; every fault in a name is a build failure.
NAMED_ARGUMENTS = """
#include "python/binding/args.hpp"
namespace b = tervox::python::binding;
constexpr auto kSave = b::function_sig("save", "", b::arg("path"), b::varargs("rest"), b::kwarg("copy"));
constexpr auto kOther = b::function_sig("other", "", b::arg("x"));
constexpr auto kTwice = b::function_sig("twice", "", b::arg("x"), b::kwarg("x"));
bool body(const b::Args<3>& a, const b::Args<2>& two) {
  (void)two;
  return %s;
}
"""


@pytest.mark.skipif(shutil.which(os.environ.get("CXX", "g++")) is None, reason="no C++ compiler")
@pytest.mark.parametrize("read, error", [
    ('a.given(kSave["copy"]) && a.get_or<bool>(kSave["path"], false)', None),
    ('a.given(1)', "private"),  # by position: a reader would have to count the table
    ('a.given(kSave["cpoy"])', "no_parameter_of_this_name"),
    ('a.given(kSave["rest"])', "varargs_are_read_with_extra"),
    ('two.given(kTwice["x"])', "two_parameters_of_this_name"),
    ('a.given(kOther["x"])', "no matching function"),  # another table's index: not this Args'
])
def test_argument_names_are_checked_at_compile_time(tmp_path, read, error):
    root = pathlib.Path(__file__).resolve().parents[2]
    source = tmp_path / "named.cpp"
    source.write_text(NAMED_ARGUMENTS % read)
    result = subprocess.run(
        [os.environ.get("CXX", "g++"), "-std=c++23", "-fsyntax-only", "-DPy_LIMITED_API=0x030b0000",
         f"-I{root}", f"-I{sysconfig.get_paths()['include']}", str(source)],
        capture_output=True, text=True, env={**os.environ, "LC_ALL": "C"})
    if error is None:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode != 0 and error in result.stderr, result.stderr


def test_other_conversions():
    assert bt.text("héllo") == "héllo"
    with pytest.raises(UnicodeEncodeError):
        bt.text("\ud800")
    assert bt.flag(True) is True
    with pytest.raises(TypeError, match="flag\\(\\) argument 'v' must be bool, not int"):
        bt.flag(1)
    assert [bt.copy_mode(), bt.copy_mode(copy=None), bt.copy_mode(copy=False), bt.copy_mode(copy=True)] == [
        "if_needed",
        "if_needed",
        "never",
        "always",
    ]
    with pytest.raises(TypeError, match="must be bool or None, not int"):
        bt.copy_mode(copy=0)


def test_list_argument_accepts_sequences_but_not_str():
    assert bt.ints([1, 2, 3]) == 6
    assert bt.ints((4, 5)) == 9
    assert bt.ints(range(4)) == 6
    with pytest.raises(TypeError, match="ints\\(\\) argument 'values' must be a sequence, not str"):
        bt.ints("12")
    with pytest.raises(TypeError, match="must be a sequence, not set"):
        bt.ints({1})
    with pytest.raises(TypeError, match="ints\\(\\) argument 'values' item 1 must be int, not float"):
        bt.ints([1, 2.0])


def test_bytes_conversions():
    assert bt.exact_bytes(b"abc") == 3
    with pytest.raises(TypeError, match="argument 'data' must be bytes, not bytearray"):
        bt.exact_bytes(bytearray(3))
    assert bt.byte_string(bytearray(b"xy")) == b"xy"
    assert bt.byte_string([1, 2, 255]) == b"\x01\x02\xff"
    with pytest.raises(OverflowError, match="item 2 is out of range"):
        bt.byte_string([1, 2, 256])
    with pytest.raises(TypeError):
        bt.byte_string("ab")


def test_instance_argument():
    assert bt.manhattan(bt.Point(-2, 3)) == 5
    with pytest.raises(TypeError) as e:
        bt.manhattan(3)
    assert str(e.value) == "manhattan() argument 'point' must be Point, not int"


def test_static_method_and_self_receiver():
    assert str(inspect.signature(bt.Point.midpoint)) == "(a, b)"
    assert bt.Point.midpoint(bt.Point(0, 0), bt.Point(4, 2)) == bt.Point(2, 1)
    p = bt.Point(1)
    assert p.itself() is p


def test_ordering_is_not_implemented():
    with pytest.raises(TypeError, match="'<' not supported"):
        bt.Point(1) < bt.Point(2)


def test_lazy_object_is_made_once_while_others_wait():
    results = []
    threads = [threading.Thread(target=lambda: results.append(bt.slow_lazy())) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 4 and all(r is results[0] for r in results)
    assert bt.slow_makes() == 1
    assert bt.slow_lazy() is results[0]


LAZY_AT_FINALISATION = """
import gc, os, threading, time, _tervox_bindtest as bt

def ask():
    try:
        bt.stubborn_lazy(False)
    except RuntimeError:
        pass

for _ in range(3):  # one makes it (and fails), the others wait
    threading.Thread(target=ask, daemon=True).start()
time.sleep(0.02)

class Last:
    def __del__(self):  # while the interpreter finalises, before any daemon thread is done
        os.write(1, b"%d\\n" % len(bt.stubborn_lazy(True)))

gc.disable()
cycle = Last()
cycle.me = cycle
del cycle  # freed by the collection at finalisation
"""


def test_lazy_object_asked_for_at_finalisation_is_made_while_other_threads_park():
    """Daemon threads making or waiting for an object park at finalisation; they must leave it
    free for the finalising thread to make, not keep it waiting for good."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(bt.__file__), *sys.path]))
    result = subprocess.run([sys.executable, "-c", LAZY_AT_FINALISATION], env=env, capture_output=True, text=True,
                            timeout=30)
    assert (result.returncode, result.stdout, result.stderr) == (0, "0\n", "")


LAZY_ACROSS_FORK = """
import os, sys, threading, time, _tervox_bindtest as bt
maker = threading.Thread(target=bt.slow_lazy)
maker.start()
time.sleep(0.01)  # the other thread is making the object, the interpreter lock released
pid = os.fork()
if pid == 0:  # this process has no thread making it: the object is free to make here
    os._exit(0 if isinstance(bt.slow_lazy(), list) else 1)
maker.join()
for _ in range(100):
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        print("child", os.waitstatus_to_exitcode(status))
        break
    time.sleep(0.05)
else:
    os.kill(pid, 9)
    print("child waits for good")
"""


def test_lazy_object_being_made_by_another_thread_at_a_fork_is_made_in_the_child():
    """The child of a fork has only the forking thread: an object another thread was making then
    must not keep the child waiting for good."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(bt.__file__), *sys.path]))
    result = subprocess.run([sys.executable, "-c", LAZY_ACROSS_FORK], env=env, capture_output=True, text=True,
                            timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (0, "child 0\n", "")

def test_lazy_object_asked_for_while_being_made_is_a_fault(capfd):
    for _ in range(2):  # a failed make leaves the object unmade, and the thread can ask again
        with pytest.raises(bt.InternalFault, match="^a once-per-process object was requested again while it was being made$"):
            bt.reentrant_lazy()
    capfd.readouterr()


def test_submodule():
    parent = type(sys)("parent")
    bt.add_sub(parent, "_bindtest_parent.sub")
    try:
        assert parent.__all__ == ["sub"]
        assert parent.sub.__name__ == "sub"
        assert sys.modules["_bindtest_parent.sub"] is parent.sub
        assert parent.sub.__all__ == ["x"] and parent.sub.x == 1
    finally:
        del sys.modules["_bindtest_parent.sub"]


def test_compare_hash_repr():
    assert bt.Point(1, 2) == bt.Point(1, 2)
    assert bt.Point(1, 2) != bt.Point(2, 1)
    assert (bt.Point(1) == 1) is False
    assert hash(bt.Point(-1)) == -2  # -1 is reserved for errors
    assert repr(bt.Point(3, 4)) == "Point(3, 4)"
    assert bt.Point(1).x == 1


def test_internal_fault_reaches_python(capfd):
    fault = bt.InternalFault
    assert fault.__bases__ == (BaseException,)
    assert fault.__module__ == "tervox"
    with pytest.raises(fault) as e:
        bt.fault("boom")
    assert str(e.value) == "boom"
    assert not isinstance(e.value, Exception)
    with pytest.raises(fault) as e:
        bt.fault()
    assert str(e.value)  # the fixed generic text
    assert "internal fault: boom" in capfd.readouterr().err


def test_python_error_passes_through_unchanged():
    with pytest.raises(ValueError, match="^plain$"):
        bt.raise_value_error("plain")


def test_fault_in_destructor_is_unraisable():
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(u)
    try:
        bt.make_exploding()
        gc.collect()
    finally:
        sys.unraisablehook = old
    assert len(seen) == 1
    assert isinstance(seen[0].exc_value, bt.InternalFault)
    assert str(seen[0].exc_value) == "exploded while dropped"


def test_a_cpp_exception_out_of_a_deallocation_ends_the_process_at_once():
    """Where a reference is dropped only the interpreter's forced unwinding is caught; any other
    exception is a bug that ends the process loudly, never a thread stopped for good with the
    interpreter lock held (a silent hang of the whole process)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(bt.__file__), *sys.path]))
    result = subprocess.run([sys.executable, "-c", "import _tervox_bindtest as bt; bt.drop_throwing()"], env=env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == -signal.SIGABRT
    assert result.stderr.startswith("terminate called")


def test_borrow_conflicts():
    c = bt.Cell([1])
    assert c.with_shared(lambda: c.with_shared(lambda: 5)) == 5
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        c.with_exclusive(lambda: c.with_shared(lambda: 1))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        c.with_shared(lambda: c.with_exclusive(lambda: 1))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        c.with_exclusive(lambda: c.with_exclusive(lambda: 1))
    assert c.with_exclusive(lambda: 2) == 2  # released after each call, errors included


def test_held_objects_are_collected_in_cycles():
    import weakref

    class Box:
        pass

    box = Box()
    cell = bt.Cell(box)
    box.cell = cell
    ref = weakref.ref(box)
    del box, cell
    gc.collect()
    assert ref() is None


def test_gil_is_released_and_retaken():
    results = []
    threads = [threading.Thread(target=lambda: results.append(bt.sum_without_gil(100000))) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [4999950000] * 4


def test_optional_import():
    assert bt.import_optional("math").__name__ == "math"
    with pytest.raises(ImportError, match="^no_such_module_x is not installed$") as e:
        bt.import_optional("no_such_module_x")
    assert type(e.value) is ImportError


def test_thread_bound_object():
    obj = bt.Bound()
    obj.touch()
    errors = []

    def use():
        try:
            obj.touch()
        except BaseException as e:  # noqa: B036 - the internal-fault class is a BaseException
            errors.append(e)

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert len(errors) == 1 and isinstance(errors[0], bt.InternalFault)
    assert "bound to the thread that created it" in str(errors[0])


def test_thread_bound_object_dropped_elsewhere_is_unraisable():
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(u)
    try:
        holder = [bt.Bound()]
        t = threading.Thread(target=holder.clear)
        t.start()
        t.join()
    finally:
        sys.unraisablehook = old
    assert len(seen) == 1
    assert type(seen[0].exc_value) is RuntimeError
    assert "dropped on a thread other than the one that created it" in str(seen[0].exc_value)


def test_release_deferred_from_another_thread():
    obj = object()
    before = sys.getrefcount(obj)
    for _ in range(3):
        bt.release_on_thread(obj)
    assert sys.getrefcount(obj) == before


def test_subclassable_class():
    class Sub(bt.Base):
        def double(self):
            return self.tag * 2

    s = Sub(21)
    assert s.double() == 42 and s.tag == 21 and isinstance(s, bt.Base)
    s.cycle = s  # a subclass instance has a dict and takes part in collection
    del s
    gc.collect()
    assert bt.Base.__module__ == "builtins"
    with pytest.raises(TypeError):
        bt.Base.extra = 1


def test_argument_refcounts_unchanged():
    value = 10**30  # a fresh object nobody else holds
    point = bt.Point(1, 2)
    before = (sys.getrefcount(value), sys.getrefcount(point))
    for _ in range(3):
        bt.to_u64(5)
        with pytest.raises(OverflowError):
            bt.to_u64(value)
        with pytest.raises(TypeError):
            bt.shapes(value, e=value)
        bt.shapes(value, d=value)
        bt.manhattan(point)
        bt.Point(1).scaled(2, offset=1)
    assert (sys.getrefcount(value), sys.getrefcount(point)) == before


def test_sequence_claiming_a_huge_length_does_not_allocate_for_it():
    class Liar:
        def __len__(self):
            return 2**40

        def __getitem__(self, i):
            if i < 3:
                return i
            raise IndexError(i)

    with pytest.raises(IndexError):
        bt.ints(Liar())
