// Probes for the argument resolvers and the print-options query, which no module function
// exposes on its own. This extension links its own copy of the module code, so its Dtype and
// Device classes are not tervox's: the probes make their objects with make_dtype/make_device.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/values/args.hpp"
#include "python/values/device.hpp"
#include "python/values/dtype.hpp"
#include "python/values/print_options.hpp"

namespace {

namespace b = tervox::python::binding;
namespace tp = tervox::python;
using b::arg;
using b::Args;
using b::Ref;

// Builds the Python list one dimension at a time, so an empty shape gives an empty list; a failed
// append raises through check_status.
Ref shape_to_py(const std::vector<std::uint64_t>& shape) {
  Ref list = b::check(PyList_New(0));
  for (std::uint64_t d : shape) b::check_status(PyList_Append(list.get(), b::to_py(d).get()));
  return list;
}

constexpr auto kParseShape = b::function_sig("parse_shape", "", arg("shape"));
// Passes the argument's location along, so a rejected shape raises an error that names the `shape`
// argument as the module functions do.
Ref parse_shape(const Args<1>& a) {
  constexpr auto shape = kParseShape["shape"];
  return shape_to_py(tp::resolve_shape(a.raw(shape), a.where(shape)));
}

constexpr auto kParseStatic = b::function_sig("parse_static_shape", "", arg("shape"), arg("label"));
// The label is the text that shape errors carry, as the creation functions pass "tervox.zeros()"
// and the like, so tests can check it appears in the message.
Ref parse_static_shape(const Args<2>& a) {
  constexpr auto shape = kParseStatic["shape"];
  return shape_to_py(
      tp::resolve_static_shape(a.raw(shape), a.where(shape), a.get<std::string_view>(kParseStatic["label"])));
}

// (name, tag) of the resolved element type.
constexpr auto kResolveDtype = b::function_sig("resolve_dtype", "", arg("dtype", "None"));
// `dtype` defaults to None, so a call without it shows what the resolver picks when no dtype is
// given. The name goes through "s#" with its explicit length, so it need not be null-terminated.
Ref resolve_dtype(const Args<1>& a) {
  tervox::core::ElementType t = tp::resolve_dtype(a.object(kResolveDtype["dtype"]));
  return b::check(Py_BuildValue("(s#i)", t.name().data(), static_cast<Py_ssize_t>(t.name().size()), t.tag()));
}

// (device tag byte, memory class byte).
constexpr auto kResolveDevice = b::function_sig("resolve_device", "", arg("device", "None"));
// Both fields come back as their raw byte values, so a test can compare them with the tags given
// to borrowed_tensor or make_device.
Ref resolve_device(const Args<1>& a) {
  tp::DeviceSelection s = tp::resolve_device(a.object(kResolveDevice["device"]));
  return b::check(Py_BuildValue("(ii)", s.device_tag.byte(), s.memory_class.byte()));
}

constexpr auto kCheckTier1 = b::function_sig("check_tier1", "", arg("tag"));
// The tag is decoded first, so an unknown byte raises ValueError with core's error text. A known
// type that check_tier1 rejects raises from there; an accepted one returns None.
Ref check_tier1(const Args<1>& a) {
  auto type = tervox::core::ElementType::from_tag(a.get<std::uint8_t>(kCheckTier1["tag"]));
  if (!type) b::raise_value_error(type.error().display());
  tp::check_tier1(*type);
  return Ref::none();
}

constexpr auto kMakeDtype = b::function_sig("make_dtype", "", arg("tag"));
// Gives an object of this copy's Dtype class, the only kind the resolvers here accept as a dtype.
Ref make_dtype(const Args<1>& a) {
  auto type = tervox::core::ElementType::from_tag(a.get<std::uint8_t>(kMakeDtype["tag"]));
  if (!type) b::raise_value_error(type.error().display());
  return tp::dtype::make(*type);
}

constexpr auto kMakeDevice = b::function_sig("make_device", "", arg("packed"));
// Unpacks a 64-bit packed device value into this copy's Device class. pack_device below reverses
// it, so a round trip can be checked.
Ref make_device(const Args<1>& a) {
  return tp::DeviceType::create(tp::DeviceValue::unpack(a.get<std::uint64_t>(kMakeDevice["packed"])));
}

constexpr auto kPackDevice = b::function_sig("pack_device", "", arg("device"));
Ref pack_device(const Args<1>& a) {
  return b::to_py(a.get<b::Instance<tp::DeviceValue>>(kPackDevice["device"]).value->pack());
}

constexpr auto kIsContent = b::function_sig("sparse_display_is_content", "");
// Takes no arguments; it reports the current print-options setting as a Python bool.
Ref sparse_display_is_content() { return b::to_py(tp::sparse_display_is_content()); }

}  // namespace

// Adds the probes, and this copy's print-options functions as a submodule "print_options".
void add_types_probes(b::Borrowed module) {
  b::add_function<kParseShape, parse_shape>(module);
  b::add_function<kParseStatic, parse_static_shape>(module);
  b::add_function<kResolveDtype, resolve_dtype>(module);
  b::add_function<kResolveDevice, resolve_device>(module);
  b::add_function<kCheckTier1, check_tier1>(module);
  b::add_function<kMakeDtype, make_dtype>(module);
  b::add_function<kMakeDevice, make_device>(module);
  b::add_function<kPackDevice, pack_device>(module);
  b::add_function<kIsContent, sparse_display_is_content>(module);
  // The print-options functions go into their own submodule, so tests call them from there rather
  // than from the top-level module.
  Ref options = b::new_module("print_options");
  tp::register_print_options(options);
  b::add(module, "print_options", options.borrowed());
}
