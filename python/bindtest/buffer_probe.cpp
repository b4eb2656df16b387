// Test hooks for buffer stores: the copy ingest rule and the address alignment report.
#include <cstdint>

#include "python/binding/binding.hpp"
#include "python/buffer.hpp"

namespace {

namespace b = tervox::python::binding;
using b::arg;
using b::Args;
using b::Ref;
using tervox::python::BufferStore;

// The exported address; the view is released at once, which the tests' bytearrays survive
// because they are never resized.
std::byte* address_of(b::Borrowed obj) {
  std::optional<b::BufferView> view = b::BufferView::of(obj);
  if (!view) b::raise_type_error("expected a buffer exporter");
  return const_cast<std::byte*>(view->bytes().data());
}

constexpr auto kAddress = b::function_sig("buffer_address", "", arg("source"));
Ref buffer_address(const Args<1>& a) {
  return b::to_py(reinterpret_cast<std::uintptr_t>(address_of(a.raw(0))));
}

// Ingests `length` bytes of `source` from `offset`; returns (borrowed, address, owner is kept,
// the store's bytes).
constexpr auto kIngest =
    b::function_sig("ingest", "", arg("source"), arg("offset"), arg("length"), arg("copy"), arg("what"));
Ref ingest(const Args<5>& a) {
  std::byte* base = address_of(a.raw(0));
  const auto offset = a.get<std::size_t>(1);
  const auto length = a.get<std::uint64_t>(2);
  BufferStore store = tervox::python::ingest(base + offset, length, Ref::borrow(a.raw(0)), a.get<b::Copy>(3),
                                             a.get<std::string_view>(4));
  const bool borrowed = static_cast<bool>(store.owner());
  return b::check(Py_BuildValue("(OKON)", borrowed ? Py_True : Py_False,
                                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(store.data())),
                                store.owner() && store.owner().get() == a.raw(0).get() ? Py_True : Py_False,
                                b::bytes_to_py(store.bytes()).release()));
}

constexpr auto kAlignment = b::function_sig("store_alignment", "", arg("address"), arg("length"));
Ref store_alignment(const Args<2>& a) {
  const auto address = a.get<std::uintptr_t>(0);
  return b::to_py(BufferStore::alignment(reinterpret_cast<const void*>(address), a.get<std::uint64_t>(1)));
}

}  // namespace

void add_buffer_probes(b::Borrowed module) {
  b::add_function<kAddress, buffer_address>(module);
  b::add_function<kIngest, ingest>(module);
  b::add_function<kAlignment, store_alignment>(module);
}
