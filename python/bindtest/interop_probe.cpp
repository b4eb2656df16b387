// Hooks for the import tests: this extension's own from_numpy, from_torch, from_dlpack, asarray
// and from_scipy (their tensors are this extension's, so tensor_store can look at them), a
// store's marks, and a write into a store, which shows sharing from the tensor's side before
// any export exists.
#include <cstdint>
#include <cstring>

#include "python/binding/binding.hpp"
#include "python/interop/numpy_import.hpp"
#include "python/interop/scipy_import.hpp"
#include "python/tensor/buffer.hpp"
#include "python/tensor/tensor.hpp"

namespace {

namespace b = tervox::python::binding;
using b::arg;
using b::Args;
using b::Ref;
using tervox::python::BufferStore;

const BufferStore& store_of(const b::Instance<tervox::python::Tensor>& tensor, std::size_t index) {
  const BufferStore* store = tensor.value->store(index);
  if (store == nullptr) b::raise_index_error("no such store");
  return *store;
}

// (read_only, borrowed) of store `index` of a tensor: read-only is the record's host_writable unset.
constexpr auto kMarks = b::function_sig("store_marks", "", arg("tensor"), arg("index"));
Ref store_marks(const Args<2>& a) {
  const auto& tensor = a.get<b::Instance<tervox::python::Tensor>>(kMarks["tensor"]);
  const BufferStore& store = store_of(tensor, a.get<std::size_t>(kMarks["index"]));
  return b::check(Py_BuildValue("(OO)", store.host_writable() ? Py_False : Py_True,
                                store.owner() ? Py_True : Py_False));
}

// Writes `data` into store `index` at `offset`, as an exporter's consumer would; a read-only
// store refuses, as every export does.
constexpr auto kWrite = b::function_sig("store_write", "", arg("tensor"), arg("index"), arg("offset"), arg("data"));
Ref store_write(const Args<4>& a) {
  const auto& tensor = a.get<b::Instance<tervox::python::Tensor>>(kWrite["tensor"]);
  const BufferStore& store = store_of(tensor, a.get<std::size_t>(kWrite["index"]));
  if (!store.host_writable()) b::raise_value_error("read-only store");
  const auto offset = a.get<std::uint64_t>(kWrite["offset"]);
  std::span<const std::byte> data = b::bytes_of(a.raw(kWrite["data"]));
  if (offset > store.len() || data.size() > store.len() - offset) b::raise_index_error("write past the store");
  std::memcpy(store.data() + offset, data.data(), data.size());
  return Ref::none();
}

}  // namespace

void add_interop_probes(b::Borrowed module) {
  b::add_function<kMarks, store_marks>(module);
  b::add_function<kWrite, store_write>(module);
  tervox::python::register_from_numpy(module);
  tervox::python::register_from_torch(module);
  tervox::python::register_scipy_interop(module);
  tervox::python::register_asarray(module);
  tervox::python::register_from_dlpack(module);
}
