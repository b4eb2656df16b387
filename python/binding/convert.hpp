#pragma once
// Conversions between Python objects and C++ values.
//
// `from_py<T>(obj, where)` converts or throws PyError. `where` names the argument for messages
// ("f() argument 'x' must be int, not str"); a default `Where{}` gives "expected int, not str".
// Refusals: TypeError for a wrong type, OverflowError for an integer out of T's range.
// Supported T: every integer type (through __index__, so NumPy integers pass; floats do not),
// bool (True, False or a NumPy bool scalar), double, std::string_view (UTF-8 text, valid while the object
// lives), std::string, Copy, Borrowed (any object), Ref, std::optional<T> (None -> nullopt),
// std::vector<T> (any sequence except str, item by item), AtMost<T, Limit> (the same, read no
// further than Limit + 1 items).
// `to_py(value)` goes the other way for integers, bool, double, texts and Ref.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "python/binding/error.hpp"

namespace tervox::python::binding {

// What a value is, for messages: the function and the argument (or an item of it).
struct Where {
  std::string_view function;  // "from_tag" (the message adds "()")
  std::string_view argument;  // "tag"
  Py_ssize_t item = -1;       // index inside a list argument, or -1
};

// "from_tag() argument 'tag'", "argument 'tag'" or "" (no context).
std::string describe(const Where& where);
// Raises TypeError "<where> must be <expected>, not <type name>".
[[noreturn]] void raise_wrong_type(const Where& where, std::string_view expected, Borrowed got);
// The bare type name of an object ("int").
std::string type_name(Borrowed obj);

// NumPy's bool scalar ("numpy.bool_", "numpy.bool" from 2.0), which counts as a bool wherever a
// Python bool does, although it has no __index__.
bool is_numpy_bool(Borrowed obj);

// The three values of a `copy` argument: None, False, True.
enum class Copy : std::uint8_t { IfNeeded, Never, Always };

template <class T>
struct Convert;  // specialised below; add a specialisation for a type of your own

template <class T>
T from_py(Borrowed obj, const Where& where = {}) {
  return Convert<T>::from(obj, where);
}

namespace detail {
[[noreturn]] void raise_out_of_range(const Where& where, std::string_view range);
// The value as a 64-bit integer through __index__; `negative` tells which member holds it.
struct WideInt {
  bool negative;
  std::uint64_t magnitude_or_value;  // the value itself when not negative
  std::int64_t signed_value;         // valid when negative
  bool too_large;                    // beyond 64 bits either way
};
WideInt read_integer(Borrowed obj, const Where& where);
std::string range_text(long long lo, unsigned long long hi);
}  // namespace detail

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct Convert<T> {
  static T from(Borrowed obj, const Where& where) {
    detail::WideInt v = detail::read_integer(obj, where);
    using L = std::numeric_limits<T>;
    bool fits;
    if (v.too_large) {
      fits = false;
    } else if (v.negative) {
      fits = std::is_signed_v<T> && v.signed_value >= static_cast<std::int64_t>(L::min());
    } else {
      fits = v.magnitude_or_value <= static_cast<std::uint64_t>(L::max());
    }
    if (!fits) {
      detail::raise_out_of_range(where, detail::range_text(static_cast<long long>(L::min()),
                                                           static_cast<unsigned long long>(L::max())));
    }
    return v.negative ? static_cast<T>(v.signed_value) : static_cast<T>(v.magnitude_or_value);
  }
};

template <>
struct Convert<bool> {
  static bool from(Borrowed obj, const Where& where);
};
template <>
struct Convert<double> {
  static double from(Borrowed obj, const Where& where);
};
template <>
struct Convert<std::string_view> {
  static std::string_view from(Borrowed obj, const Where& where);
};
template <>
struct Convert<std::string> {
  static std::string from(Borrowed obj, const Where& where) {
    return std::string(Convert<std::string_view>::from(obj, where));
  }
};
template <>
struct Convert<Copy> {
  static Copy from(Borrowed obj, const Where& where);
  static Copy absent() { return Copy::IfNeeded; }
};
template <>
struct Convert<Borrowed> {
  static Borrowed from(Borrowed obj, const Where&) { return obj; }
};
template <>
struct Convert<Ref> {
  static Ref from(Borrowed obj, const Where&) { return Ref::borrow(obj); }
};
template <class T>
struct Convert<std::optional<T>> {
  static std::optional<T> from(Borrowed obj, const Where& where) {
    if (!obj || obj.is_none()) return std::nullopt;
    return Convert<T>::from(obj, where);
  }
};

// A list argument: any sequence except str (bytes and bytearray count as sequences of ints).
// Its length is asked first and no item past it is fetched; the items are fetched and converted
// one at a time, so the first bad item ends the read and a sequence that only claims to be vast
// (range(2**62), a NumPy array passed as a shape) costs no more than the items actually read.

// What len() of a sequence argument claims: SIZE_MAX when it does not fit in Py_ssize_t
// (range(2**64)); TypeError naming the argument for a text string or a non-sequence.
std::size_t sequence_length(Borrowed obj, const Where& where);

// A list argument of which at most `limit + 1` items were read: a sequence longer than the limit
// gives the first limit + 1 items, so the caller's own checks of items and of their number run as
// they would on the whole list, and `length` gives the number for its message.
template <class T>
struct ListPrefix {
  std::vector<T> items;
  std::size_t length = 0;  // as sequence_length gives it
  std::size_t limit = 0;
  bool too_long() const noexcept { return length > limit; }
};

inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

namespace detail {
// Hands items 0, 1, ... of a sequence of `length` items to `take(item, where_of_item)`, at most
// limit + 1 of them, until `take` returns false.
// Items read between two looks for a signal: a sequence written in C (a broadcast NumPy array)
// hands out items without running the interpreter's own checks, and a few thousand of them take
// well under a millisecond.
inline constexpr std::size_t kItemsPerSignalCheck = 4096;
template <class Take>
void fetch_items(Borrowed obj, const Where& where, std::size_t length, std::size_t limit, Take&& take) {
  std::size_t count = limit == kNoLimit ? length : std::min(length, limit + 1);
  count = std::min(count, static_cast<std::size_t>(PY_SSIZE_T_MAX));
  Where at = where;
  for (std::size_t i = 0; i < count; ++i) {
    if (i % kItemsPerSignalCheck == kItemsPerSignalCheck - 1 && PyErr_CheckSignals() != 0) throw_pending();
    at.item = static_cast<Py_ssize_t>(i);
    if (!take(check(PySequence_GetItem(obj.get(), at.item)), at)) break;
  }
}
// A reservation for the items of a list argument that no claimed length can inflate.
inline std::size_t reservation(std::size_t length, std::size_t limit) {
  constexpr std::size_t kReserveCap = 4096;
  return std::min({length, limit == kNoLimit ? limit : limit + 1, kReserveCap});
}
}  // namespace detail

// The first items of a list argument, each converted to T (its refusal names the item). The read
// also ends after the first item that `fits` refuses, which is kept, so that the caller refuses it
// where its own checks put it.
struct AnyItem {
  template <class T>
  bool operator()(const T&) const noexcept {
    return true;
  }
};
template <class T, class Fits = AnyItem>
ListPrefix<T> read_list(Borrowed obj, const Where& where, std::size_t limit, Fits&& fits = {}) {
  ListPrefix<T> out;
  out.length = sequence_length(obj, where);
  out.limit = limit;
  out.items.reserve(detail::reservation(out.length, limit));
  detail::fetch_items(obj, where, out.length, limit, [&](Ref item, const Where& at) {
    out.items.push_back(Convert<T>::from(item, at));
    return fits(out.items.back());
  });
  return out;
}

template <class T>
struct Convert<std::vector<T>> {
  static std::vector<T> from(Borrowed obj, const Where& where) { return read_list<T>(obj, where, kNoLimit).items; }
};

// A list argument read as read_list does with a limit known at compile time, for Args::get:
// `a.get<b::AtMost<std::int32_t, 2>>(kSig["pair"])`.
template <class T, std::size_t Limit>
struct AtMost : ListPrefix<T> {};
template <class T, std::size_t Limit>
struct Convert<AtMost<T, Limit>> {
  static AtMost<T, Limit> from(Borrowed obj, const Where& where) { return {read_list<T>(obj, where, Limit)}; }
};

// The bytes of a `bytes` object (subclasses accepted), valid while the object lives.
// Anything else (bytearray, memoryview, ...) raises TypeError naming the argument.
std::span<const std::byte> bytes_of(Borrowed obj, const Where& where = {});

// The most bytes a byte-string argument holds: a descriptor, and a layout payload inside one,
// records its length in 32 bits, and a longer sequence would be read item by item for minutes.
inline constexpr std::size_t kMaxByteString = UINT32_MAX;

// A byte string of at most `limit` bytes: bytes and bytearray (and subclasses) copied whole; str
// refused; any other sequence item by item, each an integer 0..255. A longer one is not read at
// all: `bytes` stays empty and `length` holds its length (kNoLimit beyond Py_ssize_t).
struct ByteString {
  std::vector<std::byte> bytes;
  std::size_t length = 0;
  std::size_t limit = 0;
  bool too_long() const noexcept { return length > limit; }
};
ByteString read_byte_string(Borrowed obj, const Where& where, std::size_t limit);

// The bytes read; raises ValueError naming `where` when the string was too long to be read.
std::vector<std::byte> checked_bytes(ByteString read, const Where& where = {});

// read_byte_string with kMaxByteString (stream sources); a longer one raises ValueError.
std::vector<std::byte> byte_string(Borrowed obj, const Where& where = {});

// A list or byte-string length as messages give it: the number, or "more than 2^63 - 1" in
// digits for a length beyond Py_ssize_t.
std::string length_text(std::size_t length);

// A contiguous read-only view of any buffer-protocol exporter, released on destruction.
class BufferView {
 public:
  // Returns nullopt (no error set) when `obj` does not export a buffer; a failing export of
  // an object that claims to be an exporter throws PyError.
  static std::optional<BufferView> of(Borrowed obj);
  BufferView(BufferView&& other) noexcept;
  BufferView& operator=(BufferView&&) = delete;
  BufferView(const BufferView&) = delete;
  ~BufferView();
  std::span<const std::byte> bytes() const;

