import gc
import sys

import numpy as np
import pytest

import tervox

bt = pytest.importorskip("_tervox_bindtest")
sparse = pytest.importorskip("scipy.sparse")

COO = (
    "from_scipy does not support COO (SciPy stores row/col as two separate arrays; Tervox needs a single packed "
    "[nnz, rank] uint64 buffer). Repack and use tervox.sparse_coo: indices = np.stack([m.row, m.col], "
    "axis=1).astype(np.uint64); tervox.sparse_coo(m.data, indices, m.shape)"
)
INDEX_TYPE = (
    "from_scipy requires uint64 index arrays; got '{0}' for '{1}'. Cast first: matrix.{1} = "
    "matrix.{1}.astype(np.uint64)"
)
MISALIGNED = (
    "{} is {}-byte aligned, below the 64-byte minimum the format requires; pass copy=None (the default) to "
    "copy it into an aligned allocation, or allocate the source inside a `with tervox.aligned_allocator():` "
    "block so no copy is needed"
)


def aligned(a):
    with tervox.aligned_allocator():
        return np.array(a)


def misaligned(a, remainder=8):
    a = np.asarray(a)
    with tervox.aligned_allocator():
        raw = np.zeros(a.nbytes + 64, dtype=np.uint8)
    out = raw[remainder:remainder + a.nbytes].view(a.dtype)
    out[...] = a
    return out


def matrix(kind="csr", dtype=np.float32, place=aligned):
    """The 2 x 2 matrix [[5, 0], [0, 7]] with uint64 index arrays at 64-byte aligned addresses."""
    m = getattr(sparse, kind + "_matrix")(np.array([[5, 0], [0, 7]], dtype=dtype))
    m.data = place(m.data)
    m.indices = place(m.indices.astype(np.uint64))
    m.indptr = place(m.indptr.astype(np.uint64))
    return m


def stores(t):
    return [bt.tensor_store(t, i) for i in range(3)]


class Fake:
    """An object with the attributes from_scipy reads."""

    def __init__(self, base, **changes):
        self.format = base.format
        self.shape = base.shape
        self.nnz = base.nnz
        self.data, self.indices, self.indptr = base.data, base.indices, base.indptr
        for k, v in changes.items():
            setattr(self, k, v)


@pytest.mark.parametrize("kind,layout,names", [
    ("csr", "csr", ("values", "col_indices", "row_ptr")),
    ("csc", "csc", ("values", "row_indices", "col_ptr")),
])
def test_matrix_becomes_a_sparse_tensor(kind, layout, names):
    m = matrix(kind)
    t = tervox.from_scipy(m)
    assert (t.layout.name, t.nnz, t.shape, t.dtype) == (layout, 2, (2, 2), tervox.float32)
    assert [h.byte_size for h in t.buffer_handles] == [8, 16, 24]
    shown = [str(getattr(t, n)) for n in names]
    assert shown == [str(m.data), str(m.indices), str(m.indptr)]


@pytest.mark.parametrize("kind", ["csr", "csc"])
def test_shares_the_three_arrays_both_ways(kind):
    m = matrix(kind)
    t = bt.from_scipy(m, copy=False)
    arrays = [m.data, m.indices, m.indptr]
    assert [s[0] for s in stores(t)] == [a.ctypes.data for a in arrays]
    m.data[1] = 70
    assert str(tervox.from_scipy(m).values) == "[ 5. 70.]"
    assert stores(t)[0][1] == np.array([5, 70], dtype=np.float32).tobytes()
    bt.store_write(t, 1, 0, np.uint64(1).tobytes())
    assert m.indices[0] == 1


def test_tensor_keeps_the_old_arrays_when_the_matrix_changes():
    m = matrix()
    t = tervox.from_scipy(m)
    m.data = np.array([1, 2], dtype=np.float32)
    del m
    gc.collect()
    assert str(t.values) == "[5. 7.]"


