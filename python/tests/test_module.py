import sys

import pytest

import tervox
from helpers import run_embedded

EXCEPTIONS = [
    ("InvalidDescriptorError", ValueError),
    ("BufferError", ValueError),
    ("CopyRequiredError", ValueError),
    ("UnsupportedError", NotImplementedError),
    ("InternalError", RuntimeError),
    ("FileError", OSError),
    ("StreamError", OSError),
]


def test_version():
    assert tervox.__version__ == "0.1.0"


def test_all_starts_with_version_then_exceptions_in_order():
    assert tervox.__all__[:8] == ["__version__"] + [name for name, _ in EXCEPTIONS]
    for name in tervox.__all__:
        assert hasattr(tervox, name)


def test_classes_and_functions_carry_their_module():
    for name in tervox.__all__:
        obj = getattr(tervox, name)
        if isinstance(obj, type) and issubclass(obj, BaseException):
            assert obj.__module__ == "tervox"
        elif isinstance(obj, type):
            assert (obj.__module__, obj.__name__, obj.__qualname__) == ("builtins", name, name)
        elif callable(obj):
            assert obj.__module__ == "tervox", name


@pytest.mark.parametrize("name, base", EXCEPTIONS)
def test_exception_class(name, base):
    cls = getattr(tervox, name)
    assert cls.__bases__ == (base,)
    assert cls.__module__ == "tervox"
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    # reStructuredText whose first paragraph closes by naming the base class
    assert cls.__doc__.split("\n\n")[0].endswith(f"Subclass of :exc:`{base.__name__}`.")
    err = cls("x")
    assert str(err) == "x"
    assert err.args == ("x",)


def test_buffer_error_is_not_the_builtin():
    assert tervox.BufferError is not BufferError
    assert not issubclass(tervox.BufferError, BufferError)
    assert "distinct from the built-in" in tervox.BufferError.__doc__


def test_internal_error_asks_for_a_bug_report():
    assert "bug report" in tervox.InternalError.__doc__


# Every top-level name in registration-step order; steps not built yet are simply absent.
REGISTRATION_ORDER = (
    ["__version__"] + [name for name, _ in EXCEPTIONS]
    + ["Dtype", "buffer_size_bytes", "float16", "bfloat16", "float32", "float64", "int8", "uint8", "int16",
       "uint16", "int32", "uint32", "int64", "uint64", "bool", "dtype"]
    + ["Device", "device", "Tensor", "from_numpy", "from_torch"]
    + ["layout_tag_kind", "Layout", "RowMajorLayout", "ColMajorLayout", "StridedLayout", "TiledLayout",
       "MortonLayout", "HilbertLayout", "CooLayout", "CsrLayout", "CscLayout", "CsfLayout", "BlockPagedLayout",
       "CompositeLayout", "PrivateExtensionLayout", "UnknownLayout"]
    + ["sparse_coo", "from_scipy", "StreamReader", "StreamWriter", "from_tervox"]
    + ["aligned_allocator", "AlignedAllocatorCtx", "BufferHandle", "MIN_BUFFER_ALIGNMENT", "PAGE_ALIGNMENT"]
    + ["Composite", "zeros", "ones", "full", "empty", "zeros_like", "ones_like", "full_like", "empty_like",
       "arange", "linspace", "eye", "asarray", "from_dlpack", "Descriptor", "load", "load_kv", "save"]
    + ["set_print_options", "get_print_options", "print_options", "PrintOptionsCtx"]
    + ["decode_quantization", "PerTensorAffine", "PerChannelAffine", "PerBlockAffine", "NF4", "MXFP"]
    + ["Statistics", "Shard", "ExtensionType"]
)


def test_all_follows_registration_order():
    present = set(tervox.__all__)
    assert present <= set(REGISTRATION_ORDER), present - set(REGISTRATION_ORDER)
    assert tervox.__all__ == [name for name in REGISTRATION_ORDER if name in present]
    assert (tervox.MIN_BUFFER_ALIGNMENT, tervox.PAGE_ALIGNMENT) == (64, 4096)


def test_internal_fault_class_is_not_exported():
    assert "InternalFault" not in tervox.__all__
    assert not hasattr(tervox, "InternalFault")


def test_module_docstring():
    assert "zero-copy" in tervox.__doc__
    assert tervox.__spec__.name == "tervox"


def test_reimport_keeps_process_wide_exception_classes():
    first = tervox.FileError
    saved = sys.modules.pop("tervox")
    try:
        import tervox as again

        assert again is not saved
        assert again.FileError is first
        assert again.__all__[:8] == saved.__all__[:8]
    finally:
        sys.modules["tervox"] = saved



def test_an_interpreter_initialised_after_the_first_was_finalised_cannot_import_it(tmp_path):
    """Classes and canonical objects are made once per process and belonged to the finalised
    interpreter: a new one an embedder starts is refused the module, not handed stale state."""
    script = "try:\n    import tervox\n    print(tervox.zeros([2]))\nexcept ImportError as e:\n    print(e)\n"
    result = run_embedded("twice", script, tmp_path)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == ("[0. 0.]\nfinalized 0 0\n"
                             "tervox cannot be imported again in this process: the interpreter that imported it was "
                             "finalised\nfinalized 0 0\n")

@pytest.fixture
def bindtest():
    return pytest.importorskip("_tervox_bindtest")


def test_exec_step_runs_every_step(bindtest):
    m = type(sys)("fresh")
    bindtest.run_exec(m, "ok")
    assert m.__all__ == [name for name, _ in EXCEPTIONS] + ["late"]
    # The test extension links its own copy of the layer, so its classes are its own.
    assert m.FileError.__qualname__ == "FileError" and m.FileError.__bases__ == (OSError,)


def test_failed_step_ends_the_body(bindtest):
    m = type(sys)("fresh")
    with pytest.raises(ValueError, match="^step two failed$"):
        bindtest.run_exec(m, "error")
    assert not hasattr(m, "late")
    assert m.__all__ == [name for name, _ in EXCEPTIONS]  # names added before the failure stay


def test_fault_in_a_step_is_the_internal_fault(bindtest):
    m = type(sys)("fresh")
    with pytest.raises(bindtest.InternalFault, match="^step two faulted$"):
        bindtest.run_exec(m, "fault")
    assert not hasattr(m, "late")


def test_tensor_methods_supplied_after_the_class_fail_the_step(bindtest):
    with pytest.raises(bindtest.InternalFault, match="^Tensor methods were supplied after the Tensor class was made"):
        bindtest.run_exec(type(sys)("fresh"), "late_method")
    # The same methods again, as a re-import supplies them, are no fault.
    bindtest.run_exec(type(sys)("fresh"), "resupply")


def test_exec_step_refuses_a_non_module(bindtest):
    with pytest.raises(TypeError, match="^expected module, not dict$"):
        bindtest.run_exec({}, "ok")
