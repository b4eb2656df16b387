// arange, linspace and eye. This file builds with -ffp-contract=off: value i is i * step + start
// with the product rounded before the sum, on every processor.
#include "python/creation/ranges.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <utility>

#include "python/creation/fill.hpp"
#include "python/creation/owned.hpp"
#include "python/values/args.hpp"
#include "python/values/errors.hpp"

namespace tervox::python::creation {
namespace {

namespace b = binding;
using b::Borrowed;
using b::Ref;
using K = core::ElementKind;

// ceil((stop - start) / step) as a count: 0 when NaN or not above 0, saturated at 2^64 - 1 (which
// no buffer can hold, so byte_count refuses it). A quotient that comes out zero for a difference
// that is not (an infinite step, or one so large that the quotient underflows) still takes one
// step when its sign says the difference lies ahead.
std::uint64_t range_count(double start, double stop, double step) {
  const double difference = stop - start;
  const double quotient = difference / step;
  if (quotient == 0.0 && difference != 0.0) return std::signbit(quotient) ? 0 : 1;
  const double x = std::ceil(quotient);
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(x);
}

bool is_integer(double v) { return std::isfinite(v) && std::trunc(v) == v; }

// An integer argument: its value as binary64, and the int itself.
struct IntegerArg {
  double value;
  Ref exact;
};

// The value of an integer argument: an int (bool included), NumPy's bool or an object whose
// __index__ gives an int (NumPy integers), taken by that __index__, since an object may give
// __float__ another value. nullopt for anything else (floats, NumPy float scalars and arrays,
// Fraction, Decimal), whatever its value.
std::optional<IntegerArg> integer_value(Borrowed obj) {
  if (b::is_numpy_bool(obj)) {
    const bool v = b::from_py<bool>(obj);
    return IntegerArg{v ? 1.0 : 0.0, b::to_py(v ? 1 : 0)};
  }
  if (PyFloat_Check(obj.get())) return std::nullopt;
  Ref index = Ref::steal(PyNumber_Index(obj.get()));
  if (!index) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) b::throw_pending();
    PyErr_Clear();
    return std::nullopt;
  }
  const double value = b::from_py<double>(index);
  return IntegerArg{value, std::move(index)};
}

// Python int arithmetic, exact at any size.
Ref sub(Borrowed x, Borrowed y) { return b::check(PyNumber_Subtract(x.get(), y.get())); }
Ref add(Borrowed x, Borrowed y) { return b::check(PyNumber_Add(x.get(), y.get())); }
Ref mul(Borrowed x, Borrowed y) { return b::check(PyNumber_Multiply(x.get(), y.get())); }
Ref floor_div(Borrowed x, Borrowed y) { return b::check(PyNumber_FloorDivide(x.get(), y.get())); }
Ref neg(Borrowed x) { return b::check(PyNumber_Negative(x.get())); }
Ref ceil_div(Borrowed x, Borrowed y) { return neg(floor_div(neg(x), y)); }
bool less(Borrowed x, Borrowed y) { return b::check_status(PyObject_RichCompareBool(x.get(), y.get(), Py_LT)) == 1; }

// An int clamped to [0, limit].
std::uint64_t clamped_count(Borrowed x, std::uint64_t limit) {
  Ref zero = b::to_py(0);
  if (less(x, zero)) return 0;
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(x.get(), &overflow);
  if (small == -1 && PyErr_Occurred() != nullptr) b::throw_pending();
  if (overflow != 0) return limit;
  return std::min(static_cast<std::uint64_t>(small), limit);
}

// An int64 range of integer bounds, in exact integer arithmetic: binary64 holds integers
// exactly only below 2^53, and NumPy and range() give the exact integers. The values run
// monotonically, so those outside int64 (a bound beyond it) form a head and a tail that
// saturate as the binary64 conversion does: items [0, head) are head_value, [head, tail) are
// first + (i - head) x step in 64-bit wrapping arithmetic (every one of them inside int64), and
// [tail, count) are tail_value.
struct ExactRange {
  std::uint64_t count = 0;
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  std::int64_t head_value = 0;
  std::int64_t tail_value = 0;
  std::uint64_t first = 0;
  std::uint64_t step = 0;
};

