/*
 * Exposes core::LayoutDescriptor to Python as a base class Layout plus one subclass per descriptor
 * variant. Layout's class_def supplies the shared getters, validate_against_shape, value equality,
 * hashing and a generic repr. Each make_* builds a subclass whose __new__ parses arguments into a
 * core record, runs that record's core create or check step where one exists, and wraps the result
 * with new_layout. Its getters read fields through held<T>, which refuses a value holding another
 * variant. kSubclasses maps each LayoutKind to its lazily made class, so layout_to_py can return
 * the subclass matching a descriptor's kind, and register_layouts binds everything into the module
 * in a fixed order.
 */
#include "python/values/layout.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "core/format.hpp"
#include "core/layout_check.hpp"
#include "core/layout_codec.hpp"
#include "python/values/args.hpp"
#include "python/values/errors.hpp"
#include "python/values/int_tuple.hpp"
#include "python/values/layout_text.hpp"
#include "python/values/quantization.hpp"
#include "python/values/value_compare.hpp"

namespace tervox::python {
namespace {

namespace b = binding;
using b::arg;
using b::Borrowed;
using b::Ref;
using core::LayoutKind;

using Type = b::NativeType<LayoutValue>;

template <std::size_t N>
using Args = b::Args<N>;

// --- base class ---------------------------------------------------------------------------------

Ref get_tag(const LayoutValue& v) { return b::to_py(v.layout.tag()); }
Ref get_name(const LayoutValue& v) { return b::to_py(v.layout.name()); }
// A layout whose buffer count is not known yields None, not 0, so callers can tell "unknown" apart
// from "no buffers".
Ref get_buffer_count(const LayoutValue& v) {
  const auto count = v.layout.buffer_count();
  return count ? b::to_py(*count) : Ref::none();
}
Ref get_is_dense(const LayoutValue& v) { return b::to_py(v.layout.is_dense()); }
Ref get_is_virtual(const LayoutValue& v) { return b::to_py(v.layout.is_virtual()); }

constexpr auto kValidateShapeSig = b::method_sig(
    "validate_against_shape",
    "Check that this layout can describe a tensor of `shape` (None marks a dynamic dimension).\n\n"
    "Returns None; raises tervox.InvalidDescriptorError when it cannot.",
    arg("shape"));

// resolve_shape turns the argument into dimensions, and where() supplies the argument's name for
// its error text; a core refusal becomes InvalidDescriptorError naming the layout and carrying the
// core error's display text.
Ref validate_against_shape(const LayoutValue& v, const Args<1>& args) {
  constexpr auto shape_arg = kValidateShapeSig["shape"];
  const std::vector<std::uint64_t> shape = resolve_shape(args.raw(shape_arg), args.where(shape_arg));
  if (auto ok = v.layout.validate_against_shape(shape); !ok) {
    errors::raise_invalid_descriptor(
        core::format("layout '{}' cannot describe this shape: {}", v.layout.name(), ok.error().display()));
  }
  return Ref::none();
}

// Equality is the core descriptor's operator==, so two separately built objects with the same
// parameters compare equal; the hash below comes from layout_hash over the same descriptor, and
// the two must agree so equal layouts hash alike.
bool same_layout(const LayoutValue& a, const LayoutValue& b) { return a.layout == b.layout; }

Py_hash_t hash(const LayoutValue& v) { return static_cast<Py_hash_t>(layout_hash(v.layout)); }

std::string base_repr(const LayoutValue& v) { return base_layout_repr(v.layout); }

// --- helpers for the subclasses -----------------------------------------------------------------

// The variant index of record type T.
template <class T, class V>
struct VariantIndex;
// Finds T's position among the variant's alternatives at compile time, taking the first match; for
// a variant ordered RowMajor, ColMajor, Strided, ... the index of core::StridedLayout is 2. If T
// is not an alternative, the loop reads past the array during constant evaluation and the program
// does not compile.
template <class T, class... Ts>
struct VariantIndex<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, Ts>...};
    std::size_t i = 0;
    while (!same[i]) ++i;
    return i;
  }();
};

// The held variant; InvalidDescriptorError "{} wraps a {} descriptor" when another is held.
template <class T>
const T& held(const LayoutValue& v) {
  // No return follows the raise because raise_invalid_descriptor is declared [[noreturn]].
  if (const T* p = v.layout.get_if<T>()) return *p;
  // Converting a variant index straight to LayoutKind relies on the enum listing kinds in variant
  // order, the same order kSubclasses is indexed by.
  const auto own = static_cast<LayoutKind>(VariantIndex<T, core::LayoutDescriptor::Variant>::value);
  errors::raise_invalid_descriptor(core::format("{} wraps a {} descriptor", layout_class_name(own), v.layout.name()));
}

template <class T>
std::string repr_of(const LayoutValue& v) {
  // held is called only for its check, so repr on a value holding another variant raises instead
  // of printing that variant's form.
  held<T>(v);
  return layout_repr(v.layout);
}