 private:
  BufferView();
  // On the heap: some exporters tell views apart by address, so a view never moves.
  std::unique_ptr<Py_buffer> view_;
  bool held_ = false;
};

// C++ values to new Python objects.
Ref to_py(bool v);
Ref to_py(double v);
Ref to_py(std::string_view v);
inline Ref to_py(const std::string& v) { return to_py(std::string_view(v)); }
inline Ref to_py(const char* v) { return to_py(std::string_view(v)); }
inline Ref to_py(Ref v) { return v; }
inline Ref to_py(Borrowed v) { return Ref::borrow(v); }
template <std::integral T>
  requires(!std::same_as<T, bool>)
Ref to_py(T v) {
  if constexpr (std::is_signed_v<T>) {
    return check(PyLong_FromLongLong(static_cast<long long>(v)));
  } else {
    return check(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
  }
}
// Raw bytes to a new `bytes` object.
Ref bytes_to_py(std::span<const std::byte> bytes);

// Small text builder for messages (no std::format in this tool chain):
//   str_cat("need ", n, " bytes, got ", got)
namespace detail {
inline void append(std::string& out, std::string_view s) { out.append(s); }
inline void append(std::string& out, const char* s) { out.append(s); }
inline void append(std::string& out, const std::string& s) { out.append(s); }
inline void append(std::string& out, char c) { out.push_back(c); }
inline void append(std::string& out, bool b) { out.append(b ? "true" : "false"); }
template <std::integral T>
void append(std::string& out, T v) {
  out.append(std::to_string(v));
}
}  // namespace detail
template <class... A>
std::string str_cat(const A&... parts) {
  std::string out;
  (detail::append(out, parts), ...);
  return out;
}

}  // namespace tervox::python::binding