ExactRange exact_range(Borrowed start, Borrowed stop, Borrowed step) {
  ExactRange r;
  Ref zero = b::to_py(0);
  Ref one = b::to_py(1);
  // ceil((stop - start) / step), 0 when not above 0, UINT64_MAX beyond (refused as too large).
  r.count = clamped_count(ceil_div(sub(stop, start), step), UINT64_MAX);
  if (r.count == 0) return r;
  Ref lowest = b::to_py(INT64_MIN);
  Ref highest = b::to_py(INT64_MAX);
  const bool rising = less(zero, step);
  // Rising: items below INT64_MIN, then those up to INT64_MAX; falling the other way round.
  Ref magnitude = rising ? Ref::borrow(step) : neg(step);
  Ref to_range = rising ? sub(lowest, start) : sub(start, highest);
  Ref to_far_end = rising ? sub(highest, start) : sub(start, lowest);
  r.head = clamped_count(ceil_div(to_range, magnitude), r.count);
  r.tail = std::max(r.head, clamped_count(add(floor_div(to_far_end, magnitude), one), r.count));
  r.head_value = rising ? INT64_MIN : INT64_MAX;
  r.tail_value = rising ? INT64_MAX : INT64_MIN;
  if (r.head < r.tail) {
    Ref head = b::to_py(r.head);
    r.first = static_cast<std::uint64_t>(b::from_py<std::int64_t>(add(start, mul(head, step))));
    Ref mask = b::to_py(UINT64_MAX);
    r.step = b::from_py<std::uint64_t>(b::check(PyNumber_And(step.get(), mask.get())));
  }
  return r;
}

void write_exact_range(std::int64_t* out, const ExactRange& r) {
  std::fill(out, out + r.head, r.head_value);
  for (std::uint64_t i = 0; i < r.tail - r.head; ++i) out[r.head + i] = static_cast<std::int64_t>(r.first + i * r.step);
  std::fill(out + r.tail, out + r.count, r.tail_value);
}

// Integer results of integer bounds take integer arithmetic when every binary64 step would be
// exact anyway (all magnitudes below 2^53): the same values, without converting each one. The
// bound is checked against 2^52 so that rounding in the check itself cannot let 2^53 + 1 pass.
bool write_exact_integers(core::ElementType type, std::byte* dst, std::uint64_t n, double lo, double s) {
  constexpr double kBound = 4503599627370496.0;  // 2^52
  if (!type.is_integer() || n == 0 || !is_integer(lo) || !is_integer(s)) return false;
  const double span = static_cast<double>(n - 1) * std::fabs(s);
  if (!(std::fabs(lo) + span < kBound)) return false;
  write_integer_steps(type, dst, n, static_cast<std::int64_t>(lo), static_cast<std::int64_t>(s));
  return true;
}

#define TV_EXAMPLE(code) "\n\n```python\n" code "\n```"

constexpr char kArangeDoc[] =
    "A new 1-D tensor of the values from `start` (0 when `stop` is omitted) in steps of `step` (default 1) "
    "up to, not including, `stop`.\n\n"
    "The dtype is int64 when the bounds and step are all integers and float64 otherwise; an explicit "
    "`dtype` overrides. Integer bounds and step with an int64 result give the exact integers; otherwise "
    "values are computed in binary64 and converted per element (integer types truncate and saturate)."
    TV_EXAMPLE("assert tervox.arange(5).shape == (5,) and tervox.arange(5).dtype == tervox.int64\n"
               "t = tervox.arange(0.0, 1.0, 0.25)\nassert t.shape == (4,) and t.dtype == tervox.float64");
constexpr char kLinspaceDoc[] =
    "A new 1-D tensor of `num` evenly spaced values from `start` to `stop`, `stop` included unless "
    "`endpoint=False`.\n\n"
    "The default dtype is float64."
    TV_EXAMPLE("assert tervox.linspace(0.0, 1.0, 5).shape == (5,)");
constexpr char kEyeDoc[] =
    "A new 2-D tensor with ones on the `k`-th diagonal and zeros elsewhere.\n\n"
    "`n_cols` defaults to `n_rows`; `k` > 0 is above the main diagonal, `k` < 0 below. The default dtype is "
    "float64."
    TV_EXAMPLE("t = tervox.eye(3)\nassert t.shape == (3, 3) and t.dtype == tervox.float64");