// create_in builds the object in cls, the class that __new__ was actually called on, so a Python
// subclass of these classes gets instances of its own type.
Ref new_layout(Borrowed cls, core::LayoutDescriptor layout) {
  return Type::create_in(cls, LayoutValue{std::move(layout)});
}

// Unwraps a core Result; on failure layout_err raises InvalidDescriptorError with the core error's
// display text, so the dereference below runs only on success.
template <class T>
core::LayoutDescriptor built(core::Result<T> made) {
  if (!made) layout_err(made.error());
  return core::LayoutDescriptor(std::move(*made));
}

// An optional byte-string argument: absent or None is empty. A descriptor records a payload's
// length in 32 bits, so a longer one is refused before any of it is read.
template <std::size_t N>
std::vector<std::byte> payload_arg(const Args<N>& args, b::ArgIndex<N> i) {
  // An absent or None argument gives a null Borrowed and so an empty payload.
  Borrowed obj = args.object(i);
  if (!obj) return {};
  b::ByteString payload = b::read_byte_string(obj, args.where(i), b::kMaxByteString);
  if (payload.too_long()) {
    errors::raise_invalid_descriptor(b::str_cat("invalid ", args.where(i).argument, ": ",
                                                b::length_text(payload.length), " bytes exceed the maximum of ",
                                                payload.limit, " a layout payload can hold"));
  }
  return std::move(payload.bytes);
}

Ref bytes_value(const std::vector<std::byte>& bytes) { return b::bytes_to_py(bytes); }

// A missing list becomes None rather than an empty tuple, so Python can tell "not given" from
// "given empty".
Ref optional_list(const std::optional<std::vector<std::int64_t>>& list) {
  return list ? int_tuple(std::span(*list)) : Ref::none();
}

// Every subclass names Layout as its base through Py_tp_base and uses the same object size, so it
// inherits Layout's getters, method, comparison and hash and stores its LayoutValue exactly as the
// base does. Reading Type::type() here also makes the base class if it does not exist yet.
Ref make_subclass(const b::ClassDef& def) {
  const PyType_Slot base[] = {{Py_tp_base, Type::type().get()}};
  return b::make_class(def, sizeof(Type::Object), false, base);
}

// Each subclass installs its own repr, which replaces base_repr and first checks that the held
// variant matches the class.
#define TERVOX_REPR_SLOT(T) b::slot<&b::unary_slot<&repr_of<T>>>(Py_tp_repr)
#define TERVOX_NEW_SLOT(SIG, BODY) b::slot<&b::new_slot<SIG, &BODY>>(Py_tp_new)

// --- row-major and column-major -----------------------------------------------------------------

constexpr auto kRowMajorSig = b::class_sig("RowMajorLayout", "Row-major (C order) dense layout.");
constexpr auto kColMajorSig = b::class_sig("ColMajorLayout", "Column-major (Fortran order) dense layout.");

// The dense row- and column-major layouts take no parameters, so their constructors accept no
// arguments.
Ref new_row_major(Borrowed cls, const Args<0>&) { return new_layout(cls, core::RowMajorLayout{}); }
Ref new_col_major(Borrowed cls, const Args<0>&) { return new_layout(cls, core::ColMajorLayout{}); }

Ref make_row_major() {
  static const PyType_Slot slots[] = {TERVOX_NEW_SLOT(kRowMajorSig, new_row_major),
                                      TERVOX_REPR_SLOT(core::RowMajorLayout)};
  return make_subclass({"RowMajorLayout", b::doc_of<kRowMajorSig>(), nullptr, nullptr, slots});
}

Ref make_col_major() {
  static const PyType_Slot slots[] = {TERVOX_NEW_SLOT(kColMajorSig, new_col_major),
                                      TERVOX_REPR_SLOT(core::ColMajorLayout)};
  return make_subclass({"ColMajorLayout", b::doc_of<kColMajorSig>(), nullptr, nullptr, slots});
}

// --- strided ------------------------------------------------------------------------------------

constexpr auto kStridedSig =
    b::class_sig("StridedLayout", "Dense layout with explicit per-dimension strides, in elements.", arg("strides"));

// The record is built directly with no core create step, so the strides are checked here only by
// rank_list_arg's list bound.
Ref new_strided(Borrowed cls, const Args<1>& args) {
  return new_layout(cls, core::StridedLayout{rank_list_arg<std::int64_t>(args, kStridedSig["strides"], ListBound::Layout)});
}
Ref get_strides(const LayoutValue& v) { return int_tuple(std::span(held<core::StridedLayout>(v).strides)); }

Ref make_strided() {
  static PyGetSetDef getters[] = {b::getter<&get_strides>("strides", "The strides, in elements."), {}};
  static const PyType_Slot slots[] = {TERVOX_NEW_SLOT(kStridedSig, new_strided),
                                      TERVOX_REPR_SLOT(core::StridedLayout)};
  return make_subclass({"StridedLayout", b::doc_of<kStridedSig>(), nullptr, getters, slots});
}

// --- tiled --------------------------------------------------------------------------------------

