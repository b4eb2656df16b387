/*
 * Implements tervox.Dtype, the element-type object, together with the tervox.dtype submodule and
 * the module function buffer_size_bytes. A DtypeValue holds an element-kind index and, for
 * extension types only, a raw tag; the getters read core::element_info by index, while tag, tier,
 * hash and repr come from the wire tag. register_dtypes creates one object per named kind on its
 * first call and keeps them in g_singletons by tag, and from_tag, from_name and dtype::singleton
 * hand out those cached objects. Extension types are not cached, so each lookup builds a new
 * object, which still compares and hashes equal by tag.
 */
#include "python/values/dtype.hpp"

#include <array>

#include "core/format.hpp"
#include "python/values/errors.hpp"

namespace tervox::python {
namespace {

namespace b = binding;
using b::Args;
using b::Borrowed;
using b::Ref;
using core::ElementKind;

const core::ElementInfo& info_of(const DtypeValue& d) {
  // Looked up by kind index alone, so every extension type reads the same table entry whatever its
  // raw tag.
  return core::element_info(static_cast<ElementKind>(d.index));
}

// The canonical objects by wire tag, filled by the first registration and never changed after;
// the references are kept until the process ends. Only touched with the interpreter lock held.
std::array<PyObject*, 256> g_singletons{};
// Set once the table is filled; later registrations then reuse these objects instead of creating
// new ones.
bool g_singletons_filled = false;

// ---- properties ----

std::string_view name_of(const DtypeValue& d) { return element_type_name(d.index); }
std::uint32_t bit_width_of(const DtypeValue& d) { return info_of(d).bit_width; }
bool is_integer_of(const DtypeValue& d) { return info_of(d).is_integer; }
bool is_float_of(const DtypeValue& d) { return info_of(d).is_float; }
bool is_signed_of(const DtypeValue& d) { return info_of(d).is_signed; }
bool is_sub_byte_of(const DtypeValue& d) { return info_of(d).is_sub_byte; }
// Tier 1 is exactly the tags below 0x40; an extension tag (0xF0 and up) is always Tier 2.
int tier_of(const DtypeValue& d) { return d.tag() < 0x40 ? 1 : 2; }
// Follows the tag, so complex64 and complex128 report False here even though check_tier1 admits
// them.
bool is_array_api_of(const DtypeValue& d) { return tier_of(d) == 1; }
// For an extension type this is its raw byte, not the kind's table tag.
int tag_of(const DtypeValue& d) { return d.tag(); }
std::uint32_t element_alignment_of(const DtypeValue& d) { return info_of(d).element_alignment; }

PyGetSetDef dtype_getters[] = {
    b::getter<name_of>("name",
                       "The element type's name, e.g. ``'float32'``, ``'int4'``; ``'extension'`` for a\n"
                       "private extension type."),
    b::getter<bit_width_of>("bit_width",
                            "Bits per element: 32 for ``float32``, 4 for ``int4``, 1 for ``bool``; 0 for an\n"
                            "extension type, whose width lives in its ExtensionType section."),
    b::getter<is_integer_of>("is_integer",
                             "`True` if this is a signed or unsigned integer type (not float, not bool).\n"
                             "For example ``int8``, ``uint64`` and ``int4``."),
    b::getter<is_float_of>("is_float",
                           "``True`` for floating-point types, the float8/float6/float4 formats and complex\n"
                           "types included."),
    b::getter<is_signed_of>("is_signed",
                            "``True`` if the type can represent negative values. Unsigned integers, ``bool``\n"
                            "and ``float8_e8m0`` (an exponent-only format) return ``False``."),
    b::getter<is_sub_byte_of>("is_sub_byte",
                              "``True`` if one element takes less than a byte and elements are packed:\n"
                              "``bool`` (1 bit), ``int2``/``uint2``, ``int4``/``uint4``/``float4_e2m1``, and the\n"
                              "6-bit floats."),
    b::getter<tier_of>("tier",
                       "1 for the Array API-compatible types (reachable as ``tervox.<name>``), 2 for the\n"
                       "extended and sub-byte types (``tervox.dtype.<name>`` only). Complex types are\n"
                       "Tier 2."),
    b::getter<is_array_api_of>("is_array_api", "``True`` exactly when ``tier`` is 1."),
    b::getter<tag_of>("tag",
                      "The wire type tag, e.g. ``0x03`` for ``float32``; 0xF0-0xFE for an extension\n"
                      "type."),
    b::getter<element_alignment_of>("element_alignment",
                                    "The alignment of one element in bytes: 4 for ``float32``, 16 for\n"
                                    "``float128``, 1 for the packed and one-byte types."),
    {},
};

// ---- class methods ----

constexpr auto kFromTag = b::classmethod_sig(
    "from_tag",
    "Return the element type of wire tag ``tag`` (0-255).\n\n"
    "Named types give their canonical object (``Dtype.from_tag(3) is tervox.float32``); tags\n"
    "0xF0-0xFE give a new extension type each call. Other tags raise\n"
    ":exc:`tervox.InvalidDescriptorError`.",
    b::arg("tag"));
Ref from_tag(Borrowed, const Args<1>& a) {
  // The argument must convert to uint8 first; ElementType::from_tag then refuses tags that name no
  // type, and singleton gives the cached object for a named tag or a new one for an extension tag.
  auto tag = a.get<std::uint8_t>(kFromTag["tag"]);
  core::Result<core::ElementType> type = core::ElementType::from_tag(tag);
  if (!type) errors::raise_invalid_descriptor(b::str_cat("invalid element type: ", type.error().display()));
  return dtype::singleton(*type);
}

constexpr auto kFromName = b::classmethod_sig(
    "from_name",
    "Return the canonical element type named ``name`` (exact, case-sensitive), e.g.\n"
    "``Dtype.from_name('int4') is tervox.dtype.int4``. Unknown names, ``'extension'`` included,\n"
    "raise :exc:`tervox.InvalidDescriptorError`.",
    b::arg("name"));
Ref from_name(Borrowed, const Args<1>& a) {
  auto name = a.get<std::string_view>(kFromName["name"]);
  // Only named kinds are searched, so "extension" never matches; the comparison is exact, which
  // makes it case-sensitive.
  for (ElementKind kind : core::named_element_kinds()) {
    if (core::element_info(kind).name == name) return dtype::singleton(kind);
  }
  errors::raise_invalid_descriptor(b::str_cat("unknown element type name: '", name, "'"));
}

PyMethodDef dtype_methods[] = {
    b::method<kFromTag, from_tag>(METH_CLASS),
    b::method<kFromName, from_name>(METH_CLASS),
    {},
};

// ---- slots ----

Ref compare(const DtypeValue& self, Borrowed other, int op) {
  const DtypeValue* o = DtypeType::value_if(other);
  if (o == nullptr) return Ref::not_implemented();
  if (op != Py_EQ && op != Py_NE) b::raise_not_implemented("Dtype does not support ordering");
  // ext_tag is compared only for extensions, and named types always carry 0 there; two extension
  // Dtypes with tag 0xF0 made separately are equal, while 0xF0 and 0xF1 differ.
  bool equal = self.index == o->index && (!self.is_extension() || self.ext_tag == o->ext_tag);
  return Ref::boolean(equal == (op == Py_EQ));
}

// The tag is unique per named type and is the raw byte for an extension, so equal values hash
// equally; being 0..255 it never reaches -1.
Py_hash_t hash(const DtypeValue& self) { return self.tag(); }

// Tier 1 prints as tervox.<name>, Tier 2 as tervox.dtype.<name>, and an extension as a from_tag
// call with its tag.
std::string repr(const DtypeValue& self) { return dtype_expr(self.index, self.ext_tag); }
// Only the bare name; every extension type prints as its shared table name.
std::string str(const DtypeValue& self) { return std::string(name_of(self)); }

const PyType_Slot dtype_slots[] = {
    b::slot<b::richcompare_slot<compare>>(Py_tp_richcompare),
    b::slot<b::hash_slot<hash>>(Py_tp_hash),
    b::slot<b::unary_slot<repr>>(Py_tp_repr),
    b::slot<b::unary_slot<str>>(Py_tp_str),
};

constexpr const char* kDtypeDoc = R"(An element type descriptor.

The objects are singletons: ``tervox.float32 is tervox.dtype.float32`` and
``tervox.Dtype.from_name("float32") is tervox.float32``. They are immutable and hashable, so
they can be dict keys. There is no constructor: use the module attributes,
``Dtype.from_name`` or ``Dtype.from_tag``.

======  ============================  ==============================================
Tier    Meaning                       Reachable as
======  ============================  ==============================================
1       Array API-compatible          ``tervox.<name>`` and ``tervox.dtype.<name>``:
                                      float16, bfloat16, float32, float64, int8 ...
                                      uint64, bool
2       Extended / sub-byte           ``tervox.dtype.<name>`` only: float8_e4m3,
                                      float8_e5m2, float8_e8m0, float4_e2m1,
                                      float6_e2m3, float6_e3m2, float128, int4, uint4,
                                      int2, uint2, complex64, complex128
======  ============================  ==============================================

Examples::