#undef TV_EXAMPLE

constexpr auto kArangeSig = b::function_sig("arange", kArangeDoc, b::arg("start"), b::arg("stop", "None"),
                                            b::arg("step", "None"), b::kwarg("dtype"), b::kwarg("device"));
constexpr auto kLinspaceSig =
    b::function_sig("linspace", kLinspaceDoc, b::arg("start"), b::arg("stop"), b::arg("num"), b::kwarg("dtype"),
                    b::kwarg("device"), b::kwarg("endpoint", "True"));
constexpr auto kEyeSig = b::function_sig("eye", kEyeDoc, b::arg("n_rows"), b::arg("n_cols", "None"),
                                         b::kwarg("k", "0"), b::kwarg("dtype"), b::kwarg("device"));

Ref arange(const b::Args<5>& a) {
  constexpr std::string_view kLabel = "tervox.arange()";
  Borrowed start = a.raw(kArangeSig["start"]);
  Borrowed stop = a.object(kArangeSig["stop"]);
  Borrowed step = a.object(kArangeSig["step"]);
  // 1. Bounds.
  double lo = 0.0;
  double hi = 0.0;
  if (stop) {
    lo = b::from_py<double>(start, a.where(kArangeSig["start"]));
    hi = b::from_py<double>(stop, a.where(kArangeSig["stop"]));
  } else {
    hi = b::from_py<double>(start, a.where(kArangeSig["start"]));
  }
  // 2. Step. A NaN step is not zero: it gives an empty range.
  double s = 1.0;
  if (step) {
    s = b::from_py<double>(step, a.where(kArangeSig["step"]));
    if (s == 0.0) errors::raise_invalid_descriptor("arange: step must not be zero");
  }
  // 3. Element type: by what the arguments are, not their values. Integer arguments give their
  // values as integers.
  // An explicit int64 takes int arguments as integers too, asking no other object for its
  // __index__.
  const Borrowed dtype = a.object(kArangeSig["dtype"]);
  core::ElementType type = dtype ? resolve_dtype(dtype) : core::ElementType{K::Int64};
  const std::pair<Borrowed, double*> given[] = {{start, stop ? &lo : &hi}, {stop, &hi}, {step, &s}};
  std::optional<IntegerArg> integers[std::size(given)];
  bool all_integers = type == K::Int64;
  for (std::size_t i = 0; i < std::size(given) && all_integers; ++i) {
    if (!given[i].first) continue;
    if (dtype && !PyLong_Check(given[i].first.get())) {
      all_integers = false;
      break;
    }
    integers[i] = integer_value(given[i].first);
    all_integers = integers[i].has_value();
  }
  if (!dtype && !all_integers) type = K::Float64;
  if (all_integers) {
    for (std::size_t i = 0; i < std::size(given); ++i) {
      if (integers[i]) *given[i].second = integers[i]->value;
    }
    if (s == 0.0) errors::raise_invalid_descriptor("arange: step must not be zero");
  }
  check_tier1(type);
  // Exact when every given bound is an integer and the result is int64.
  std::optional<ExactRange> exact;
  if (all_integers) {
    Ref zero = b::to_py(0);
    Ref one = b::to_py(1);
    Borrowed from = stop ? Borrowed(integers[0]->exact) : Borrowed(zero);
    Borrowed to = stop ? Borrowed(integers[1]->exact) : Borrowed(integers[0]->exact);
    Borrowed by = step ? Borrowed(integers[2]->exact) : Borrowed(one);
    exact = exact_range(from, to, by);
  }
  const std::uint64_t n = exact ? exact->count : range_count(lo, hi, s);
  const DeviceSelection device = resolve_device(a.object(kArangeSig["device"]));
  if (type.kind() == K::Bool) errors::raise_unsupported("arange does not support dtype=bool; use zeros/ones instead");
  BufferStore store = BufferStore::allocate(byte_count(type, n, kLabel));
  if (exact) {
    write_exact_range(reinterpret_cast<std::int64_t*>(store.data()), *exact);
  } else if (n == 1) {
    // The one value is start itself: an infinite step would make 0 x step NaN.
    write_values(type, store.data(), 1, [&](double) { return lo; });
  } else if (!write_exact_integers(type, store.data(), n, lo, s)) {
    write_values(type, store.data(), n, [&](double i) { return i * s + lo; });
  }
  return make_owned_tensor(std::move(store), type, {n}, device);
}