constexpr auto kTiledSig = b::class_sig(
    "TiledLayout", "Dense layout of tiles: an ordering of the tiles and one of the elements within each tile.",
    arg("tile_shape"), arg("outer_layout", "\"row_major\""), arg("inner_layout", "\"row_major\""),
    arg("outer_strides", "None"), arg("inner_strides", "None"), arg("inner_tiled", "None"));

// Declared ahead because new_tiled must check its inner_tiled argument against the TiledLayout
// class, which is looked up through kSubclasses defined further down.
Ref tiled_type();

// An unrecognized ordering name raises ValueError with tile_ordering_error's text, not
// InvalidDescriptorError.
std::uint8_t ordering_arg(std::string_view name) {
  const auto byte = tile_ordering_byte(name);
  if (!byte) b::raise_value_error(tile_ordering_error(name));
  return *byte;
}

// Every argument is read and type-converted before the ordering names are parsed, so a wrong
// argument type is reported ahead of a bad name. TiledLayout::create then judges the combination
// as a whole, and any refusal surfaces through built as InvalidDescriptorError.
Ref new_tiled(Borrowed cls, const Args<6>& args) {
  auto tile_shape = rank_list_arg<std::uint64_t>(args, kTiledSig["tile_shape"], ListBound::Layout);
  const auto outer_name = args.get_or<std::string_view>(kTiledSig["outer_layout"], "row_major");
  const auto inner_name = args.get_or<std::string_view>(kTiledSig["inner_layout"], "row_major");
  auto outer_strides = optional_rank_list_arg<std::int64_t>(args, kTiledSig["outer_strides"], ListBound::Layout);
  auto inner_strides = optional_rank_list_arg<std::int64_t>(args, kTiledSig["inner_strides"], ListBound::Layout);
  std::optional<core::TiledLayout> inner_tiled;
  if (Borrowed nested = args.object(kTiledSig["inner_tiled"])) {
    // PyObject_TypeCheck also accepts Python subclasses of TiledLayout; anything else, including
    // another Layout subclass, is refused as a wrong type.
    if (!PyObject_TypeCheck(nested.get(), reinterpret_cast<PyTypeObject*>(tiled_type().get()))) {
      b::raise_wrong_type(args.where(kTiledSig["inner_tiled"]), "TiledLayout or None", nested);
    }
    // The nested level is copied out of the argument's descriptor, and held also rejects a
    // TiledLayout-typed object that holds another variant.
    inner_tiled = held<core::TiledLayout>(Type::value(nested));
  }
  const std::uint8_t outer = ordering_arg(outer_name);
  const std::uint8_t inner = ordering_arg(inner_name);
  return new_layout(cls, built(core::TiledLayout::create(std::move(tile_shape), outer, inner, std::move(outer_strides),
                                                         std::move(inner_strides), std::move(inner_tiled))));
}

Ref get_tile_shape(const LayoutValue& v) { return int_tuple(std::span(held<core::TiledLayout>(v).tile_shape())); }
Ref get_outer_layout(const LayoutValue& v) {
  return b::to_py(tile_ordering_name(held<core::TiledLayout>(v).outer_layout()));
}
Ref get_inner_layout(const LayoutValue& v) {
  return b::to_py(tile_ordering_name(held<core::TiledLayout>(v).inner_layout()));
}
Ref get_outer_strides(const LayoutValue& v) { return optional_list(held<core::TiledLayout>(v).outer_strides()); }
Ref get_inner_strides(const LayoutValue& v) { return optional_list(held<core::TiledLayout>(v).inner_strides()); }
// Each read wraps the nested record in a new object, so l.inner_tiled is l.inner_tiled is False
// even though the two compare equal.
Ref get_inner_tiled(const LayoutValue& v) {
  const core::TiledLayout* nested = held<core::TiledLayout>(v).inner_tiled();
  return nested ? layout_to_py(*nested) : Ref::none();
}

Ref make_tiled() {
  static PyGetSetDef getters[] = {
      b::getter<&get_tile_shape>("tile_shape", "Tile extents of the outermost level."),
      b::getter<&get_outer_layout>("outer_layout", "How the tiles are ordered."),
      b::getter<&get_inner_layout>("inner_layout", "How elements are ordered within a tile."),
      b::getter<&get_outer_strides>("outer_strides", "Tile-level strides, or None."),
      b::getter<&get_inner_strides>("inner_strides", "Within-tile strides, or None."),
      b::getter<&get_inner_tiled>("inner_tiled", "The nested tiled level, or None."),
      {}};
  static const PyType_Slot slots[] = {TERVOX_NEW_SLOT(kTiledSig, new_tiled), TERVOX_REPR_SLOT(core::TiledLayout)};
  return make_subclass({"TiledLayout", b::doc_of<kTiledSig>(), nullptr, getters, slots});
}

// --- Morton and Hilbert curves ------------------------------------------------------------------

constexpr auto kMortonSig = b::class_sig("MortonLayout", "Dense layout along a Morton (Z-order) curve.",
                                         arg("morton_bits"));
constexpr auto kHilbertSig = b::class_sig("HilbertLayout", "Dense layout along a Hilbert curve.",
                                          arg("hilbert_order"), arg("hilbert_rank"));