@pytest.mark.parametrize("copy,place,borrowed", [
    (True, aligned, [False, False, False]),
    (None, aligned, [True, True, True]),
    (None, misaligned, [False, False, False]),
])
def test_copy_argument(copy, place, borrowed):
    t = bt.from_scipy(matrix(place=place), copy=copy)
    assert [bt.store_marks(t, i)[1] for i in range(3)] == borrowed
    assert all(s[0] % 64 == 0 for s in stores(t))


def test_only_the_misaligned_component_is_copied():
    m = matrix()
    m.indices = misaligned(m.indices)
    t = bt.from_scipy(m)
    assert [bt.store_marks(t, i)[1] for i in range(3)] == [True, False, True]


@pytest.mark.parametrize("component", ["data", "indices", "indptr"])
def test_copy_false_refuses_a_misaligned_component(component):
    m = matrix()
    setattr(m, component, misaligned(getattr(m, component)))
    with pytest.raises(tervox.CopyRequiredError) as e:
        tervox.from_scipy(m, copy=False)
    assert str(e.value) == MISALIGNED.format("matrix." + component, 8)


def test_empty_matrix():
    m = sparse.csr_matrix((3, 4), dtype=np.float64)
    m.indices = m.indices.astype(np.uint64)
    m.indptr = aligned(m.indptr.astype(np.uint64))
    t = tervox.from_scipy(m)
    handles = t.buffer_handles
    assert [(h.byte_size, h.alignment) for h in handles[:2]] == [(0, 1), (0, 1)]
    assert handles[2].byte_size == 4 * 8 and t.nnz == 0


def int_indices():
    m = matrix()
    m.indices = m.indices.astype(np.int32)
    return m


def int_pointers():
    m = matrix()
    m.indptr = m.indptr.astype(np.int32)
    return m


@pytest.mark.parametrize("make,error,message", [
    (lambda: sparse.csr_matrix(np.eye(2)), tervox.UnsupportedError, INDEX_TYPE.format("Int32", "indices")),
    (int_indices, tervox.UnsupportedError, INDEX_TYPE.format("Int32", "indices")),
    (int_pointers, tervox.UnsupportedError, INDEX_TYPE.format("Int32", "indptr")),
    (lambda: sparse.coo_matrix(np.eye(2)), tervox.UnsupportedError, COO),
    (lambda: sparse.lil_matrix(np.eye(2)), tervox.UnsupportedError,
     "from_scipy does not support 'lil' format; only 'csr' and 'csc' are supported"),
    (lambda: Fake(matrix(), shape=(2, 2, 1)), tervox.InvalidDescriptorError, "scipy sparse matrix must be rank-2"),
    (lambda: Fake(matrix(), shape=(2, -2)), tervox.InvalidDescriptorError,
     "scipy matrix shape must have non-negative dimensions"),
    (lambda: Fake(matrix(), data=np.array(["a", "b"])), tervox.UnsupportedError,
     "NumPy dtype '<U1' has no Tervox equivalent"),
])
def test_refusals(make, error, message):
    with pytest.raises(error) as e:
        tervox.from_scipy(make())
    assert str(e.value) == message


def test_attribute_and_conversion_errors_propagate():
    with pytest.raises(AttributeError):
        tervox.from_scipy(object())
    with pytest.raises(OverflowError):
        tervox.from_scipy(Fake(matrix(), nnz=-1))
    with pytest.raises(TypeError, match="copy"):
        tervox.from_scipy(matrix(), copy=0)


def test_any_object_with_the_attributes_is_accepted():
    t = tervox.from_scipy(Fake(matrix()))
    assert t.layout.name == "csr" and t.nnz == 2


