#pragma once

// The one text formatter of the system (GCC 12 has no std::format).
//
// Placeholders: "{}" prints the next argument, "{N}" argument N (0-based); an
// optional ":spec" follows the index. Specs:
//   (none)        number in decimal, bool as "true"/"false", text as it is
//   "?"           text quoted: " and \ escaped by \, tab/CR/LF/NUL as \t \r \n \0,
//                 other control characters as \u{hex}; non-text as with no spec
//   "0NX" / "NX"  unsigned number in upper-case hex, zero- or space-padded to N
//   "0Nx" / "Nx"  the same in lower case
//   "02X?"        a byte list: "[00, 01, 0A, FF]"
// "{{" and "}}" print a brace. A placeholder that names a missing argument or
// has a spec it cannot read is copied to the output as written, so a faulty
// template shows up in the message instead of failing.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace tervox::core {

// A list of bytes for the "02X?" spec.
struct ByteList {
  std::span<const std::uint8_t> bytes;
};

class FormatArg {
 public:
  enum class Kind : std::uint8_t { Unsigned, Signed, Bool, Double, Text, Bytes };

  constexpr FormatArg(bool v) : kind_(Kind::Bool), u_(v ? 1 : 0) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  constexpr FormatArg(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Signed;
      i_ = static_cast<std::int64_t>(v);
    } else {
      kind_ = Kind::Unsigned;
      u_ = static_cast<std::uint64_t>(v);
    }
  }
  constexpr FormatArg(double v) : kind_(Kind::Double), d_(v) {}
  constexpr FormatArg(std::string_view v) : kind_(Kind::Text), text_(v) {}
  constexpr FormatArg(const char* v) : kind_(Kind::Text), text_(v) {}
  FormatArg(const std::string& v) : kind_(Kind::Text), text_(v) {}
  constexpr FormatArg(ByteList v) : kind_(Kind::Bytes), bytes_(v.bytes) {}

  [[nodiscard]] constexpr Kind kind() const { return kind_; }
  [[nodiscard]] constexpr std::uint64_t as_unsigned() const { return u_; }
  [[nodiscard]] constexpr std::int64_t as_signed() const { return i_; }
  [[nodiscard]] constexpr double as_double() const { return d_; }
  [[nodiscard]] constexpr std::string_view as_text() const { return text_; }
  [[nodiscard]] constexpr std::span<const std::uint8_t> as_bytes() const { return bytes_; }

 private:
  Kind kind_ = Kind::Unsigned;
  union {
    std::uint64_t u_ = 0;
    std::int64_t i_;
    double d_;
  };
  std::string_view text_;
  std::span<const std::uint8_t> bytes_;
};

// Appends the formatted text to `out`.
void format_to(std::string& out, std::string_view fmt, std::span<const FormatArg> args);

[[nodiscard]] std::string vformat(std::string_view fmt, std::span<const FormatArg> args);

template <class... Args>
[[nodiscard]] std::string format(std::string_view fmt, const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(false)};  // sentinel keeps the array non-empty
  return vformat(fmt, std::span<const FormatArg>(list, sizeof...(Args)));
}

// The "{:?}" rendering of a text, quotes included.
void quote_to(std::string& out, std::string_view text);
[[nodiscard]] std::string quote(std::string_view text);

// Debug rendering of an error case: "Name", "Name(v, ...)" or, when
// `field_names` (space-separated) is not empty, "Name { a: v, ... }". One
// value per character of `kinds`; render(out, kind) appends the next one, so
// each error layer keeps its own value kinds.
template <class Render>
[[nodiscard]] std::string debug_case(std::string_view name, std::string_view kinds, std::string_view field_names,
                                     Render&& render) {
  std::string out(name);
  if (kinds.empty()) return out;
  const bool named = !field_names.empty();
  out.append(named ? " { " : "(");
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i != 0) out.append(", ");
    if (named) {
      const std::size_t space = field_names.find(' ');
      out.append(field_names.substr(0, space));
      out.append(": ");
      field_names = space == std::string_view::npos ? std::string_view() : field_names.substr(space + 1);
    }
    render(out, kinds[i]);
  }
  out.append(named ? " }" : ")");
  return out;
}

}  // namespace tervox::core