// The bits are checked only for the list bound here; MortonLayout::create applies the remaining
// rules.
Ref new_morton(Borrowed cls, const Args<1>& args) {
  auto bits = rank_list_arg<std::uint32_t>(args, kMortonSig["morton_bits"], ListBound::Layout);
  return new_layout(cls, built(core::MortonLayout::create(std::move(bits))));
}
// Both values are read as std::uint32_t; HilbertLayout::create decides whether the pair is
// acceptable.
Ref new_hilbert(Borrowed cls, const Args<2>& args) {
  const auto order = args.get<std::uint32_t>(kHilbertSig["hilbert_order"]);
  const auto rank = args.get<std::uint32_t>(kHilbertSig["hilbert_rank"]);
  return new_layout(cls, built(core::HilbertLayout::create(order, rank)));
}
Ref get_morton_bits(const LayoutValue& v) { return int_tuple(std::span(held<core::MortonLayout>(v).morton_bits())); }
Ref get_hilbert_order(const LayoutValue& v) { return b::to_py(held<core::HilbertLayout>(v).hilbert_order()); }
Ref get_hilbert_rank(const LayoutValue& v) { return b::to_py(held<core::HilbertLayout>(v).hilbert_rank()); }

Ref make_morton() {
  static PyGetSetDef getters[] = {b::getter<&get_morton_bits>("morton_bits", "Index bits per dimension."), {}};
  static const PyType_Slot slots[] = {TERVOX_NEW_SLOT(kMortonSig, new_morton), TERVOX_REPR_SLOT(core::MortonLayout)};
  return make_subclass({"MortonLayout", b::doc_of<kMortonSig>(), nullptr, getters, slots});
}

Ref make_hilbert() {
  static PyGetSetDef getters[] = {b::getter<&get_hilbert_order>("hilbert_order", "Curve order."),
                                  b::getter<&get_hilbert_rank>("hilbert_rank", "Curve rank."),
                                  {}};
  static const PyType_Slot slots[] = {TERVOX_NEW_SLOT(kHilbertSig, new_hilbert),
                                      TERVOX_REPR_SLOT(core::HilbertLayout)};
  return make_subclass({"HilbertLayout", b::doc_of<kHilbertSig>(), nullptr, getters, slots});
}

// --- COO, CSR, CSC, CSF -------------------------------------------------------------------------

constexpr auto kCooSig = b::class_sig("CooLayout", "Coordinate-list sparse layout: indices and values.",
                                      arg("nnz"), arg("is_sorted", "False"));
constexpr auto kCsrSig = b::class_sig("CsrLayout", "Compressed sparse row layout of a matrix.", arg("nnz"));
constexpr auto kCscSig = b::class_sig("CscLayout", "Compressed sparse column layout of a matrix.", arg("nnz"));
constexpr auto kCsfSig = b::class_sig("CsfLayout", "Compressed sparse fiber layout of a tensor of rank 3 or more.",
                                      arg("nnz"), arg("mode_order"));

// Like CSR, CSC and CSF below, the COO record is built directly with no core create step;
// is_sorted defaults to False when not given.
Ref new_coo(Borrowed cls, const Args<2>& args) {
  const auto nnz = args.get<std::uint64_t>(kCooSig["nnz"]);
  const bool sorted = args.get_or<bool>(kCooSig["is_sorted"], false);
  return new_layout(cls, core::CooLayout{nnz, sorted});
}
Ref new_csr(Borrowed cls, const Args<1>& args) {
  return new_layout(cls, core::CsrLayout{args.get<std::uint64_t>(kCsrSig["nnz"])});
}
Ref new_csc(Borrowed cls, const Args<1>& args) {
  return new_layout(cls, core::CscLayout{args.get<std::uint64_t>(kCscSig["nnz"])});
}
// nnz is read before mode_order, so a bad nnz is reported first; mode_order has only the list
// bound applied.
Ref new_csf(Borrowed cls, const Args<2>& args) {
  const auto nnz = args.get<std::uint64_t>(kCsfSig["nnz"]);
  return new_layout(cls, core::CsfLayout{nnz, rank_list_arg<std::uint32_t>(args, kCsfSig["mode_order"], ListBound::Layout)});
}

Ref get_coo_nnz(const LayoutValue& v) { return b::to_py(held<core::CooLayout>(v).nnz); }
Ref get_is_sorted(const LayoutValue& v) { return b::to_py(held<core::CooLayout>(v).is_sorted); }
Ref get_csr_nnz(const LayoutValue& v) { return b::to_py(held<core::CsrLayout>(v).nnz); }
Ref get_csc_nnz(const LayoutValue& v) { return b::to_py(held<core::CscLayout>(v).nnz); }
Ref get_csf_nnz(const LayoutValue& v) { return b::to_py(held<core::CsfLayout>(v).nnz); }
Ref get_mode_order(const LayoutValue& v) { return int_tuple(std::span(held<core::CsfLayout>(v).mode_order)); }

constexpr const char* kNnzDoc = "Number of stored elements.";