    >>> tervox.float32.bit_width
    32
    >>> tervox.dtype.int4.is_sub_byte
    True
    >>> tervox.Dtype.from_tag(0x03)
    tervox.float32
)";

// ---- module function ----

constexpr auto kBufferSizeBytes = b::function_sig(
    "buffer_size_bytes",
    "Return the bytes needed for ``count`` elements of ``dtype``, packed as the format stores\n"
    "them: ``bool`` one bit per element, 4-bit types two per byte, 2-bit types four per byte,\n"
    "6-bit floats four elements per three bytes.\n\n"
    "    >>> tervox.buffer_size_bytes(tervox.bool, 9)\n"
    "    2\n\n"
    "Raises :exc:`tervox.InvalidDescriptorError` for an extension type and :exc:`OverflowError`\n"
    "when the size does not fit in 64 bits.",
    b::arg("dtype"), b::arg("count"));
Ref buffer_size_bytes(const Args<2>& a) {
  auto d = a.get<b::Instance<DtypeValue>>(kBufferSizeBytes["dtype"]);
  // count must convert to an unsigned 64-bit integer before any size is computed.
  auto count = a.get<std::uint64_t>(kBufferSizeBytes["count"]);
  if (d.value->is_extension()) {
    errors::raise_invalid_descriptor(
        "an extension type's width lives in its ExtensionType section, not its dtype: "
        "use tervox.ExtensionType(...).buffer_size_bytes(count)");
  }
  // Packing is applied as the docstring describes: bool with 9 elements needs nine bits and gives
  // 2 bytes.
  core::Result<std::uint64_t> size = core::buffer_size_bytes(d.value->element_type(), count);
  // A named type fails only when the size passes 2^64 - 1; a wrapped number would be a lie.
  if (!size) b::raise_overflow_error(size.error().text());
  return b::to_py(*size);
}

}  // namespace

