// zeros, ones, full, empty and their _like forms: new dense row-major tensors whose every byte
// is written here, straight into the result's owned store.
#include "python/creation/creation.hpp"

#include <string_view>

#include "python/creation/fill.hpp"
#include "python/creation/owned.hpp"
#include "python/creation/ranges.hpp"
#include "python/interop/numpy_import.hpp"
#include "python/tensor/tensor.hpp"
#include "python/values/device.hpp"
#include "python/values/errors.hpp"

namespace tervox::python {
namespace {

namespace b = binding;
using b::Borrowed;
using b::Ref;
using creation::Element;

// Value is never used for the fill itself: filled_store reduces it to Zero or One whenever the
// converted value allows.
enum class Fill { Zero, One, Value };

// The data store of `count` elements: zero pages, ones, or `value` converted once (even for no
// elements, so that an unconvertible value is refused for an empty shape too).
BufferStore filled_store(core::ElementType type, std::uint64_t count, std::size_t bytes, Fill fill, Borrowed value,
                         const b::Where& where) {
  // A bool value is read as a Python truth value rather than encoded as a number. False gives zero
  // pages; True is written with fill_bool_ones.
  const bool is_bool = type.kind() == core::ElementKind::Bool;
  Element element;
  if (fill == Fill::Value) {
    if (is_bool) {
      // For example, full([3], False) returns a zeroed three-byte store at once, without writing
      // anything.
      if (!b::from_py<bool>(value, where)) return BufferStore::allocate_zeroed(bytes);
      fill = Fill::One;
    } else {
      // The value is converted here even when count is 0, so a value that does not fit `type`
      // raises with `where` pointing at fill_value.
      element = creation::encode_number(type, value, where);
      // Zero bits need no writing: the block's pages come zeroed.
      if (element.all_zero()) return BufferStore::allocate_zeroed(bytes);
    }
  }
  // Zero covers zeros, empty and their _like forms, so an empty tensor's memory is zeroed just
  // like zeros'.
  if (fill == Fill::Zero) return BufferStore::allocate_zeroed(bytes);
  // Allocated without zeroing, since every one of its bytes is overwritten just below.
  BufferStore store = BufferStore::allocate(bytes);
  if (is_bool) {
    creation::fill_bool_ones(store.data(), count);
  } else {
    // ones uses the type's own encoding of one, so ones([2], dtype=int32) repeats a 4-byte one
    // twice; full uses the element encoded above.
    const Element& repeated = fill == Fill::One ? creation::one_of(type) : element;
    creation::fill_repeated(store.data(), static_cast<std::size_t>(count), repeated);
  }
  return store;
}

// What one shape-taking function is: its fill and the label its shape errors carry.
struct ShapeFunction {
  // How the store is filled, before filled_store reduces Value.
  Fill fill;
  // The function name that shape and size errors quote.
  std::string_view label;
};

constexpr ShapeFunction kZeros{Fill::Zero, "tervox.zeros()"};
constexpr ShapeFunction kOnes{Fill::One, "tervox.ones()"};
// empty shares zeros' fill, so the two differ only in the label their errors carry.
constexpr ShapeFunction kEmpty{Fill::Zero, "tervox.empty()"};
constexpr ShapeFunction kZerosLike{Fill::Zero, "tervox.zeros_like()"};
constexpr ShapeFunction kOnesLike{Fill::One, "tervox.ones_like()"};
constexpr ShapeFunction kEmptyLike{Fill::Zero, "tervox.empty_like()"};
constexpr ShapeFunction kFull{Fill::Value, "tervox.full()"};
constexpr ShapeFunction kFullLike{Fill::Value, "tervox.full_like()"};

// Computes the element count, then the byte count, then fills the store; the shape is moved into
// the tensor only after all three have succeeded.
Ref build(const ShapeFunction& f, core::ElementType type, DeviceSelection device, std::vector<std::uint64_t> shape,
          Borrowed value, const b::Where& value_where) {
  // For example, shape [3, 4] of float64 gives 12 elements and 96 bytes. Both helpers take the
  // label, so a size they reject raises an error naming the calling function.
  const std::uint64_t count = creation::element_count(shape, f.label);
  const std::size_t bytes = creation::byte_count(type, count, f.label);
  BufferStore store = filled_store(type, count, bytes, f.fill, value, value_where);
  return creation::make_owned_tensor(std::move(store), type, std::move(shape), device);
}

// Appends a fenced Python example by string-literal concatenation; it is undefined again once the
// docstrings are built.
#define TV_EXAMPLE(code) "\n\n```python\n" code "\n```"

constexpr char kZerosDoc[] =
    "A new tensor of `shape` whose elements are all zero.\n\n"
    "The default dtype is float64; `device` only labels the host buffer."
    TV_EXAMPLE("t = tervox.zeros([3, 4])\nassert t.shape == (3, 4) and t.dtype == tervox.float64");
constexpr char kOnesDoc[] =
    "A new tensor of `shape` whose elements are all one.\n\n"
    "The default dtype is float64; `device` only labels the host buffer."
    TV_EXAMPLE("t = tervox.ones([2], dtype=tervox.int32)\nassert t.shape == (2,) and t.dtype == tervox.int32");
constexpr char kFullDoc[] =
    "A new tensor of `shape` whose elements are all `fill_value`.\n\n"
    "Without `dtype` the type is inferred from `fill_value`: bool for a bool, complex128 for a complex, "
    "float64 for a float, int64 for an int; any other value needs an explicit `dtype`."
    TV_EXAMPLE("t = tervox.full([2, 2], 7)\nassert t.shape == (2, 2) and t.dtype == tervox.int64");
constexpr char kEmptyDoc[] =
    "A new tensor of `shape` whose contents the caller must not rely on.\n\n"
    "The default dtype is float64. The buffer is zero-initialized, although an empty tensor's contents "
    "are unspecified."
    TV_EXAMPLE("t = tervox.empty([5])\nassert t.shape == (5,) and t.dtype == tervox.float64");
constexpr char kZerosLikeDoc[] =
    "A new dense tensor of zeros with the same shape and dtype as `x`.\n\n"
    "`dtype` and `device` override the source tensor's values when given."
    TV_EXAMPLE("t = tervox.zeros_like(tervox.ones([2, 3], dtype=tervox.float32))\n"
               "assert t.shape == (2, 3) and t.dtype == tervox.float32");
constexpr char kOnesLikeDoc[] =
    "A new dense tensor of ones with the same shape and dtype as `x`.\n\n"
    "`dtype` and `device` override the source tensor's values when given."
    TV_EXAMPLE("t = tervox.ones_like(tervox.zeros([4]), dtype=tervox.int8)\n"
               "assert t.shape == (4,) and t.dtype == tervox.int8");
constexpr char kFullLikeDoc[] =
    "A new dense tensor filled with `fill_value`, with the same shape and dtype as `x`.\n\n"
    "`dtype` and `device` override the source tensor's values when given; the dtype is never inferred "
    "from `fill_value`."
    TV_EXAMPLE("t = tervox.full_like(tervox.zeros([2]), 2.5)\nassert t.shape == (2,) and t.dtype == tervox.float64");
constexpr char kEmptyLikeDoc[] =
    "A new dense tensor with the same shape and dtype as `x`, zero-initialized like `zeros_like`.\n\n"
    "`dtype` and `device` override the source tensor's values when given."
    TV_EXAMPLE("t = tervox.empty_like(tervox.zeros([3]))\nassert t.shape == (3,) and t.dtype == tervox.float64");

#undef TV_EXAMPLE

// shape and fill_value are positional; dtype and device are keyword-only.
constexpr auto kZerosSig = b::function_sig("zeros", kZerosDoc, b::arg("shape"), b::kwarg("dtype"), b::kwarg("device"));
constexpr auto kOnesSig = b::function_sig("ones", kOnesDoc, b::arg("shape"), b::kwarg("dtype"), b::kwarg("device"));
constexpr auto kFullSig = b::function_sig("full", kFullDoc, b::arg("shape"), b::arg("fill_value"), b::kwarg("dtype"),
                                          b::kwarg("device"));
constexpr auto kEmptySig = b::function_sig("empty", kEmptyDoc, b::arg("shape"), b::kwarg("dtype"), b::kwarg("device"));
constexpr auto kZerosLikeSig =
    b::function_sig("zeros_like", kZerosLikeDoc, b::arg("x"), b::kwarg("dtype"), b::kwarg("device"));
constexpr auto kOnesLikeSig =
    b::function_sig("ones_like", kOnesLikeDoc, b::arg("x"), b::kwarg("dtype"), b::kwarg("device"));
constexpr auto kFullLikeSig = b::function_sig("full_like", kFullLikeDoc, b::arg("x"), b::arg("fill_value"),
                                              b::kwarg("dtype"), b::kwarg("device"));
constexpr auto kEmptyLikeSig =
    b::function_sig("empty_like", kEmptyLikeDoc, b::arg("x"), b::kwarg("dtype"), b::kwarg("device"));

// zeros, ones, empty: (shape, *, dtype, device).
template <const ShapeFunction& F, const auto& S>
Ref from_shape(const b::Args<3>& a) {
  // The shape items are read first but parsed only after dtype and device resolve, so a bad dtype
  // or device is reported before a bad dimension.
  const auto dims = a.get<ShapeItems>(S["shape"]);
  const core::ElementType type = resolve_dtype(a.object(S["dtype"]));
  // Rejects unsupported element types before any memory is allocated.
  check_tier1(type);
  const DeviceSelection device = resolve_device(a.object(S["device"]));
  // No fill value is passed: these functions never use Fill::Value, so filled_store never reads
  // it.
  return build(F, type, device, parse_static_shape(dims, F.label), nullptr, {});
}

// The element type `full` takes from its value when no dtype is given.
core::ElementType inferred_type(Borrowed value) {
  // Bool is tested before int because a Python bool is also an int; otherwise full([1], True)
  // would become int64.
  if (PyBool_Check(value.get())) return core::ElementKind::Bool;
  if (PyComplex_Check(value.get())) return core::ElementKind::Complex128;
  if (PyFloat_Check(value.get())) return core::ElementKind::Float64;
  if (PyLong_Check(value.get())) return core::ElementKind::Int64;
  // Any other value, such as a str or None, is refused.
  errors::raise_invalid_descriptor(
      b::str_cat("cannot infer dtype from fill_value of type '", b::type_name(value), "'"));
}

// full: (shape, fill_value, *, dtype, device).
Ref full(const b::Args<4>& a) {
  const auto dims = a.get<ShapeItems>(kFullSig["shape"]);
  Borrowed value = a.raw(kFullSig["fill_value"]);
  Borrowed dtype = a.object(kFullSig["dtype"]);
  // An explicit dtype wins; inference applies only when no dtype object is given. For example,
  // full([2, 2], 7) becomes int64.
  const core::ElementType type = dtype ? resolve_dtype(dtype) : inferred_type(value);
  check_tier1(type);
  const DeviceSelection device = resolve_device(a.object(kFullSig["device"]));
  // The value's location is passed on, so a conversion failure names fill_value.
  return build(kFull, type, device, parse_static_shape(dims, kFull.label), value, a.where(kFullSig["fill_value"]));
}

// The _like forms: the source's element type and device unless overridden, always its shape.
Ref like(const ShapeFunction& f, const b::Instance<Tensor>& x, Borrowed dtype, Borrowed device_arg, Borrowed value,
         const b::Where& value_where) {
  // Only the shape is taken from the source, so the result is dense row-major even when the
  // source's layout is not.
  const core::TensorDescriptor& source = x.value->descriptor;
  const core::ElementType type = dtype ? resolve_dtype(dtype) : source.element_type();
  check_tier1(type);
  DeviceSelection device;
  if (device_arg) {
    device = resolve_device(device_arg);
  } else {
    // The source's device tag and memory class are kept; the rest of its DeviceValue is not used.
    const DeviceValue d = x.value->device_value();
    device = {d.device_tag, d.memory_class};
  }
  return build(f, type, device, source.shape(), value, value_where);
}

template <const ShapeFunction& F, const auto& S>
Ref from_tensor(const b::Args<3>& a) {
  // zeros_like, ones_like and empty_like never fill with a value, so none is passed.
  return like(F, a.get<b::Instance<Tensor>>(S["x"]), a.object(S["dtype"]), a.object(S["device"]), nullptr, {});
}

// Unlike full, the dtype is never inferred from fill_value; it falls back to the source's element
// type.
Ref full_like(const b::Args<4>& a) {
  constexpr auto fill_value = kFullLikeSig["fill_value"];
  return like(kFullLike, a.get<b::Instance<Tensor>>(kFullLikeSig["x"]), a.object(kFullLikeSig["dtype"]),
              a.object(kFullLikeSig["device"]), a.raw(fill_value), a.where(fill_value));
}

}  // namespace

void register_creation(Borrowed module) {
  b::add_function<kZerosSig, from_shape<kZeros, kZerosSig>>(module);
  b::add_function<kOnesSig, from_shape<kOnes, kOnesSig>>(module);
  b::add_function<kFullSig, full>(module);
  b::add_function<kEmptySig, from_shape<kEmpty, kEmptySig>>(module);
  b::add_function<kZerosLikeSig, from_tensor<kZerosLike, kZerosLikeSig>>(module);
  b::add_function<kOnesLikeSig, from_tensor<kOnesLike, kOnesLikeSig>>(module);
  b::add_function<kFullLikeSig, full_like>(module);
  b::add_function<kEmptyLikeSig, from_tensor<kEmptyLike, kEmptyLikeSig>>(module);
  creation::add_range_functions(module);  // arange, linspace, eye
  // asarray and from_dlpack are registered here as well, because they are creation functions too.
  register_asarray(module);
  register_from_dlpack(module);
}

}  // namespace tervox::python