Ref make_coo() {
  static PyGetSetDef getters[] = {b::getter<&get_coo_nnz>("nnz", kNnzDoc),
                                  b::getter<&get_is_sorted>("is_sorted", "Coordinates in lexicographic order."),
                                  {}};
  static const PyType_Slot slots[] = {TERVOX_NEW_SLOT(kCooSig, new_coo), TERVOX_REPR_SLOT(core::CooLayout)};
  return make_subclass({"CooLayout", b::doc_of<kCooSig>(), nullptr, getters, slots});
}

Ref make_csr() {
  static PyGetSetDef getters[] = {b::getter<&get_csr_nnz>("nnz", kNnzDoc), {}};
  static const PyType_Slot slots[] = {TERVOX_NEW_SLOT(kCsrSig, new_csr), TERVOX_REPR_SLOT(core::CsrLayout)};
  return make_subclass({"CsrLayout", b::doc_of<kCsrSig>(), nullptr, getters, slots});
}

Ref make_csc() {
  static PyGetSetDef getters[] = {b::getter<&get_csc_nnz>("nnz", kNnzDoc), {}};
  static const PyType_Slot slots[] = {TERVOX_NEW_SLOT(kCscSig, new_csc), TERVOX_REPR_SLOT(core::CscLayout)};
  return make_subclass({"CscLayout", b::doc_of<kCscSig>(), nullptr, getters, slots});
}

Ref make_csf() {
  static PyGetSetDef getters[] = {b::getter<&get_csf_nnz>("nnz", kNnzDoc),
                                  b::getter<&get_mode_order>("mode_order", "Dimension nesting order, per level."),
                                  {}};
  static const PyType_Slot slots[] = {TERVOX_NEW_SLOT(kCsfSig, new_csf), TERVOX_REPR_SLOT(core::CsfLayout)};
  return make_subclass({"CsfLayout", b::doc_of<kCsfSig>(), nullptr, getters, slots});
}

// --- block-paged --------------------------------------------------------------------------------

constexpr auto kBlockPagedSig = b::class_sig(
    "BlockPagedLayout", "A paged key-value cache: pages of a shared pool named by a block table.",
    arg("page_size"), arg("num_pages"), arg("paged_axis"), arg("num_seqs"), arg("kv_role", "\"key\""),
    arg("layer_index", "None"), arg("block_table_index_type", "\"uint32\""));

// The record starts default-constructed and is filled field by field. The role and index-type
// names are parsed only after every argument has been read, and an unknown name raises ValueError
// with the parser's message.
Ref new_block_paged(Borrowed cls, const Args<7>& args) {
  core::BlockPagedLayout p;
  p.page_size = args.get<std::uint32_t>(kBlockPagedSig["page_size"]);
  p.num_pages = args.get<std::uint64_t>(kBlockPagedSig["num_pages"]);
  p.paged_axis = args.get<std::uint32_t>(kBlockPagedSig["paged_axis"]);
  p.num_seqs = args.get<std::uint32_t>(kBlockPagedSig["num_seqs"]);
  const auto role = args.get_or<std::string_view>(kBlockPagedSig["kv_role"], "key");
  p.layer_index = args.get<std::optional<std::uint32_t>>(kBlockPagedSig["layer_index"]);
  const auto index_type = args.get_or<std::string_view>(kBlockPagedSig["block_table_index_type"], "uint32");
  const auto role_byte = kv_role_byte(role);
  if (!role_byte) b::raise_value_error(role_byte.error());
  const auto index_byte = block_table_index_type_byte(index_type);
  if (!index_byte) b::raise_value_error(index_byte.error());
  p.kv_role = *role_byte;
  p.block_table_index_type = *index_byte;
  // A layer index the payload cannot carry is refused now rather than when the tensor is written.
  if (auto ok = core::check_block_paged_encodable(p); !ok) layout_err(ok.error());
  return new_layout(cls, p);
}

const core::BlockPagedLayout& paged(const LayoutValue& v) { return held<core::BlockPagedLayout>(v); }
Ref get_page_size(const LayoutValue& v) { return b::to_py(paged(v).page_size); }
Ref get_num_pages(const LayoutValue& v) { return b::to_py(paged(v).num_pages); }
Ref get_paged_axis(const LayoutValue& v) { return b::to_py(paged(v).paged_axis); }
Ref get_num_seqs(const LayoutValue& v) { return b::to_py(paged(v).num_seqs); }
Ref get_kv_role(const LayoutValue& v) { return b::to_py(kv_role_name(paged(v).kv_role)); }
Ref get_layer_index(const LayoutValue& v) {
  const auto layer = paged(v).layer_index;
  return layer ? b::to_py(*layer) : Ref::none();
}
Ref get_block_table_index_type(const LayoutValue& v) {
  return b::to_py(block_table_index_type_name(paged(v).block_table_index_type));
}

constexpr auto kIndexBuffersSig = b::method_sig(
    "validate_index_buffers",
    "Check a page table against this layout: `seq_ptr` (num_seqs + 1 run starts) and `block_table` "
    "(page numbers below num_pages).",
    arg("seq_ptr"), arg("block_table"));

