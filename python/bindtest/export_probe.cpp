// Hooks for the export tests: a tensor over a decoded descriptor whose data buffer is the memory
// of a Python object (so writes through an export show there), with the store marks set.
#include <cstdint>
#include <optional>

#include "core/descriptor.hpp"
#include "python/binding/binding.hpp"
#include "python/interop/reach.hpp"
#include "python/tensor/buffer.hpp"
#include "python/tensor/tensor.hpp"
#include "python/values/device.hpp"
#include "python/values/dtype.hpp"

namespace {

namespace b = tervox::python::binding;
using b::arg;
using b::Args;
using b::Ref;
using tervox::python::BufferStore;

// tensor_over(descriptor, source, read_only, host_accessible): buffer 0 borrows all of `source`
// (a writable buffer exporter, kept alive); the other buffers are zero bytes of their entry's size.
constexpr auto kOver = b::function_sig("tensor_over", "", arg("descriptor"), arg("source"), arg("read_only"),
                                       arg("host_accessible"));
Ref tensor_over(const Args<4>& a) {
  auto descriptor = tervox::core::TensorDescriptor::decode(b::bytes_of(a.raw(0), a.where(0)));
  if (!descriptor) b::raise_value_error(descriptor.error().display());
  std::optional<b::BufferView> view = b::BufferView::of(a.raw(1));
  if (!view) b::raise_type_error("expected a buffer exporter");
  auto* data = const_cast<std::byte*>(view->bytes().data());
  BufferStore primary = BufferStore::borrowed(Ref::borrow(a.raw(1)), data, view->bytes().size());
  if (a.get<bool>(2)) primary.mark_read_only();
  if (!a.get<bool>(3)) primary.mark_not_host_accessible();
  std::vector<BufferStore> aux;
  for (std::size_t i = 1; i < descriptor->buffers().size(); ++i) {
    std::vector<std::byte> zeros(descriptor->buffers()[i].byte_size);
    aux.push_back(BufferStore::from_slice(zeros));
  }
  const auto& first = descriptor->buffers().front();
  Ref dtype = tervox::python::dtype::make(descriptor->element_type());
  Ref device = tervox::python::DeviceType::create(tervox::python::DeviceValue{0, first.device_tag, first.memory_class});
  return tervox::python::wrap_tensor(tervox::python::Tensor{std::move(*descriptor), std::move(aux), std::move(dtype),
                                                            std::move(device), std::move(primary)});
}

// byte_reach(shape, strides or None, item_bytes, byte_offset, buffer_len): (first, end), or the
// refusal's reason as a str.
constexpr auto kReach = b::function_sig("byte_reach", "", arg("shape"), arg("strides"), arg("item_bytes"),
                                        arg("byte_offset"), arg("buffer_len"));
Ref byte_reach(const Args<5>& a) {
  auto shape = a.get<std::vector<std::uint64_t>>(0);
  auto strides = a.get<std::optional<std::vector<std::int64_t>>>(1);
  std::optional<std::span<const std::int64_t>> span;
  if (strides) span = std::span<const std::int64_t>(*strides);
  auto r = tervox::python::interop::byte_reach(shape, span, a.get<std::uint64_t>(2), a.get<std::uint64_t>(3),
                                               a.get<std::uint64_t>(4), 0);
  if (!r) return b::to_py(r.error());
  return b::check(Py_BuildValue("(KK)", static_cast<unsigned long long>(r->first),
                                static_cast<unsigned long long>(r->end)));
}

}  // namespace

void add_export_probes(b::Borrowed module) {
  b::add_function<kOver, tensor_over>(module);
  b::add_function<kReach, byte_reach>(module);
}
