"""tervox.sparse_coo: packed COO arrays shared as a tensor, and its refusals in their order."""

import gc
import inspect
import sys

import pytest

import tervox

np = pytest.importorskip("numpy")

T = tervox


def placed(array, offset):
    """A copy of `array` whose data starts `offset` bytes past a 64-byte boundary."""
    raw = np.zeros(array.nbytes + 128, dtype=np.uint8)
    start = (-raw.ctypes.data) % 64 + offset
    out = raw[start:start + array.nbytes].view(array.dtype).reshape(array.shape)
    out[...] = array
    return out


def misaligned(array):
    return placed(array, 8)


def values_f32(*v):
    return placed(np.array(v, dtype=np.float32), 0)


def indices_u64(rows):
    return placed(np.array(rows, dtype=np.uint64).reshape(len(rows), -1), 0)


def test_sparse_coo_shares_its_arrays():
    values, indices = values_f32(5.0, 7.0), indices_u64([[0, 0], [1, 1]])
    t = T.sparse_coo(values, indices, [2, 2])
    assert (t.layout.name, t.nnz, t.shape, t.dtype, t.buffer_count) == ("coo", 2, (2, 2), T.float32, 2)
    assert t.layout == T.CooLayout(2, False)
    assert [h.byte_size for h in t.buffer_handles] == [8, 32]
    assert repr(t) == "tervox.Tensor(layout='coo', shape=(2, 2), nnz=2, dtype=float32)"
    values[1] = 9.0
    indices[1, 0] = 4
    assert str(t.values) == "[5. 9.]"
    assert str(t.indices) == "[[0 0]\n [4 1]]"
    del values, indices
    gc.collect()
    assert str(t.values) == "[5. 9.]"  # the tensor keeps both arrays alive
    with T.print_options(sparse_display="content"):
        assert repr(t) == ("tervox.Tensor(layout='coo', shape=(2, 2), nnz=2, dtype=float32, "
                           "indices=[[0 0]\n [4 1]], values=[5. 9.])")


def test_copy_true_owns_copies():
    values, indices = values_f32(1.0, 2.0), indices_u64([[1], [0]])
    t = T.sparse_coo(values, indices, [3], copy=True)
    values[0] = 8.0
    indices[0, 0] = 2
    assert str(t.values) == "[1. 2.]" and str(t.indices) == "[[1]\n [0]]"
    assert all(h.alignment >= 64 for h in t.buffer_handles)


def test_misaligned_arrays_are_copied_or_refused():
    values, indices = values_f32(1.0, 2.0), misaligned(indices_u64([[0, 1], [1, 0]]))
    t = T.sparse_coo(values, indices, [2, 2])
    indices[0, 0] = 1
    assert str(t.indices) == "[[0 1]\n [1 0]]" and t.buffer_handles[1].alignment >= 64
    with pytest.raises(T.CopyRequiredError, match="^indices is 8-byte aligned"):
        T.sparse_coo(values, indices, [2, 2], copy=False)
    with pytest.raises(T.CopyRequiredError, match="^values is 8-byte aligned"):
        T.sparse_coo(misaligned(values_f32(1.0, 2.0, 3.0, 4.0)), indices_u64([[0]] * 4), [2], copy=False)


def test_zero_nonzeros_and_unsorted_coordinates():
    t = T.sparse_coo(np.zeros(0, dtype=np.float64), np.zeros((0, 2), dtype=np.uint64), [4, 4])
    assert t.nnz == 0 and [(h.byte_size, h.alignment) for h in t.buffer_handles] == [(0, 1), (0, 1)]
    t = T.sparse_coo(values_f32(1, 2, 3), indices_u64([[9, 9], [0, 0], [0, 0]]), [2, 2])
    assert t.layout.is_sorted is False and t.nnz == 3


def test_bool_values_are_packed_by_a_copy():
    values = np.array([True, False, True], dtype=np.bool_)
    t = T.sparse_coo(values, indices_u64([[0], [1], [2]]), [3])
    assert t.dtype == T.bool and t.buffer_handles[0].byte_size == 1
    assert str(t.values) == "[ True False  True]"
    with pytest.raises(T.CopyRequiredError):
        T.sparse_coo(values, indices_u64([[0], [1], [2]]), [3], copy=False)


