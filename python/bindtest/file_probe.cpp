// Hooks for the file and stream tests: a tensor store's address and bytes (the export methods
// are not needed to look at them), a tensor whose memory is borrowed under a device tag, and
// this extension's own save/load/load_kv, Composite, StreamReader and StreamWriter, which take
// and make this extension's tensors, and a composite written to an in-memory stream through
// its member trees.
#include <cstdint>
#include <optional>

#include "core/descriptor.hpp"
#include "io/stream_writer.hpp"
#include "io/transport.hpp"
#include "python/binding/binding.hpp"
#include "python/files/save_load.hpp"
#include "python/files/streams.hpp"
#include "python/tensor/buffer.hpp"
#include "python/files/writer_nodes.hpp"
#include "python/tensor/composite.hpp"
#include "python/tensor/tensor.hpp"
#include "python/values/device.hpp"
#include "python/values/dtype.hpp"

namespace {

namespace b = tervox::python::binding;
namespace core = tervox::core;
using b::arg;
using b::Args;
using b::Ref;
using tervox::python::BufferStore;

// (address, bytes) of store `index` of a tensor.
constexpr auto kStore = b::function_sig("tensor_store", "", arg("tensor"), arg("index"));
Ref tensor_store(const Args<2>& a) {
  const auto& t = a.get<b::Instance<tervox::python::Tensor>>(kStore["tensor"]);
  const BufferStore* store = t.value->store(a.get<std::size_t>(kStore["index"]));
  if (store == nullptr) b::raise_index_error("no such store");
  return b::check(Py_BuildValue("(KN)", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(store->data())),
                                b::bytes_to_py(store->bytes()).release()));
}

// A uint8 tensor over the memory of `source` (a bytearray, kept alive), whose one buffer entry
// names device kind `device_tag` and memory class `memory_class`.
constexpr auto kBorrowed =
    b::function_sig("borrowed_tensor", "", arg("source"), arg("device_tag"), arg("memory_class"));
Ref borrowed_tensor(const Args<3>& a) {
  std::optional<b::BufferView> view = b::BufferView::of(a.raw(kBorrowed["source"]));
  if (!view) b::raise_type_error("expected a buffer exporter");
  auto* data = const_cast<std::byte*>(view->bytes().data());
  const std::uint64_t len = view->bytes().size();
  auto tag = core::DeviceTag::from_byte(a.get<std::uint8_t>(kBorrowed["device_tag"]));
  auto memory = core::MemoryClass::from_byte(a.get<std::uint8_t>(kBorrowed["memory_class"]));
  if (!tag || !memory) b::raise_value_error("bad device tag or memory class");
  core::BufferHandle entry{len, 64, *tag, core::SyncMode::ProducerSynced, *memory};
  auto d = core::TensorDescriptor::create(1, 0, core::ElementKind::Uint8, {len}, 0, core::RowMajorLayout{}, {entry},
                                          std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  if (!d) b::raise_value_error(d.error().display());
  Ref dtype = tervox::python::dtype::make(core::ElementKind::Uint8);
  Ref device = tervox::python::DeviceType::create(tervox::python::DeviceValue{0, *tag, *memory});
  // Lent as native code lends it: device memory is marked so.
  BufferStore store = BufferStore::borrowed(Ref::borrow(a.raw(kBorrowed["source"])), data, len,
                                            tervox::python::lent_memory_rights(entry));
  return tervox::python::wrap_tensor(
      tervox::python::Tensor{std::move(*d), {}, std::move(dtype), std::move(device), std::move(store)});
}

// The stream bytes of `composite` written with StreamWriter::write_composite over its
// tree of lent members; a refusal raises ValueError with the error's text.
constexpr auto kStreamBytes = b::function_sig("stream_composite_bytes", "", arg("composite"));
Ref stream_composite_bytes(const Args<1>& a) {
  const auto& c = a.get<b::Instance<tervox::python::Composite>>(kStreamBytes["composite"]);
  const std::vector<tervox::python::LentMember> nodes = tervox::python::lent_members(*c.value, "stream");
  tervox::io::SharedBuffer sink;
  tervox::io::stream::StreamWriter writer(std::make_unique<tervox::io::SharedBuffer>(sink), false);
  auto r = tervox::python::with_stream_nodes(nodes, [&](std::span<const tervox::io::stream::CompositeNode> list) {
    return writer.write_composite(c.value->head, list);
  });
  if (!r) b::raise_value_error(r.error().display());
  return b::bytes_to_py(sink.copy_out());
}

}  // namespace

void add_file_probes(b::Borrowed module) {
  b::add_function<kStore, tensor_store>(module);
  b::add_function<kBorrowed, borrowed_tensor>(module);
  b::add_function<kStreamBytes, stream_composite_bytes>(module);
  tervox::python::register_composite(module);
  tervox::python::register_file_io(module);
  tervox::python::register_streams(module);
}
