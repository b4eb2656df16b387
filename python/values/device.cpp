/*
 * Implements the immutable tervox.Device type and the tervox.device submodule, which holds one
 * constant per named kind. Construction parses a kind and a memory class, each given as a name or
 * a wire byte, into core tags that keep private raw bytes. The getters, repr, equality and hash
 * all read those tags, and map any private kind to number 9 and any private class to number 4.
 * pack and unpack carry a DeviceValue as one 64-bit word, and unpack checks that the numbers and
 * the private bytes agree.
 */
#include "python/values/device.hpp"

#include <array>

#include "core/format.hpp"
#include "python/values/errors.hpp"

namespace tervox::python {
namespace {

namespace b = binding;
using b::Args;
using b::Borrowed;
using b::Ref;

// Indexed by kind number, so a name's position is its wire byte; device_tag_from_str and the
// submodule constants rely on this order.
constexpr std::array<std::string_view, 9> kKindNames = {"cpu",    "cuda",    "rocm",       "metal",  "vulkan",
                                                        "webgpu", "hexagon", "level_zero", "opencl"};
// Indexed by memory-class number; parse_memory_class casts the matching index straight to
// core::MemoryKind.
constexpr std::array<std::string_view, 4> kClassNames = {"standard", "host_pinned", "unified", "peer"};
// The numbers kind_number and memory_class_number give for any private tag, one past the last
// name; kind_name and class_name test for them before indexing.
constexpr std::uint8_t kPrivateKind = 9;
constexpr std::uint8_t kPrivateClass = 4;

// A private kind yields 'private' whatever its raw byte; only device_repr shows the byte.
std::string_view kind_name(const DeviceValue& d) {
  std::uint8_t k = d.kind_number();
  return k == kPrivateKind ? "private" : kKindNames[k];
}
std::string_view class_name(const DeviceValue& d) {
  std::uint8_t m = d.memory_class_number();
  return m == kPrivateClass ? "private" : kClassNames[m];
}

// An integer argument as a wire byte, or nullopt when it is not an integer in 0..255. A bool
// counts as 0 or 1; NumPy integers pass through __index__ like every integer argument.
std::optional<std::uint8_t> wire_byte(Borrowed obj) {
  // An object without __index__ gives nullopt here, so the caller raises its own message naming
  // the type.
  if (!PyIndex_Check(obj.get())) return std::nullopt;
  b::detail::WideInt v = b::detail::read_integer(obj, {});
  // Any value outside 0..255 counts as not a byte, so 256 or -1 gets the same "must be a name or a
  // wire byte" refusal as a float.
  if (v.too_large || v.negative || v.magnitude_or_value > 0xFF) return std::nullopt;
  return static_cast<std::uint8_t>(v.magnitude_or_value);
}

// A string is matched exactly against the nine names. A byte goes through DeviceTag::from_byte,
// which decides between a named kind and a private tag; a byte it refuses is shown as two
// upper-case hex digits, so 10 appears as 0x0A.
core::DeviceTag parse_kind(Borrowed obj) {
  if (PyUnicode_Check(obj.get())) {
    auto name = b::from_py<std::string_view>(obj);
    std::uint8_t number = device_tag_from_str(name);
    // 255 is device_tag_from_str's marker for no match; the text "private" also ends here, because
    // a private kind can only be given as a byte.
    if (number == 255) {
      errors::raise_invalid_descriptor(b::str_cat(
          "unknown device kind '", name,
          "'; accepted: cpu, cuda, rocm, metal, vulkan, webgpu, hexagon, level_zero, opencl \u2014 or a wire "
          "byte, for a private tag in 0xF0-0xFE"));
    }
    // The matched index is the kind number, which becomes a DeviceTag through the DeviceKind cast.
    return static_cast<core::DeviceKind>(number);
  }
  std::optional<std::uint8_t> byte = wire_byte(obj);
  if (!byte) {
    errors::raise_invalid_descriptor(
        b::str_cat("device kind must be a name or a wire byte, got ", b::type_name(obj)));
  }
  core::Result<core::DeviceTag> tag = core::DeviceTag::from_byte(*byte);
  if (!tag) {
    errors::raise_invalid_descriptor(
        core::format("invalid device tag 0x{:02X}: {}", *byte, tag.error().display()));
  }
  return *tag;
}

// Works like parse_kind, except that the names are searched inline and the index is cast to
// core::MemoryKind.
core::MemoryClass parse_memory_class(Borrowed obj) {
  if (PyUnicode_Check(obj.get())) {
    auto name = b::from_py<std::string_view>(obj);
    for (std::size_t i = 0; i < kClassNames.size(); ++i) {
      if (kClassNames[i] == name) return static_cast<core::MemoryKind>(i);
    }
    errors::raise_invalid_descriptor(b::str_cat(
        "unknown memory_class '", name,
        "'; accepted: standard, host_pinned, unified, peer \u2014 or a wire byte, for a private class in "
        "0xF0-0xFE"));
  }
  std::optional<std::uint8_t> byte = wire_byte(obj);
  if (!byte) {
    errors::raise_invalid_descriptor(
        b::str_cat("memory_class must be a name or a wire byte, got ", b::type_name(obj)));
  }
  // from_byte decides whether the byte is a named class or a private one; a refused byte is
  // reported in hex with core's reason.
  core::Result<core::MemoryClass> mc = core::MemoryClass::from_byte(*byte);
  if (!mc) {
    errors::raise_invalid_descriptor(core::format("invalid memory_class 0x{:02X}: {}", *byte, mc.error().display()));
  }
  return *mc;
}

constexpr const char* kDeviceDoc = R"(A (kind, device_id, memory_class) triple: where a tensor's buffers live.

Immutable and hashable; compares by value.

============  ===================================================================
Parameter     Meaning
============  ===================================================================
kind          one of "cpu", "cuda", "rocm", "metal", "vulkan", "webgpu",
              "hexagon", "level_zero", "opencl", or a wire byte (0xF0-0xFE for a
              private device kind)
device_id     a non-negative integer, default 0
memory_class  one of "standard", "host_pinned", "unified", "peer", or a wire byte
              (0xF0-0xFE for a private class); default "standard"
============  ===================================================================

Examples::

