#include "core/format.hpp"

#include <charconv>
#include <optional>

namespace tervox::core {
namespace {

struct Spec {
  bool debug = false;      // '?'
  bool hex = false;        // 'x' or 'X'
  bool upper = false;      // 'X'
  bool zero_pad = false;   // leading '0'
  std::size_t width = 0;
};

// Reads the text after ':' up to the closing brace; nullopt when it is not a spec we know.
std::optional<Spec> parse_spec(std::string_view s) {
  Spec spec;
  std::size_t i = 0;
  // Parts are read in a fixed order: an optional '0', width digits, 'x' or 'X', then '?'. "02X?"
  // gives zero_pad, width 2, upper hex and debug, and any leftover character rejects the spec.
  if (i < s.size() && s[i] == '0') {
    spec.zero_pad = true;
    ++i;
  }
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    spec.width = spec.width * 10 + static_cast<std::size_t>(s[i] - '0');
    // Width is capped at 64, which also keeps the running product from overflowing on a long digit
    // run.
    if (spec.width > 64) return std::nullopt;
    ++i;
  }
  if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) {
    spec.hex = true;
    spec.upper = s[i] == 'X';
    ++i;
  }
  if (i < s.size() && s[i] == '?') {
    spec.debug = true;
    ++i;
  }
  if (i != s.size()) return std::nullopt;
  // Padding applies only to hex, so "02" or a bare "0" without x or X is rejected.
  if ((spec.zero_pad || spec.width != 0) && !spec.hex) return std::nullopt;
  return spec;
}

void append_padded(std::string& out, std::string_view digits, const Spec& spec) {
  // Pads on the left and never truncates: 0xABC under "02X" stays ABC.
  if (digits.size() < spec.width) out.append(spec.width - digits.size(), spec.zero_pad ? '0' : ' ');
  out.append(digits);
}

void append_hex(std::string& out, std::uint64_t v, const Spec& spec) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  (void)ec;  // 16 digits always suffice for 64 bits
  if (spec.upper) {
    for (char* p = buf; p != end; ++p) {
      if (*p >= 'a' && *p <= 'f') *p = static_cast<char>(*p - 'a' + 'A');
    }
  }
  append_padded(out, std::string_view(buf, static_cast<std::size_t>(end - buf)), spec);
}

template <class T>
void append_decimal(std::string& out, T v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 32 characters hold any 64-bit integer and any shortest double
  out.append(buf, static_cast<std::size_t>(end - buf));
}

// Returns false when the argument cannot take the spec; the caller then copies the placeholder.
bool append_arg(std::string& out, const FormatArg& arg, const Spec& spec) {
  using Kind = FormatArg::Kind;
  if (arg.kind() == Kind::Bytes) {
    // A byte list needs both hex and '?'. Each byte is padded by the same spec, and an empty list
    // gives "[]".
    if (!spec.hex || !spec.debug) return false;
    out.push_back('[');
    bool first = true;
    for (std::uint8_t b : arg.as_bytes()) {
      if (!first) out.append(", ");
      first = false;
      append_hex(out, b, spec);
    }
    out.push_back(']');
    return true;
  }
  if (spec.hex) {
    // Hex is only for unsigned values and, outside byte lists, cannot combine with '?'; signed -1
    // under "02X" is copied as written.
    if (arg.kind() != Kind::Unsigned || spec.debug) return false;
    append_hex(out, arg.as_unsigned(), spec);
    return true;
  }
  // Without hex, the debug flag matters only for text; numbers and bools print as with no spec.
  switch (arg.kind()) {
    case Kind::Unsigned: append_decimal(out, arg.as_unsigned()); return true;
    case Kind::Signed: append_decimal(out, arg.as_signed()); return true;
    case Kind::Bool: out.append(arg.as_unsigned() != 0 ? "true" : "false"); return true;
    case Kind::Double: append_decimal(out, arg.as_double()); return true;
    case Kind::Text:
      if (spec.debug) {
        quote_to(out, arg.as_text());
      } else {
        out.append(arg.as_text());
      }
      return true;
    case Kind::Bytes: break;
  }
  return false;
}

void append_escaped_code_point(std::string& out, std::uint32_t cp) {
  out.append("\\u{");
  append_hex(out, cp, Spec{});
  out.push_back('}');
}

}  // namespace

void format_to(std::string& out, std::string_view fmt, std::span<const FormatArg> args) {
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < fmt.size()) {
    const char c = fmt[i];
    // A closing brace is special only when doubled; a lone '}' falls through as ordinary text.
    if (c == '}' && i + 1 < fmt.size() && fmt[i + 1] == '}') {
      out.push_back('}');
      i += 2;
      continue;
    }
    if (c != '{') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '{') {
      out.push_back('{');
      i += 2;
      continue;
    }
    const std::size_t close = fmt.find('}', i);
    if (close == std::string_view::npos) {
      out.append(fmt.substr(i));
      return;
    }
    const std::string_view body = fmt.substr(i + 1, close - i - 1);
    const std::string_view whole = fmt.substr(i, close - i + 1);
    i = close + 1;

    const std::size_t colon = body.find(':');
    const std::string_view index_text = body.substr(0, colon);
    std::size_t index = next;
    if (!index_text.empty()) {
      auto [p, ec] = std::from_chars(index_text.data(), index_text.data() + index_text.size(), index);
      if (ec != std::errc() || p != index_text.data() + index_text.size()) {
        out.append(whole);
        continue;
      }
    } else {
      // The automatic counter advances only for an empty index, even if the placeholder later
      // fails. Explicit indexes leave it alone, so in "{} {0} {}" the last placeholder takes
      // argument 1.
      ++next;
    }
    const std::optional<Spec> spec =
        colon == std::string_view::npos ? std::optional<Spec>(Spec{}) : parse_spec(body.substr(colon + 1));
    if (!spec || index >= args.size()) {
      out.append(whole);
      continue;
    }
    // Output is rolled back to this mark before the placeholder is copied, so a rejected argument
    // leaves no partial text.
    const std::size_t mark = out.size();
    if (!append_arg(out, args[index], *spec)) {
      out.resize(mark);
      out.append(whole);
    }
  }
}

std::string vformat(std::string_view fmt, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16);
  format_to(out, fmt, args);
  return out;
}

void quote_to(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    switch (b) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\t': out.append("\\t"); continue;
      case '\r': out.append("\\r"); continue;
      case '\n': out.append("\\n"); continue;
      case '\0': out.append("\\0"); continue;
      default: break;
    }
    if (b < 0x20 || b == 0x7F) {
      append_escaped_code_point(out, b);
      continue;
    }
    // C1 controls U+0080..U+009F arrive as C2 80..C2 9F.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        append_escaped_code_point(out, next);
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(b));
  }
  out.push_back('"');
}

std::string quote(std::string_view text) {
  std::string out;
  quote_to(out, text);
  return out;
}

}  // namespace tervox::core
