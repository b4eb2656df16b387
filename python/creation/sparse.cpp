// tervox.sparse_coo: packed COO component arrays wrapped as a tensor, sharing their memory.
#include <string>
#include <vector>

#include "python/creation/creation.hpp"
#include "python/interop/numpy_array.hpp"
#include "python/interop/sparse_build.hpp"
#include "python/values/args.hpp"
#include "python/values/errors.hpp"

namespace tervox::python {
namespace {

namespace b = binding;
using b::Borrowed;
using b::Ref;

// The array's facts, read once, refusing one that is not a single C-ordered block.
interop::NumpyBuffer read_array(Borrowed array, std::string_view name) {
  interop::NumpyBuffer buffer = interop::read_numpy_buffer(array);
  // Contiguity is checked here, before any shape test, so a strided view of either array is
  // refused by name whatever its shape.
  interop::require_c_contiguous(buffer, interop::contiguity_refusal(name));
  return buffer;
}

constexpr char kSparseCooDoc[] = R"(A new COO sparse tensor over packed component arrays.

`values` is a 1-D array of the nnz stored values; `indices` is a 2-D uint64 array of shape
[nnz, rank] in row-major order, one row of coordinates per value; `shape` is the dense shape,
whose length must equal `indices.shape[1]`. Both arrays are shared without copying and kept
alive by the tensor (`copy=True` copies them; a misaligned array is copied unless
`copy=False`, which refuses it). Coordinates are taken as given: unsorted or repeated ones are
accepted, and the layout reports `is_sorted` false.

A SciPy COO matrix `m` repacks as
`tervox.sparse_coo(m.data, numpy.stack([m.row, m.col], axis=1).astype(numpy.uint64), m.shape)`.

```python
import numpy
values = numpy.array([5.0, 7.0], dtype=numpy.float32)
indices = numpy.array([[0, 0], [1, 1]], dtype=numpy.uint64)
t = tervox.sparse_coo(values, indices, [2, 2])
assert t.layout.name == "coo" and t.nnz == 2
```)";

constexpr auto kSparseCooSig = b::function_sig("sparse_coo", kSparseCooDoc, b::arg("values"), b::arg("indices"),
                                               b::arg("shape"), b::kwarg("copy"));

// Checks run on indices first, since nnz is indices.shape[0] and values is held to it; all shape
// and dtype checks run before either array is ingested.
Ref sparse_coo(const b::Args<4>& a) {
  Borrowed values = a.raw(kSparseCooSig["values"]);
  Borrowed indices = a.raw(kSparseCooSig["indices"]);
  const auto dims = a.get<ShapeItems>(kSparseCooSig["shape"]);
  const auto copy = a.get<b::Copy>(kSparseCooSig["copy"]);
  // The parsed shape's length is the rank that indices must match: shape [2, 3] gives rank 2, so
  // indices must be [nnz, 2].
  std::vector<std::uint64_t> shape = parse_static_shape(dims, "tervox.sparse_coo()");
  const std::uint64_t rank = shape.size();

  interop::NumpyBuffer index_buffer = read_array(indices, "indices");
  const std::vector<std::uint64_t>& index_dims = index_buffer.shape;
  // The 2-D test must precede the rank test, which reads index_dims[1].
  if (index_dims.size() != 2) {
    errors::raise_invalid_descriptor(
        b::str_cat("indices must be a 2-D array of shape [nnz, rank]; got ", index_dims.size(), "-D"));
  }
  if (index_dims[1] != rank) {
    errors::raise_invalid_descriptor(
        b::str_cat("indices.shape[1] (", index_dims[1], ") must equal the tensor rank (", rank, ")"));
  }
  // Zero is accepted: an indices array of shape [0, rank] passes, and values must then have length
  // 0.
  const std::uint64_t nnz = index_dims[0];
  interop::check_numpy_buffer(index_buffer, "indices");
  // The dtype is tested after the shape tests, so an int64 array of the wrong shape reports its
  // shape, not its dtype.
  if (index_buffer.type().kind() != core::ElementKind::Uint64) {
    errors::raise_unsupported(b::str_cat("indices must be uint64; got ", index_buffer.type().info().case_name,
                                         ". Cast first: indices.astype(numpy.uint64)"));
  }

  interop::NumpyBuffer value_buffer = read_array(values, "values");
  const std::vector<std::uint64_t>& value_dims = value_buffer.shape;
  // With indices [[0, 0], [1, 1]], nnz is 2, so values must have shape [2]; a [2, 1] values array
  // fails the 1-D test.
  if (value_dims.size() != 1 || value_dims[0] != nnz) {
    errors::raise_invalid_descriptor(b::str_cat("values must be a 1-D array of length nnz (", nnz, "); got shape ",
                                                interop::shape_text(value_dims)));
  }
  interop::check_numpy_buffer(value_buffer, "values");

  // Ingestion happens only once both arrays pass, and `copy` governs each store in the same way.
  BufferStore value_store = interop::ingest_numpy_buffer(value_buffer, Ref::borrow(values), copy, "values");
  BufferStore index_store = interop::ingest_numpy_buffer(index_buffer, Ref::borrow(indices), copy, "indices");
  // The element type comes from values, and each SparsePart is taken from the store that is then
  // moved into the tensor, so descriptor and stores agree.
  core::TensorDescriptor descriptor =
      interop::build_coo_descriptor(value_buffer.type(), std::move(shape), nnz,
                                    interop::SparsePart::of(value_store), interop::SparsePart::of(index_store));
  return wrap_tensor(
      interop::make_sparse_tensor(std::move(descriptor), std::move(value_store), std::move(index_store), std::nullopt));
}

}  // namespace

// Adds sparse_coo to the module, its arguments parsed by kSparseCooSig.
void register_sparse(Borrowed module) { b::add_function<kSparseCooSig, sparse_coo>(module); }

}  // namespace tervox::python