Ref linspace(const b::Args<6>& a) {
  constexpr std::string_view kLabel = "tervox.linspace()";
  const auto start = a.get<double>(kLinspaceSig["start"]);
  const auto stop = a.get<double>(kLinspaceSig["stop"]);
  const auto num = a.get<std::int64_t>(kLinspaceSig["num"]);
  const bool endpoint = a.get_or<bool>(kLinspaceSig["endpoint"], true);
  if (num < 0) errors::raise_invalid_descriptor(b::str_cat("linspace: num must be non-negative, got ", num));
  const core::ElementType type = resolve_dtype(a.object(kLinspaceSig["dtype"]));
  check_tier1(type);
  if (type.kind() == K::Bool) errors::raise_unsupported("linspace does not support dtype=bool");
  const DeviceSelection device = resolve_device(a.object(kLinspaceSig["device"]));
  const auto n = static_cast<std::uint64_t>(num);
  BufferStore store = BufferStore::allocate(byte_count(type, n, kLabel));
  if (n == 1) {
    write_values(type, store.data(), 1, [&](double) { return start; });
  } else if (n >= 2) {
    const double divisions = static_cast<double>(endpoint ? num - 1 : num);
    const double step = (stop - start) / divisions;
    write_values(type, store.data(), n, [&](double i) { return i * step + start; });
    // The last value is `stop` itself, not the rounded sum that would approach it.
    if (endpoint) write_values(type, store.data() + (n - 1) * element_size(type), 1, [&](double) { return stop; });
  }
  return make_owned_tensor(std::move(store), type, {n}, device);
}

Ref eye(const b::Args<5>& a) {
  constexpr std::string_view kLabel = "tervox.eye()";
  const auto n_rows = a.get<std::int64_t>(kEyeSig["n_rows"]);
  const auto n_cols_arg = a.get<std::optional<std::int64_t>>(kEyeSig["n_cols"]);
  const auto k = a.get_or<std::int64_t>(kEyeSig["k"], 0);
  if (n_rows < 0) errors::raise_invalid_descriptor(b::str_cat("eye: n_rows must be non-negative, got ", n_rows));
  const std::int64_t n_cols = n_cols_arg.value_or(n_rows);
  if (n_cols < 0) errors::raise_invalid_descriptor(b::str_cat("eye: n_cols must be non-negative, got ", n_cols));
  const core::ElementType type = resolve_dtype(a.object(kEyeSig["dtype"]));
  check_tier1(type);
  const DeviceSelection device = resolve_device(a.object(kEyeSig["device"]));
  std::vector<std::uint64_t> shape{static_cast<std::uint64_t>(n_rows), static_cast<std::uint64_t>(n_cols)};
  const std::uint64_t count = element_count(shape, kLabel);
  BufferStore store = BufferStore::allocate_zeroed(byte_count(type, count, kLabel));
  // Rows r with 0 <= r + k < n_cols, in 128 bits so that no k wraps.
  const __int128 first = std::max<__int128>(0, -static_cast<__int128>(k));
  const __int128 end = std::min<__int128>(n_rows, static_cast<__int128>(n_cols) - k);
  std::byte* data = store.data();
  if (type.kind() == K::Bool) {
    for (__int128 r = first; r < end; ++r) {
      const auto bit = static_cast<std::uint64_t>(r * n_cols + r + k);
      data[bit / 8] |= static_cast<std::byte>(1u << (bit % 8));
    }
  } else {
    const Element one = one_of(type);
    for (__int128 r = first; r < end; ++r) {
      const auto at = static_cast<std::uint64_t>(r * n_cols + r + k);
      std::memcpy(data + at * one.size, one.bytes.data(), one.size);
    }
  }
  return make_owned_tensor(std::move(store), type, std::move(shape), device);
}

}  // namespace

void add_range_functions(Borrowed module) {
  b::add_function<kArangeSig, arange>(module);
  b::add_function<kLinspaceSig, linspace>(module);
  b::add_function<kEyeSig, eye>(module);
}

}  // namespace tervox::python::creation
