// tervox.from_scipy: a SciPy CSR or CSC matrix as a sparse tensor over the matrix's own three
// arrays. Everything the tensor's views will read is checked against the arrays before any
// store is made, since the matrix's nnz, shape and arrays are separate attributes that need not
// agree.
#include "python/interop/scipy_import.hpp"

#include <cstring>
#include <string>
#include <utility>

#include "python/interop/numpy_array.hpp"
#include "python/interop/sparse_build.hpp"
#include "python/values/errors.hpp"

namespace tervox::python {

namespace b = binding;
using b::Borrowed;
using b::Ref;
using interop::NumpyBuffer;

namespace {

// Python docstring of from_scipy; the error kinds it lists are the ones the checks below raise.
constexpr char kFromScipyDoc[] = R"(Wrap a SciPy CSR or CSC matrix as a sparse `tervox.Tensor`, sharing its arrays.

| SciPy | tervox layout |
|---|---|
| `csr_matrix`, `csr_array` | CSR: values, column indices, row pointers |
| `csc_matrix`, `csc_array` | CSC: values, row indices, column pointers |

COO is not supported: SciPy keeps row and column indices as two arrays, while the format needs
one packed `[nnz, rank]` uint64 buffer. Repack and use `tervox.sparse_coo`:
`indices = np.stack([m.row, m.col], axis=1).astype(np.uint64)`, then
`tervox.sparse_coo(m.data, indices, m.shape)`.

The index arrays must be uint64 (SciPy's default is int32 or int64); cast them first:
`m.indices = m.indices.astype(np.uint64)` and `m.indptr = m.indptr.astype(np.uint64)`.

Each of `data`, `indices` and `indptr` is shared without a copy when its address is a multiple
of 64 bytes (or it is empty), and the tensor keeps that array alive. `copy=None` (default)
copies only a misaligned array, `copy=False` raises `tervox.CopyRequiredError` instead, and
`copy=True` copies all three.

Errors: ImportError without SciPy; `tervox.UnsupportedError` for another format, for index
arrays that are not uint64, for an element type without a tervox equivalent and for a
non-contiguous array; `tervox.InvalidDescriptorError` for a shape that is not two non-negative
dimensions and for arrays that disagree with `nnz` or the shape; `tervox.CopyRequiredError` as
above.

Example:

```python
import numpy as np, scipy.sparse, tervox
m = scipy.sparse.csr_matrix(np.array([[1.0, 0.0], [0.0, 2.0]], dtype=np.float32))
m.indices = m.indices.astype(np.uint64)
m.indptr = m.indptr.astype(np.uint64)
t = tervox.from_scipy(m)
assert t.layout.name == "csr" and t.nnz == 2
```)";

// Argument lookups below index this signature by name, so the names here must match them.
constexpr auto kFromScipy = b::function_sig("from_scipy", kFromScipyDoc, b::arg("matrix"), b::kwarg("copy"));

// Each attribute is read separately into a Ref, which is why their values are cross-checked
// instead of trusted to agree.
Ref attribute(Borrowed obj, const char* name) { return b::check(PyObject_GetAttrString(obj.get(), name)); }

// Only Uint64 passes. The message names the element type found and the cast that would be needed,
// using `name` both as the label and as the attribute to reassign.
void require_index_type(const NumpyBuffer& buffer, const char* name) {
  if (buffer.type().kind() == core::ElementKind::Uint64) return;
  errors::raise_unsupported(b::str_cat("from_scipy requires uint64 index arrays; got '",
                                       buffer.type().info().case_name, "' for '", name,
                                       "'. Cast first: matrix.", name, " = matrix.", name, ".astype(np.uint64)"));
}

// A component is one C-ordered, one-dimensional block; anything else would be read out of order.
void require_plain_vector(const NumpyBuffer& buffer, std::string_view what) {
  // Contiguity is checked before rank, so a non-contiguous array is refused on that ground
  // whatever its rank. Passing here guarantees shape[0] exists, which check_counts reads.
  interop::require_c_contiguous(buffer, interop::contiguity_refusal(what));
  if (buffer.shape.size() != 1) {
    errors::raise_invalid_descriptor(b::str_cat(what, " must be 1-D; got shape ", interop::shape_text(buffer.shape)));
  }
}

// The last row (or column) pointer, read as the little-endian or big-endian value it is.
std::uint64_t last_pointer(const NumpyBuffer& indptr) {
  // Needs indptr to be uint64 with at least one entry, which require_index_type and the length
  // check in check_counts establish first. Copying the bytes reads them without assuming anything
  // about the address's alignment.
  std::byte bytes[8];
  std::memcpy(bytes, indptr.data + indptr.nbytes - 8, 8);
  std::uint64_t value = 0;
  for (int k = 0; k < 8; ++k) {
    // Big-endian puts the most significant byte first: for bytes 00 00 00 00 00 00 00 05 the last
    // byte shifts by 0 and the value is 5.
    const int shift = indptr.big_endian ? 8 * (7 - k) : 8 * k;
    value |= static_cast<std::uint64_t>(bytes[k]) << shift;
  }
  return value;
}

// The tensor's views read nnz values and indices and one pointer per row (CSR) or column (CSC)
// plus one; the matrix's arrays must hold that much, and its pointers must end at nnz.
void check_counts(bool csr, std::uint64_t rows, std::uint64_t columns, std::uint64_t nnz, const NumpyBuffer& data,
                  const NumpyBuffer& indices, const NumpyBuffer& indptr) {
  // Arrays longer than nnz pass; only their first nnz elements are read.
  if (data.shape[0] < nnz) {
    errors::raise_invalid_descriptor(
        b::str_cat("matrix.data holds ", data.shape[0], " elements, fewer than matrix.nnz (", nnz, ")"));
  }
  if (indices.shape[0] < nnz) {
    errors::raise_invalid_descriptor(
        b::str_cat("matrix.indices holds ", indices.shape[0], " elements, fewer than matrix.nnz (", nnz, ")"));
  }
  const std::uint64_t major = csr ? rows : columns;
  // The pointer array needs exactly one entry per row (CSR) or column (CSC) plus one, so a 3 x 5
  // CSR matrix needs 4. major is at most 2^63 - 1, so major + 1 cannot wrap.
  if (indptr.shape[0] != major + 1) {
    errors::raise_invalid_descriptor(b::str_cat("matrix.indptr holds ", indptr.shape[0], " entries, but a ",
                                                csr ? "csr" : "csc", " matrix of ", major, csr ? " rows" : " columns",
                                                " needs ", major + 1));
  }
  // Runs after the length test, which guarantees an entry to read. Only the last pointer is
  // compared; the inner pointers are not examined here.
  const std::uint64_t last = last_pointer(indptr);
  if (last != nnz) {
    errors::raise_invalid_descriptor(
        b::str_cat("matrix.indptr ends at ", last, ", but matrix.nnz is ", nnz, "; the two must agree"));
  }
}

// Reads the matrix's attributes and checks every array against nnz and the shape. It then ingests
// the three arrays and builds the layout's descriptor over the resulting stores.
Ref from_scipy(const b::Args<2>& a) {
  const auto copy = a.get<b::Copy>(kFromScipy["copy"]);
  Borrowed matrix = a.raw(kFromScipy["matrix"]);
  (void)b::import_optional("scipy.sparse", "scipy is not installed; install with: pip install scipy");
  Ref format_obj = attribute(matrix, "format");
  const std::string format = b::from_py<std::string>(format_obj);
  // COO gets its own message with the repacking recipe, ahead of the general format refusal.
  if (format == "coo") {
    errors::raise_unsupported(
        "from_scipy does not support COO (SciPy stores row/col as two separate arrays; Tervox needs a single packed "
        "[nnz, rank] uint64 buffer). Repack and use tervox.sparse_coo: indices = np.stack([m.row, m.col], "
        "axis=1).astype(np.uint64); tervox.sparse_coo(m.data, indices, m.shape)");
  }
  if (format != "csr" && format != "csc") {
    errors::raise_unsupported(
        b::str_cat("from_scipy does not support '", format, "' format; only 'csr' and 'csc' are supported"));
  }
  const bool csr = format == "csr";
  Ref shape_obj = attribute(matrix, "shape");
  const std::vector<std::int64_t> shape = b::read_list<std::int64_t>(shape_obj, {}, 2).items;
  if (shape.size() != 2) errors::raise_invalid_descriptor("scipy sparse matrix must be rank-2");
  // The unsigned casts below rely on this check; a negative extent would otherwise wrap to a huge
  // one.
  if (shape[0] < 0 || shape[1] < 0) {
    errors::raise_invalid_descriptor("scipy matrix shape must have non-negative dimensions");
  }
  const auto rows = static_cast<std::uint64_t>(shape[0]);
  const auto columns = static_cast<std::uint64_t>(shape[1]);
  Ref nnz_obj = attribute(matrix, "nnz");
  const auto nnz = b::from_py<std::uint64_t>(nnz_obj);

  // All three arrays are extracted and checked for element type, layout and counts before any is
  // ingested, so a refusal leaves no store behind.
  Ref data = attribute(matrix, "data");
  NumpyBuffer data_buffer = interop::extract_numpy_buffer(data, "matrix.data");
  Ref indices = attribute(matrix, "indices");
  Ref indptr = attribute(matrix, "indptr");
  NumpyBuffer indices_buffer = interop::extract_numpy_buffer(indices, "matrix.indices");
  NumpyBuffer indptr_buffer = interop::extract_numpy_buffer(indptr, "matrix.indptr");
  require_index_type(indices_buffer, "indices");
  require_index_type(indptr_buffer, "indptr");

  require_plain_vector(data_buffer, "matrix.data");
  require_plain_vector(indices_buffer, "matrix.indices");
  require_plain_vector(indptr_buffer, "matrix.indptr");
  check_counts(csr, rows, columns, nnz, data_buffer, indices_buffer, indptr_buffer);

  // Each array is shared or copied according to `copy`. The new reference lets a shared store keep
  // its array alive.
  BufferStore data_store = interop::ingest_numpy_buffer(data_buffer, data.new_ref(), copy, "matrix.data");
  BufferStore indices_store = interop::ingest_numpy_buffer(indices_buffer, indices.new_ref(), copy, "matrix.indices");
  BufferStore indptr_store = interop::ingest_numpy_buffer(indptr_buffer, indptr.new_ref(), copy, "matrix.indptr");

  // Sizes and alignments come from the stores, not the NumPy buffers, because a copied store has
  // another address and so possibly another alignment.
  const auto values = interop::SparsePart::of(data_store);
  const auto index_0 = interop::SparsePart::of(indices_store);
  // For both layouts index buffer 0 is matrix.indices and index buffer 1 is matrix.indptr; the
  // layout tag tells which axis each one indexes.
  const auto index_1 = interop::SparsePart::of(indptr_store);
  std::vector<std::uint64_t> dims{rows, columns};
  // Only one branch runs, so dims is moved from once.
  core::TensorDescriptor descriptor =
      csr ? interop::build_csr_descriptor(data_buffer.type(), std::move(dims), nnz, values, index_0, index_1)
          : interop::build_csc_descriptor(data_buffer.type(), std::move(dims), nnz, values, index_0, index_1);
  // The stores go in the same order as the descriptor's buffers: values, indices, pointers.
  return wrap_tensor(interop::make_sparse_tensor(std::move(descriptor), std::move(data_store),
                                                 std::move(indices_store), std::move(indptr_store)));
}

}  // namespace

// Adds from_scipy to the module under the signature above.
void register_scipy_interop(Borrowed module) { b::add_function<kFromScipy, from_scipy>(module); }

}  // namespace tervox::python