def test_big_endian_arrays_are_converted():
    values = np.array([1.5, -2.0], dtype=">f8")
    indices = np.array([[0, 3], [2, 1]], dtype=">u8")
    t = T.sparse_coo(values, indices, [4, 4])
    assert t.dtype == T.float64
    assert str(t.values) == "[ 1.5 -2. ]" and str(t.indices) == "[[0 3]\n [2 1]]"
    with pytest.raises(T.CopyRequiredError):
        T.sparse_coo(values, indices, [4, 4], copy=False)


# The arguments are looked at in a fixed order: shape, indices (contiguity, shape, type), values.
@pytest.mark.parametrize("values, indices, shape, exc, message", [
    (None, None, [None, 2], T.InvalidDescriptorError,
     "tervox.sparse_coo() cannot take a dynamic dimension (None at index 0): it needs a known extent. Build the "
     "descriptor with tervox.Tensor(...), which accepts None, and resolve the shape before allocating."),
    (None, indices_u64([[0, 1], [1, 0]]).T, [2, 2], T.UnsupportedError,
     "indices must be C-contiguous; call numpy.ascontiguousarray(indices) first"),
    (None, np.array([0, 1], dtype=np.uint64), [2], T.InvalidDescriptorError,
     "indices must be a 2-D array of shape [nnz, rank]; got 1-D"),
    (None, np.zeros((2, 3), dtype=np.uint64), [2, 2], T.InvalidDescriptorError,
     "indices.shape[1] (3) must equal the tensor rank (2)"),
    (None, np.zeros((2, 2), dtype=np.int64), [2, 2], T.UnsupportedError,
     "indices must be uint64; got Int64. Cast first: indices.astype(numpy.uint64)"),
    (None, np.zeros((2, 2), dtype=np.float32), [2, 2], T.UnsupportedError,
     "indices must be uint64; got Float32. Cast first: indices.astype(numpy.uint64)"),
    (np.zeros(4, dtype=np.float32)[::2], np.zeros((2, 2), dtype=np.uint64), [2, 2], T.UnsupportedError,
     "values must be C-contiguous; call numpy.ascontiguousarray(values) first"),
    (values_f32(1, 2, 3), np.zeros((2, 2), dtype=np.uint64), [2, 2], T.InvalidDescriptorError,
     "values must be a 1-D array of length nnz (2); got shape [3]"),
    (np.zeros((2, 1), dtype=np.float32), np.zeros((2, 2), dtype=np.uint64), [2, 2], T.InvalidDescriptorError,
     "values must be a 1-D array of length nnz (2); got shape [2, 1]"),
    (np.array([object(), object()]), np.zeros((2, 2), dtype=np.uint64), [2, 2], T.UnsupportedError,
     "NumPy dtype '|O' has no Tervox equivalent"),
    (values_f32(1, 2), np.zeros((2, 2), dtype=np.uint64), [2, -2], T.InvalidDescriptorError,
     "shape dimensions must be non-negative, got -2; use None for a dynamic dimension"),
])
def test_refusals(values, indices, shape, exc, message):
    with pytest.raises(exc) as info:
        T.sparse_coo(values, indices, shape)
    assert type(info.value) is exc
    assert str(info.value) == message


def test_argument_conversions():
    v, i = values_f32(1), indices_u64([[0]])
    with pytest.raises(TypeError, match="^sparse_coo\\(\\) argument 'copy' must be"):
        T.sparse_coo(v, i, [1], copy="yes")
    with pytest.raises(TypeError, match="^sparse_coo\\(\\) argument 'shape' must be"):
        T.sparse_coo(v, i, "1")
    with pytest.raises(AttributeError):
        T.sparse_coo(v, [[0]], [1])


def test_references_are_released():
    v, i = values_f32(1, 2), indices_u64([[0], [1]])
    before = sys.getrefcount(v), sys.getrefcount(i)
    t = T.sparse_coo(v, i, [2])
    assert (sys.getrefcount(v), sys.getrefcount(i)) == (before[0] + 1, before[1] + 1)
    del t
    with pytest.raises(T.InvalidDescriptorError):
        T.sparse_coo(v, i, [2, 2])
    with pytest.raises(T.CopyRequiredError):
        T.sparse_coo(v, misaligned(i), [2], copy=False)
    gc.collect()
    assert (sys.getrefcount(v), sys.getrefcount(i)) == before


def test_signature_and_docstring_example():
    assert str(inspect.signature(T.sparse_coo)) == "(values, indices, shape, *, copy=None)"
    example = T.sparse_coo.__doc__.split("```python\n")[1].split("\n```")[0]
    exec(example, {"tervox": tervox})