@pytest.mark.parametrize("changes,error,message", [
    (dict(nnz=3), tervox.InvalidDescriptorError, "matrix.data holds 2 elements, fewer than matrix.nnz (3)"),
    (dict(indices=aligned(np.array([0], dtype=np.uint64))), tervox.InvalidDescriptorError,
     "matrix.indices holds 1 elements, fewer than matrix.nnz (2)"),
    (dict(shape=(3, 2)), tervox.InvalidDescriptorError,
     "matrix.indptr holds 3 entries, but a csr matrix of 3 rows needs 4"),
    (dict(indptr=aligned(np.array([0, 1, 3], dtype=np.uint64)), nnz=2), tervox.InvalidDescriptorError,
     "matrix.indptr ends at 3, but matrix.nnz is 2; the two must agree"),
    (dict(data=aligned(np.arange(4, dtype=np.float32))[::2]), tervox.UnsupportedError,
     "matrix.data must be C-contiguous; call numpy.ascontiguousarray(matrix.data) first"),
    (dict(indices=aligned(np.arange(4, dtype=np.uint64))[::-2]), tervox.UnsupportedError,
     "matrix.indices must be C-contiguous; call numpy.ascontiguousarray(matrix.indices) first"),
    (dict(data=aligned(np.array([[5], [7]], dtype=np.float32))), tervox.InvalidDescriptorError,
     "matrix.data must be 1-D; got shape [2, 1]"),
])
def test_components_must_agree_with_the_matrix(changes, error, message):
    with pytest.raises(error) as e:
        tervox.from_scipy(Fake(matrix(), **changes))
    assert str(e.value) == message


def test_csc_pointers_follow_the_columns():
    with pytest.raises(tervox.InvalidDescriptorError) as e:
        tervox.from_scipy(Fake(matrix("csc"), shape=(2, 5)))
    assert str(e.value) == "matrix.indptr holds 3 entries, but a csc matrix of 5 columns needs 6"


def test_longer_arrays_than_nnz_are_shared_whole():
    m = matrix()
    fake = Fake(m, data=aligned(np.array([5, 7, 9], dtype=np.float32)),
                indices=aligned(np.array([0, 1, 1], dtype=np.uint64)))
    t = tervox.from_scipy(fake)
    assert t.nnz == 2 and [h.byte_size for h in t.buffer_handles] == [12, 24, 24]


def test_bool_data_is_packed_and_big_endian_converted():
    t = bt.from_scipy(matrix(dtype=bool))
    assert stores(t)[0][1] == b"\x03"
    with pytest.raises(tervox.CopyRequiredError) as e:
        tervox.from_scipy(matrix(dtype=bool), copy=False)
    assert str(e.value).startswith("matrix.data holds NumPy bools")

    m = matrix()
    m.data = aligned(m.data.astype(">f4"))
    m.indptr = aligned(m.indptr.astype(">u8"))
    t = bt.from_scipy(m)
    assert stores(t)[0][1] == np.array([5, 7], dtype="<f4").tobytes()
    assert stores(t)[2][1] == np.array([0, 1, 2], dtype="<u8").tobytes()
    with pytest.raises(tervox.CopyRequiredError) as e:
        tervox.from_scipy(m, copy=False)
    assert str(e.value).startswith("matrix.data is big-endian ('>f4')")


def test_read_only_components_keep_the_mark():
    m = matrix()
    m.data.flags.writeable = False
    t = bt.from_scipy(m, copy=False)
    assert [bt.store_marks(t, i) for i in range(3)] == [(True, True), (False, True), (False, True)]


def test_without_scipy(monkeypatch):
    monkeypatch.setitem(sys.modules, "scipy.sparse", None)
    with pytest.raises(ImportError) as e:
        tervox.from_scipy(object())
    assert str(e.value) == "scipy is not installed; install with: pip install scipy"


@pytest.mark.skipif(not hasattr(tervox.Tensor, "to_scipy"), reason="needs the tensor's SciPy export")
def test_writes_through_the_exported_matrix_reach_the_source():
    m = matrix()
    back = tervox.from_scipy(m, copy=False).to_scipy()
    back.data[0] = 50
    assert m.data[0] == 50