// The core check receives both the items read and the lengths the lists claim, so a list cut short
// by its read limit is still judged by its full length.
Ref validate_index_buffers(const LayoutValue& v, const Args<2>& args) {
  const core::BlockPagedLayout& p = paged(v);
  // Each list is read no further than a valid one could reach: seq_ptr has num_seqs + 1 entries
  // and block_table as many as seq_ptr's last, up to its first page out of the pool; a longer one
  // is refused by the length it claims.
  constexpr auto seq_arg = kIndexBuffersSig["seq_ptr"];
  constexpr auto table_arg = kIndexBuffersSig["block_table"];
  // Widened before adding so that num_seqs 0xFFFFFFFF gives 0x100000000 runs instead of wrapping
  // to 0 in 32 bits.
  const std::uint64_t runs = std::uint64_t{p.num_seqs} + 1;
  const auto seq_ptr = b::read_list<std::uint64_t>(args.raw(seq_arg), args.where(seq_arg), runs);
  // With num_seqs 2, runs is 3; a seq_ptr of [0, 3, 5] lets block_table be read for up to 5 pages,
  // each tested against num_pages. When seq_ptr's length is not runs, no pages are read, and the
  // core check reports the wrong length.
  const std::uint64_t pages = seq_ptr.length == runs ? seq_ptr.items.back() : 0;
  const auto block_table = b::read_list<std::uint64_t>(args.raw(table_arg), args.where(table_arg), pages,
                                                       [&](std::uint64_t page) { return page < p.num_pages; });
  if (auto ok = core::validate_index_buffers_u64(p.num_pages, p.num_seqs, seq_ptr.items, seq_ptr.length,
                                                 block_table.items, block_table.length);
      !ok) {
    errors::raise_invalid_descriptor(core::format("invalid index buffers: {}", ok.error().display()));
  }
  return Ref::none();
}

constexpr auto kQuantCompatSig =
    b::method_sig("validate_quantization_compatibility",
                  "Check that a quantization scheme can go with this paging.", arg("quantization"));

// The argument becomes a core quantization descriptor, but only its scheme tag, axis and block
// size reach the paging check.
Ref validate_quantization_compatibility(const LayoutValue& v, const Args<1>& args) {
  const core::BlockPagedLayout& p = paged(v);
  const core::QuantizationDescriptor scheme = extract_quantization(args.raw(kQuantCompatSig["quantization"]));
  if (auto ok = p.validate_quantization_compatibility(scheme.scheme_tag(), scheme.axis(), scheme.block_size()); !ok) {
    errors::raise_invalid_descriptor(
        core::format("quantization is not compatible with this block-paged layout: {}", ok.error().display()));
  }
  return Ref::none();
}

Ref make_block_paged() {
  static PyGetSetDef getters[] = {
      b::getter<&get_page_size>("page_size", "Tokens per page."),
      b::getter<&get_num_pages>("num_pages", "Pages in the shared pool."),
      b::getter<&get_paged_axis>("paged_axis", "The axis divided into pages."),
      b::getter<&get_num_seqs>("num_seqs", "Sequences sharing the pool."),
      b::getter<&get_kv_role>("kv_role", "'key', 'value' or 'fused'."),
      b::getter<&get_layer_index>("layer_index", "Layer number, or None."),
      b::getter<&get_block_table_index_type>("block_table_index_type", "'uint32' or 'uint64'."),
      {}};
  static PyMethodDef methods[] = {b::method<kIndexBuffersSig, &validate_index_buffers>(),
                                  b::method<kQuantCompatSig, &validate_quantization_compatibility>(),
                                  {}};
  static const PyType_Slot slots[] = {TERVOX_NEW_SLOT(kBlockPagedSig, new_block_paged),
                                      TERVOX_REPR_SLOT(core::BlockPagedLayout)};
  return make_subclass({"BlockPagedLayout", b::doc_of<kBlockPagedSig>(), methods, getters, slots});
}

// --- composite ----------------------------------------------------------------------------------

constexpr auto kCompositeSig =
    b::class_sig("CompositeLayout", "The layout of a composite head: a rule over member tensors; it owns no data.",
                 arg("composition_rule"), arg("member_count"), arg("combine_op", "None"));

// member_count 0xFFFFFFFF marks an open composite, which this format version reserves.
constexpr std::uint32_t kOpenComposite = 0xFFFFFFFF;

// The rule name, together with combine_op, is parsed before the count is checked, so a bad name is
// reported first, as ValueError. A count of 0xFFFFFFFF raises InvalidDescriptorError; every other
// count, 0 included, is accepted.
Ref new_composite(Borrowed cls, const Args<3>& args) {
  const auto rule_name = args.get<std::string_view>(kCompositeSig["composition_rule"]);
  const auto count = args.get<std::uint32_t>(kCompositeSig["member_count"]);
  const auto op_name = args.get<std::optional<std::string_view>>(kCompositeSig["combine_op"]);
  const core::CompositionRule rule = parse_composition_rule_or_raise(rule_name, op_name);
  if (count == kOpenComposite) layout_err(core::Error::open_composite_reserved());
  return new_layout(cls, core::CompositeLayout{rule, count});
}