DtypeValue DtypeValue::of(core::ElementType type) {
  // Named kinds store 0 as ext_tag, so equality and hashing never see a stray byte for them.
  return {static_cast<std::uint8_t>(type.kind()), type.is_extension() ? type.tag() : std::uint8_t{0}};
}

core::ElementType DtypeValue::element_type() const {
  // A named index converts directly; an extension rebuilds its type from ext_tag, and a tag that
  // core refuses is treated as an internal fault, not a Python error.
  if (!is_extension()) return static_cast<ElementKind>(index);
  core::Result<core::ElementType> ext = core::ElementType::extension(ext_tag);
  if (!ext) b::fault(b::str_cat("a Dtype holds the extension tag ", ext_tag, " outside 0xF0-0xFE"));
  return *ext;
}

// The single source of the wire tag used by hash, tier, from_tag and the singleton table.
std::uint8_t DtypeValue::tag() const { return is_extension() ? ext_tag : info_of(*this).tag; }

b::ClassDef DtypeValue::class_def() { return {"Dtype", kDtypeDoc, dtype_methods, dtype_getters, dtype_slots}; }

namespace dtype {

Ref singleton(std::uint8_t index, std::uint8_t ext_tag) {
  // ext_tag is kept only for the extension index, so a stray tag passed with a named kind is
  // dropped.
  DtypeValue value{index, index == DtypeValue::kExtensionIndex ? ext_tag : std::uint8_t{0}};
  if (!value.is_extension()) {
    // Before the first register_dtypes the table is empty, so even named kinds get a new object
    // here.
    if (PyObject* canonical = g_singletons[value.tag()]) return Ref::borrow(canonical);
  }
  return DtypeType::create(value);
}

Ref singleton(core::ElementType type) {
  DtypeValue v = DtypeValue::of(type);
  return singleton(v.index, v.ext_tag);
}

// Always a new object that bypasses the table, so the result is equal to tervox.float32 but not
// identical to it.
Ref make(core::ElementType type) { return DtypeType::create(DtypeValue::of(type)); }

}  // namespace dtype

