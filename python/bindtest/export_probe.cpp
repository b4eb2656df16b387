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

// tensor_over(descriptor, sources, host_writable, host_readable): buffer i borrows all the memory
// of sources[i] (writable buffer exporters, kept alive), every store carrying the rights given.
constexpr auto kOver = b::function_sig("tensor_over", "", arg("descriptor"), arg("sources"), arg("host_writable"),
                                       arg("host_readable"));
Ref tensor_over(const Args<4>& a) {
  constexpr auto descriptor_arg = kOver["descriptor"];
  auto descriptor = tervox::core::TensorDescriptor::decode(b::bytes_of(a.raw(descriptor_arg), a.where(descriptor_arg)));
  if (!descriptor) b::raise_value_error(descriptor.error().display());
  auto sources = a.get<std::vector<Ref>>(kOver["sources"]);
  if (sources.size() != descriptor->buffers().size()) b::raise_value_error("one source per buffer entry");
  std::vector<BufferStore> stores;
  for (const Ref& source : sources) {
    std::optional<b::BufferView> view = b::BufferView::of(source);
    if (!view) b::raise_type_error("expected a buffer exporter");
    auto* data = const_cast<std::byte*>(view->bytes().data());
    const tervox::python::MemoryRights rights{a.get<bool>(kOver["host_readable"]), a.get<bool>(kOver["host_writable"])};
    stores.push_back(BufferStore::borrowed(source.new_ref(), data, view->bytes().size(), rights));
  }
  BufferStore primary = std::move(stores.front());
  stores.erase(stores.begin());
  const auto& first = descriptor->buffers().front();
  Ref dtype = tervox::python::dtype::make(descriptor->element_type());
  Ref device = tervox::python::DeviceType::create(tervox::python::DeviceValue{0, first.device_tag, first.memory_class});
  return tervox::python::wrap_tensor(tervox::python::Tensor{std::move(*descriptor), std::move(stores),
                                                            std::move(dtype), std::move(device), std::move(primary)});
}

// byte_reach(shape, strides or None, item_bytes, byte_offset, buffer_len): (first, end), or the
// refusal's reason as a str.
constexpr auto kReach = b::function_sig("byte_reach", "", arg("shape"), arg("strides"), arg("item_bytes"),
                                        arg("byte_offset"), arg("buffer_len"));
Ref byte_reach(const Args<5>& a) {
  auto shape = a.get<std::vector<std::uint64_t>>(kReach["shape"]);
  auto strides = a.get<std::optional<std::vector<std::int64_t>>>(kReach["strides"]);
  std::optional<std::span<const std::int64_t>> span;
  if (strides) span = std::span<const std::int64_t>(*strides);
  auto r = tervox::python::interop::byte_reach(shape, span, a.get<std::uint64_t>(kReach["item_bytes"]),
                                               a.get<std::uint64_t>(kReach["byte_offset"]),
                                               a.get<std::uint64_t>(kReach["buffer_len"]), 0);
  if (!r) return b::to_py(r.error());
  return b::check(Py_BuildValue("(KK)", static_cast<unsigned long long>(r->first),
                                static_cast<unsigned long long>(r->end)));
}

}  // namespace

void add_export_probes(b::Borrowed module) {
  b::add_function<kOver, tensor_over>(module);
  b::add_function<kReach, byte_reach>(module);
}