    >>> tervox.Device("cpu") == tervox.device.cpu
    True
    >>> tervox.Device("cuda", 1)
    tervox.Device(kind='cuda', device_id=1, memory_class='standard')
    >>> placement = {tervox.device.cpu: "host"}
)";

constexpr auto kNew = b::class_sig("Device", kDeviceDoc, b::arg("kind"), b::arg("device_id", "None"),
                                   b::arg("memory_class", "None"));
Ref make(Borrowed cls, const Args<3>& a) {
  // device_id is converted first, so a type error in it is raised before the names are parsed;
  // omitted or None gives 0.
  auto device_id = a.get_or<std::int32_t>(kNew["device_id"], 0);
  core::DeviceTag tag = parse_kind(a.raw(kNew["kind"]));
  Borrowed memory_class_arg = a.object(kNew["memory_class"]);
  // An omitted or None memory_class gives the default-constructed class, which the docstring names
  // "standard".
  core::MemoryClass memory_class = memory_class_arg ? parse_memory_class(memory_class_arg) : core::MemoryClass();
  // The sign is checked only after both names parse, so Device("bogus", -1) reports the unknown
  // kind, not the negative id.
  if (device_id < 0) errors::raise_invalid_descriptor(b::str_cat("device_id must be non-negative, got ", device_id));
  return DeviceType::create_in(cls, DeviceValue{device_id, tag, memory_class});
}

// These expose raw wire bytes, so a private kind reports its own byte through tag while kind reads
// 'private'.
int tag_of(const DeviceValue& d) { return d.device_tag.byte(); }
int memory_class_tag_of(const DeviceValue& d) { return d.memory_class.byte(); }
bool is_private_of(const DeviceValue& d) { return d.kind_number() == kPrivateKind; }
std::int32_t device_id_of(const DeviceValue& d) { return d.device_id; }

PyGetSetDef device_getters[] = {
    b::getter<tag_of>("tag", "The wire device tag: the kind number (0 cpu ... 8 opencl), or the private\n"
                             "byte 0xF0-0xFE."),
    b::getter<memory_class_tag_of>("memory_class_tag",
                                   "The wire memory-class byte: 0 standard ... 3 peer, or the private byte\n"
                                   "0xF0-0xFE."),
    b::getter<is_private_of>("is_private", "``True`` for a private device kind (tag 0xF0-0xFE)."),
    b::getter<kind_name>("kind", "The kind name, e.g. ``'cuda'``; ``'private'`` for every private tag."),
    b::getter<device_id_of>("device_id", "The device number within its kind."),
    b::getter<class_name>("memory_class",
                          "The memory-class name, e.g. ``'standard'``; ``'private'`` for every private class."),
    {},
};

Ref compare(const DeviceValue& self, Borrowed other, int op) {
  const DeviceValue* o = DeviceType::value_if(other);
  // A non-Device operand returns NotImplemented so that Python can try the other side; ordering
  // operators raise instead.
  if (o == nullptr) return Ref::not_implemented();
  if (op != Py_EQ && op != Py_NE) b::raise_not_implemented("Device does not support ordering");
  // Equality compares all three fields, private raw bytes included, so two private kinds with
  // different bytes are unequal.
  return Ref::boolean((self == *o) == (op == Py_EQ));
}

Py_hash_t hash(const DeviceValue& self) {
  // The wire bytes stand for the kind and the class (a private one's raw byte, else its number).
  std::uint64_t k = self.device_tag.byte();
  std::uint64_t m = self.memory_class.byte();
  // Mixes the same three fields that equality uses, so equal devices always hash equally; the kind
  // and class bytes get different multipliers, so they do not enter the hash in the same way.
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ (k * 2654435761ULL) ^ (m * 2246822519ULL) ^
                    static_cast<std::uint64_t>(static_cast<std::int64_t>(self.device_id));
  return static_cast<Py_hash_t>(h);  // -1 becomes -2 in the slot wrapper
}

std::string repr(const DeviceValue& self) { return device_repr(self); }

const PyType_Slot device_slots[] = {
    b::slot<b::new_slot<kNew, make>>(Py_tp_new),
    b::slot<b::richcompare_slot<compare>>(Py_tp_richcompare),
    b::slot<b::hash_slot<hash>>(Py_tp_hash),
    b::slot<b::unary_slot<repr>>(Py_tp_repr),
};

}  // namespace