const core::CompositeLayout& composite(const LayoutValue& v) { return held<core::CompositeLayout>(v); }
Ref get_composition_rule(const LayoutValue& v) { return b::to_py(composition_rule_name(composite(v).rule)); }
// combine_op_name has a value only for rules that carry an operation; any other rule gives None.
Ref get_combine_op(const LayoutValue& v) {
  const auto op = combine_op_name(composite(v).rule);
  return op ? b::to_py(*op) : Ref::none();
}
Ref get_member_count(const LayoutValue& v) { return b::to_py(composite(v).member_count); }

Ref make_composite() {
  static PyGetSetDef getters[] = {
      b::getter<&get_composition_rule>("composition_rule", "'partition', 'overlay' or 'group'."),
      b::getter<&get_combine_op>("combine_op", "'replace' or 'add' for an overlay; None otherwise."),
      b::getter<&get_member_count>("member_count", "Number of members."),
      {}};
  static const PyType_Slot slots[] = {TERVOX_NEW_SLOT(kCompositeSig, new_composite),
                                      TERVOX_REPR_SLOT(core::CompositeLayout)};
  return make_subclass({"CompositeLayout", b::doc_of<kCompositeSig>(), nullptr, getters, slots});
}

// --- private extension and unknown --------------------------------------------------------------

constexpr auto kPrivateSig = b::class_sig(
    "PrivateExtensionLayout", "A layout of a private definer: a tag in 0xF0-0xFE, an identifier and opaque data.",
    arg("tag"), arg("extension_layout_id"), arg("extension_data", "None"));
constexpr auto kUnknownSig = b::class_sig(
    "UnknownLayout", "A layout whose tag has no definition here, kept as raw bytes so it can be passed on.",
    arg("tag"), arg("raw_bytes", "None"));

// The payload is read, and its length bounded, before PrivateExtensionLayout::create checks the
// tag and identifier.
Ref new_private(Borrowed cls, const Args<3>& args) {
  const auto tag = args.get<std::uint8_t>(kPrivateSig["tag"]);
  const auto id = args.get<std::uint64_t>(kPrivateSig["extension_layout_id"]);
  auto data = payload_arg(args, kPrivateSig["extension_data"]);
  return new_layout(cls, built(core::PrivateExtensionLayout::create(tag, id, std::move(data))));
}

// A tag that unknown_tag_refusal turns away raises ValueError with its message, before the core
// create step runs.
Ref new_unknown(Borrowed cls, const Args<2>& args) {
  const auto tag = args.get<std::uint8_t>(kUnknownSig["tag"]);
  auto raw = payload_arg(args, kUnknownSig["raw_bytes"]);
  if (auto refusal = unknown_tag_refusal(tag)) b::raise_value_error(*refusal);
  return new_layout(cls, built(core::UnknownLayout::create(tag, std::move(raw))));
}

// The byte getters below build a new bytes object on every read.
Ref get_extension_layout_id(const LayoutValue& v) {
  return b::to_py(held<core::PrivateExtensionLayout>(v).extension_layout_id());
}
Ref get_extension_data(const LayoutValue& v) { return bytes_value(held<core::PrivateExtensionLayout>(v).extension_data()); }
Ref get_raw_bytes(const LayoutValue& v) { return bytes_value(held<core::UnknownLayout>(v).raw_bytes()); }

Ref make_private() {
  static PyGetSetDef getters[] = {
      b::getter<&get_extension_layout_id>("extension_layout_id", "The private identifier."),
      b::getter<&get_extension_data>("extension_data", "The opaque payload."),
      {}};
  static const PyType_Slot slots[] = {TERVOX_NEW_SLOT(kPrivateSig, new_private),
                                      TERVOX_REPR_SLOT(core::PrivateExtensionLayout)};
  return make_subclass({"PrivateExtensionLayout", b::doc_of<kPrivateSig>(), nullptr, getters, slots});
}

Ref make_unknown() {
  static PyGetSetDef getters[] = {b::getter<&get_raw_bytes>("raw_bytes", "The payload, as raw bytes."), {}};
  static const PyType_Slot slots[] = {TERVOX_NEW_SLOT(kUnknownSig, new_unknown),
                                      TERVOX_REPR_SLOT(core::UnknownLayout)};
  return make_subclass({"UnknownLayout", b::doc_of<kUnknownSig>(), nullptr, getters, slots});
}

#undef TERVOX_REPR_SLOT
#undef TERVOX_NEW_SLOT

// --- the subclass table -------------------------------------------------------------------------

// One class object per variant, in variant order, each made on first request.
constinit b::LazyObject kSubclasses[] = {
    b::LazyObject{&make_row_major}, b::LazyObject{&make_col_major},   b::LazyObject{&make_strided},
    b::LazyObject{&make_tiled},     b::LazyObject{&make_morton},      b::LazyObject{&make_coo},
    b::LazyObject{&make_csr},       b::LazyObject{&make_csc},         b::LazyObject{&make_csf},
    b::LazyObject{&make_block_paged}, b::LazyObject{&make_composite}, b::LazyObject{&make_hilbert},
    b::LazyObject{&make_private},   b::LazyObject{&make_unknown},
};
// This confirms there is one class per variant but not their order; subclass() indexes by
// LayoutKind, so the entries must follow the variant order (Tiled, kind 3, reaches make_tiled).
static_assert(std::size(kSubclasses) == std::variant_size_v<core::LayoutDescriptor::Variant>);

