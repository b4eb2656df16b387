// Test hooks for buffer stores (the copy ingest rule, the address alignment report) and for
// tensors over decoded descriptors.
#include <cstdint>

#include "python/binding/binding.hpp"
#include "python/tensor/buffer.hpp"
#include "python/tensor/numpy_handler.hpp"
#include "python/tensor/tensor.hpp"
#include "python/values/device.hpp"
#include "python/values/dtype.hpp"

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
  return b::to_py(reinterpret_cast<std::uintptr_t>(address_of(a.raw(kAddress["source"]))));
}

// Ingests `length` bytes of `source` from `offset`; returns (borrowed, address, owner is kept,
// the store's bytes).
constexpr auto kIngest =
    b::function_sig("ingest", "", arg("source"), arg("offset"), arg("length"), arg("copy"), arg("what"));
Ref ingest(const Args<5>& a) {
  b::Borrowed source = a.raw(kIngest["source"]);
  std::byte* base = address_of(source);
  const auto offset = a.get<std::size_t>(kIngest["offset"]);
  const auto length = a.get<std::uint64_t>(kIngest["length"]);
  BufferStore store = tervox::python::ingest(base + offset, length, Ref::borrow(source),
                                             a.get<b::Copy>(kIngest["copy"]), a.get<std::string_view>(kIngest["what"]));
  const bool borrowed = static_cast<bool>(store.owner());
  return b::check(Py_BuildValue("(OKON)", borrowed ? Py_True : Py_False,
                                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(store.data())),
                                store.owner() && store.owner().get() == source.get() ? Py_True : Py_False,
                                b::bytes_to_py(store.bytes()).release()));
}

constexpr auto kAlignment = b::function_sig("store_alignment", "", arg("address"), arg("length"));
Ref store_alignment(const Args<2>& a) {
  const auto address = a.get<std::uintptr_t>(kAlignment["address"]);
  const auto length = a.get<std::uint64_t>(kAlignment["length"]);
  return b::to_py(BufferStore::alignment(reinterpret_cast<const void*>(address), length));
}

// A tensor over a decoded descriptor, as the readers make them: buffer sizes are checked against
// the table only, and each store is `fill` repeated to the entry's byte size.
constexpr auto kFromDescriptor = b::function_sig("tensor_from_descriptor", "", arg("data"), arg("fill"));
Ref tensor_from_descriptor(const Args<2>& a) {
  constexpr auto data = kFromDescriptor["data"];
  auto descriptor = tervox::core::TensorDescriptor::decode(b::bytes_of(a.raw(data), a.where(data)));
  if (!descriptor) b::raise_value_error(descriptor.error().display());
  const auto fill = a.get<std::uint8_t>(kFromDescriptor["fill"]);
  std::vector<BufferStore> stores;
  for (const auto& entry : descriptor->buffers()) {
    std::vector<std::byte> bytes(entry.byte_size, static_cast<std::byte>(fill));
    stores.push_back(BufferStore::from_slice(bytes));
  }
  BufferStore primary = std::move(stores.front());
  stores.erase(stores.begin());
  const auto& first = descriptor->buffers().front();
  Ref dtype = tervox::python::dtype::make(descriptor->element_type());
  Ref device = tervox::python::DeviceType::create(tervox::python::DeviceValue{0, first.device_tag, first.memory_class});
  return tervox::python::wrap_tensor(
      tervox::python::Tensor{std::move(*descriptor), std::move(stores), std::move(dtype), std::move(device),
                             std::move(primary)});
}

// The handler's entry points called directly, for the cases NumPy never produces. Returns
// [realloc(null, 0) % 64, realloc(null, 0) is non-null, calloc overflow is null, malloc above the
// limit is null, calloc zeroes, realloc keeps contents]; free(null) must simply return.
constexpr auto kHandler = b::function_sig("handler_checks", "");
Ref handler_checks() {
  namespace h = tervox::python::numpy_handler;
  void* p = h::tervox_realloc(nullptr, nullptr, 0);
  const auto rem = reinterpret_cast<std::uintptr_t>(p) % 64;
  const bool non_null = p != nullptr;
  h::tervox_free(nullptr, p, 0);
  h::tervox_free(nullptr, nullptr, 0);
  const bool overflow_null = h::tervox_calloc(nullptr, SIZE_MAX / 2, 3) == nullptr;
  const bool limit_null = h::tervox_malloc(nullptr, h::kMaxHandlerSize + 1) == nullptr;
  auto* z = static_cast<unsigned char*>(h::tervox_calloc(nullptr, 100, 3));
  bool zeroed = z != nullptr;
  for (int i = 0; zeroed && i < 300; ++i) zeroed = z[i] == 0;
  for (int i = 0; z && i < 300; ++i) z[i] = static_cast<unsigned char>(i);
  auto* grown = static_cast<unsigned char*>(h::tervox_realloc(nullptr, z, 5000));
  bool kept = grown != nullptr && reinterpret_cast<std::uintptr_t>(grown) % 64 == 0;
  for (int i = 0; kept && i < 300; ++i) kept = grown[i] == static_cast<unsigned char>(i);
  h::tervox_free(nullptr, grown, 5000);
  return b::check(Py_BuildValue("[KOOOOO]", static_cast<unsigned long long>(rem), non_null ? Py_True : Py_False,
                                overflow_null ? Py_True : Py_False, limit_null ? Py_True : Py_False,
                                zeroed ? Py_True : Py_False, kept ? Py_True : Py_False));
}

}  // namespace

void add_buffer_probes(b::Borrowed module) {
  b::add_function<kAddress, buffer_address>(module);
  b::add_function<kIngest, ingest>(module);
  b::add_function<kAlignment, store_alignment>(module);
  b::add_function<kFromDescriptor, tensor_from_descriptor>(module);
  b::add_function<kHandler, handler_checks>(module);
}