std::uint8_t DeviceValue::kind_number() const {
  // A named kind's wire byte is already 0..8 and is returned as it is; every private byte
  // collapses to 9.
  return device_tag.kind() == core::DeviceKind::Private ? kPrivateKind : device_tag.byte();
}

std::uint8_t DeviceValue::memory_class_number() const {
  return memory_class.kind() == core::MemoryKind::Private ? kPrivateClass : memory_class.byte();
}

// For cuda, device 1 and standard memory the result is 0x0000000100000001; a private kind 0xF2 on
// device 0 with standard memory gives 0x0000F20900000000.
std::uint64_t DeviceValue::pack() const {
  std::uint64_t kind_tag = kind_number() == kPrivateKind ? device_tag.byte() : 0;
  std::uint64_t class_tag = memory_class_number() == kPrivateClass ? memory_class.byte() : 0;
  // device_id goes through uint32 first, so a negative id cannot sign-extend into the tag bytes.
  return static_cast<std::uint32_t>(device_id) | std::uint64_t{kind_number()} << 32 | kind_tag << 40 |
         std::uint64_t{memory_class_number()} << 48 | class_tag << 56;
}

DeviceValue DeviceValue::unpack(std::uint64_t packed) {
  auto byte_at = [&](int shift) { return static_cast<std::uint8_t>(packed >> shift); };
  std::uint8_t kind = byte_at(32), mclass = byte_at(48);
  // The private byte field is read only when the number field says private; for a named number
  // that field is ignored.
  core::Result<core::DeviceTag> tag = core::DeviceTag::from_byte(kind == kPrivateKind ? byte_at(40) : kind);
  core::Result<core::MemoryClass> mc = core::MemoryClass::from_byte(mclass == kPrivateClass ? byte_at(56) : mclass);
  if (tag && mc) {
    DeviceValue v{static_cast<std::int32_t>(static_cast<std::uint32_t>(packed)), *tag, *mc};
    // A named number must not smuggle in a private byte, nor the private number a named one.
    if (v.kind_number() == kind && v.memory_class_number() == mclass) return v;
  }
  // Reached both for a byte that from_byte refuses and for a number mismatch, such as kind number
  // 9 with 0x03 in bits 40..47, which decodes to a named kind numbered 3.
  b::fault(b::str_cat("a packed device value is malformed: ", packed));
}

b::ClassDef DeviceValue::class_def() { return {"Device", b::doc_of<kNew>(), nullptr, device_getters, device_slots}; }

std::uint8_t device_tag_from_str(std::string_view name) {
  // A linear scan of the nine names, whose index is also the wire kind number.
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<std::uint8_t>(i);
  }
  return 255;
}

// A private kind or class shows its raw byte, so kind byte 0xF2 prints as kind='private' (0xF2);
// named ones print only the quoted name.
std::string device_repr(const DeviceValue& d) {
  std::string kind = d.kind_number() == kPrivateKind ? core::format("'private' (0x{:02X})", d.device_tag.byte())
                                                     : core::format("'{}'", kind_name(d));
  std::string mclass = d.memory_class_number() == kPrivateClass
                           ? core::format("'private' (0x{:02X})", d.memory_class.byte())
                           : core::format("'{}'", class_name(d));
  return core::format("tervox.Device(kind={}, device_id={}, memory_class={})", kind, d.device_id, mclass);
}

void register_devices(Borrowed module) {
  // Each constant added below is device 0 with the default memory class.
  b::add(module, "Device", DeviceType::type());
  Ref submodule = b::new_module("device");
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    DeviceValue value{0, static_cast<core::DeviceKind>(i), core::MemoryClass()};
    b::add(submodule, kKindNames[i].data(), DeviceType::create(value));  // literals: NUL-terminated
  }
  // Putting the submodule into sys.modules lets "import tervox.device" find it, not only attribute
  // access on the package.
  b::enter_in_sys_modules("tervox.device", submodule);
  b::add(module, "device", submodule.borrowed());
}

}  // namespace tervox::python