// The class is made on the first call for its kind, and later calls return the cached object.
Borrowed subclass(LayoutKind kind) { return kSubclasses[static_cast<std::size_t>(kind)].get(); }

// Ref::borrow takes a new reference to the cached class, so the caller's Ref never owns the
// table's reference.
Ref tiled_type() { return Ref::borrow(subclass(LayoutKind::Tiled)); }

// --- module function ----------------------------------------------------------------------------

constexpr auto kTagKindSig = b::function_sig(
    "layout_tag_kind", "Classify a layout tag: 'invalid', 'named', 'private' or 'reserved'.", arg("tag"));

// The tag is read as std::uint8_t before layout_tag_kind classifies it.
Ref tag_kind(const Args<1>& args) { return b::to_py(layout_tag_kind(args.get<std::uint8_t>(kTagKindSig["tag"]))); }

// Registration order of the classes after layout_tag_kind, by variant.
constexpr LayoutKind kRegistrationOrder[] = {
    LayoutKind::RowMajor, LayoutKind::ColMajor,   LayoutKind::Strided,    LayoutKind::Tiled,
    LayoutKind::Morton,   LayoutKind::Hilbert,    LayoutKind::Coo,        LayoutKind::Csr,
    LayoutKind::Csc,      LayoutKind::Csf,        LayoutKind::BlockPaged, LayoutKind::Composite,
    LayoutKind::PrivateExtension, LayoutKind::Unknown,
};

}  // namespace

// The base class carries what every layout shares; the subclasses add only their constructors,
// getters and reprs, plus BlockPagedLayout's two validation methods.
b::ClassDef LayoutValue::class_def() {
  static PyGetSetDef getters[] = {
      b::getter<&get_tag>("tag", "The layout tag, 0-255."),
      b::getter<&get_name>("name", "The layout's name; 'extension' for private-extension and unknown layouts."),
      b::getter<&get_buffer_count>("buffer_count", "Buffers a tensor with this layout has, or None when not known."),
      b::getter<&get_is_dense>("is_dense", "True for the dense layouts, whose elements are directly addressable."),
      b::getter<&get_is_virtual>("is_virtual", "True only for a composite head, which owns no data buffer."),
      {}};
  static PyMethodDef methods[] = {b::method<kValidateShapeSig, &validate_against_shape>(), {}};
  static const PyType_Slot slots[] = {
      b::slot<&b::richcompare_slot<&compare_by_value<LayoutValue, &same_layout>>>(Py_tp_richcompare),
      b::slot<&b::hash_slot<&hash>>(Py_tp_hash),
      b::slot<&b::unary_slot<&base_repr>>(Py_tp_repr),
  };
  return {"Layout", "The memory layout of a tensor: a tag plus that layout's parameters.", methods, getters, slots,
          true};
}

// The class is chosen by the descriptor's kind, so a descriptor from core comes back as the
// matching subclass rather than plain Layout.
Ref layout_to_py(const core::LayoutDescriptor& layout) { return new_layout(subclass(layout.kind()), layout); }

bool is_layout(Borrowed obj) { return Type::is_instance(obj); }

// Any Layout instance is accepted, subclasses included, and the caller receives its own copy of
// the descriptor; anything else raises TypeError, not InvalidDescriptorError.
core::LayoutDescriptor extract_layout(Borrowed obj) {
  if (!is_layout(obj)) {
    b::raise_type_error(core::format(
        "layout must be a tervox.Layout instance (e.g. tervox.CsrLayout(nnz=4)), got {}", b::type_name(obj)));
  }
  return Type::value(obj).layout;
}

// The shared path by which core layout errors reach Python, used by built, the block-paged check
// and the open-composite refusal.
void layout_err(const core::Error& error) { errors::raise_invalid_descriptor(error.display()); }

core::CompositionRule parse_composition_rule_or_raise(std::string_view composition_rule,
                                                      std::optional<std::string_view> combine_op) {
  auto rule = parse_composition_rule(composition_rule, combine_op);
  if (!rule) b::raise_value_error(rule.error());
  return *rule;
}

// The function is added first, then Layout, then the subclasses; looking each subclass up here
// forces its creation if no earlier call made it.
void register_layouts(Borrowed module) {
  b::add_function<kTagKindSig, &tag_kind>(module);
  b::add(module, "Layout", Type::type());
  // kRegistrationOrder is not the variant order: Hilbert follows Morton here but sits after
  // Composite in kSubclasses. The class name is copied into a std::string so that c_str() yields a
  // null-terminated name.
  for (LayoutKind kind : kRegistrationOrder) {
    b::add(module, std::string(layout_class_name(kind)).c_str(), subclass(kind));
  }
}

}  // namespace tervox::python