std::string_view element_type_name(std::uint8_t index) {
  return core::element_info(static_cast<ElementKind>(index)).name;
}

std::string dtype_expr(std::uint8_t index, std::uint8_t ext_tag) {
  // A DtypeValue is built only to reuse is_extension and tier_of: float32 gives "tervox.float32",
  // int4 "tervox.dtype.int4", and extension tag 0xF3 "tervox.Dtype.from_tag(0xF3)".
  DtypeValue d{index, ext_tag};
  if (d.is_extension()) return core::format("tervox.Dtype.from_tag(0x{:02X})", ext_tag);
  return core::format(tier_of(d) == 1 ? "tervox.{}" : "tervox.dtype.{}", element_type_name(index));
}

void register_dtypes(Borrowed module) {
  b::add(module, "Dtype", DtypeType::type());
  b::add_function<kBufferSizeBytes, buffer_size_bytes>(module);

  Ref submodule = b::new_module("dtype");
  // Holds one reference per named tag until the table takes them; slots for unnamed tags stay
  // empty.
  std::array<Ref, 256> by_tag;
  for (ElementKind kind : core::named_element_kinds()) {
    DtypeValue value = DtypeValue::of(kind);
    // A later registration (the module imported again) publishes the first canonical objects,
    // so from_name, from_tag and the attributes of every module object agree.
    Ref obj = g_singletons_filled ? Ref::borrow(g_singletons[value.tag()]) : DtypeType::create(value);
    const char* name = core::element_info(kind).name;
    b::add(submodule, name, obj.borrowed());
    // A Tier 1 name gets a second attribute on the package itself, bound to the same object as in
    // the submodule.
    if (tier_of(value) == 1) b::add(module, name, obj.borrowed());
    by_tag[value.tag()] = std::move(obj);
  }
  if (!g_singletons_filled) {
    // release() moves each reference into the table so that the objects outlive this call and are
    // never freed.
    for (std::size_t tag = 0; tag < by_tag.size(); ++tag) g_singletons[tag] = by_tag[tag].release();
    g_singletons_filled = true;
  }

  // Entering the submodule into sys.modules makes "import tervox.dtype" work, besides attribute
  // access.
  b::enter_in_sys_modules("tervox.dtype", submodule);
  b::add(module, "dtype", submodule.borrowed());
}

const char* numpy_dtype_name(core::ElementType type) {
  using K = core::ElementKind;
  // Returns null for every kind not listed here, such as bfloat16, the float8 and sub-byte types,
  // float128 and extensions; callers get null for those.
  switch (type.kind()) {
    case K::Float16: return "float16";
    case K::Float32: return "float32";
    case K::Float64: return "float64";
    case K::Int8: return "int8";
    case K::Uint8: return "uint8";
    case K::Int16: return "int16";
    case K::Uint16: return "uint16";
    case K::Int32: return "int32";
    case K::Uint32: return "uint32";
    case K::Int64: return "int64";
    case K::Uint64: return "uint64";
    case K::Bool: return "bool";
    case K::Complex64: return "complex64";
    case K::Complex128: return "complex128";
    default: return nullptr;
  }
}

}  // namespace tervox::python
