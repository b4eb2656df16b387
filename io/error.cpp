/*
 * Renders errors from one table indexed by the error number, whose rows hold a case's name, the
 * kinds of its payload fields, their names and a display template. display_to walks a row's kinds
 * string to turn stored payloads into format arguments in order, and debug walks the same string
 * to print each field. A row's kinds must therefore match what that case's builder stores.
 * PlatformError renders its own text, which is placed into the Io row's template.
 */
#include "io/error.hpp"

#include <cstring>

#include "core/format.hpp"

namespace tervox::io {
namespace {

// Per case: name, field kinds in declaration order, field names and the display template.
// Kinds: u unsigned, s static text, t owned text, p platform error, c core error.
struct CaseInfo {
  const char* name;
  const char* kinds;
  const char* field_names;
  const char* text;
};

// Rows must stay in ErrorCode order, because info() indexes by the code's number; adding or moving
// a case means changing this table in step.
constexpr CaseInfo kCases[kErrorCaseCount] = {
    {"Io", "p", "", "I/O error: {0}"},
    {"Format", "c", "", "format error: {0}"},
    {"UnexpectedEof", "", "", "unexpected end of stream"},
    {"InvalidFrameHeader", "t", "", "invalid frame header: {0}"},
    {"BufferCountMismatch", "uu", "declared actual", "buffer count mismatch: descriptor declares {0}, got {1}"},
    {"BufferSizeMismatch", "uuu", "index declared actual", "buffer[{0}] size mismatch: declared {1}, got {2}"},
    {"FrameTooLarge", "suu", "what size limit", "frame too large: {0} = {1}, limit = {2}"},
    {"InvalidCrossMachineSyncMode", "uu", "index sync_mode",
     "buffer[{0}] sync_mode 0x{1:02X} is invalid for cross-machine transport (must be 0x00 ProducerSynced)"},
    {"TornComposite", "uu", "declared received",
     "torn composite: head declares {0} member(s), stream ended after {1}"},
    {"CompositeNestingTooDeep", "u", "limit", "composite nesting too deep: exceeded limit of {0}"},
    {"NotCompositeHead", "t", "name", "tensor {0:?} is not a composite head"},
    {"InvalidFileMagic", "", "", "invalid file magic: expected TVOXFILE"},
    {"InvalidTrailerMagic", "", "", "invalid trailer magic"},
    {"UnsupportedContainerVersion", "u", "version", "unsupported container version {0}.x (reader supports 1.x)"},
    {"TensorNotFound", "t", "name", "tensor not found: {0:?}"},
    {"DuplicateTensorName", "t", "name", "duplicate tensor name: {0:?}"},
    {"EmptyTensorName", "", "", "tensor name must not be empty"},
    {"TensorNameTooLong", "u", "length", "tensor name too long: {0} bytes (max 65535)"},
    {"IndexCrcMismatch", "uu", "stored computed", "index CRC-32C mismatch: stored 0x{0:08X}, computed 0x{1:08X}"},
    {"DuplicateKvKey", "t", "key", "duplicate KV key: {0:?}"},
    {"EmptyKvKey", "", "", "KV key must not be empty"},
    {"KvKeyTooLong", "u", "length", "KV key too long: {0} bytes (max 65535)"},
    {"ReservedHeaderFlagBitsSet", "u", "flags", "file header has reserved flag bits set: 0x{0:08X}"},
    {"IndexOverrunsTrailer", "", "", "index section overruns trailer boundary"},
};

const CaseInfo& info(ErrorCode code) { return kCases[static_cast<std::size_t>(code)]; }

}  // namespace

void PlatformError::display_to(std::string& out) const {
  switch (kind_) {
    case Kind::Os: {
      // strerror_r may write into buf, so the refused step's text is appended to out before buf is
      // reused for os_code_.
      char buf[256];
      // GNU strerror_r: returns the text, which may or may not live in buf.
      if (refused_step_ != nullptr) {
        const char* refused = strerror_r(refused_code_, buf, sizeof buf);
        out.append(core::format("{} refused ({}, os error {}), and ", refused_step_, refused, refused_code_));
      }
      if (step_ != nullptr) out.append(core::format("{} failed: ", step_));
      const char* text = strerror_r(os_code_, buf, sizeof buf);
      out.append(core::format("{} (os error {})", text, os_code_));
      return;
    }
    case Kind::UnexpectedEof: out.append("unexpected end of file"); return;
    case Kind::WriteZero: out.append("write zero"); return;
    case Kind::TimedOut: out.append("timed out"); return;
    case Kind::Other: out.append(context_); return;
  }
}

std::string PlatformError::display() const {
  std::string out;
  display_to(out);
  return out;
}

std::string PlatformError::debug() const {
  const char* kind = kind_ == Kind::Os              ? "Os"
                     : kind_ == Kind::UnexpectedEof ? "UnexpectedEof"
                     : kind_ == Kind::WriteZero     ? "WriteZero"
                     : kind_ == Kind::TimedOut      ? "TimedOut"
                                                    : "Other";
  // Doubled braces print literal ones, giving text such as Os { code: 2, context: "open" } with
  // the context quoted.
  return core::format("{} {{ code: {}, context: {:?} }}", kind, os_code_, context());
}

std::string_view Error::name() const { return info(code_).name; }

void Error::display_to(std::string& out) const {
  const CaseInfo& c = info(code_);
  std::string inner;  // the wrapped error's own text, for `Io` and `Format`
  // Only io sets platform_ and only format sets core_, so inner holds at most one wrapped error's
  // text.
  if (platform_) platform_->display_to(inner);
  if (core_) core_->display_to(inner);
  // Three slots suffice because no kinds string in kCases is longer than three; the false values
  // only fill the array until the loop overwrites the first n.
  core::FormatArg args[3] = {false, false, false};
  std::size_t n = 0;
  // slot counts only u fields, so FrameTooLarge (suu) shows static_text first, then nums_[0] as
  // size and nums_[1] as limit, matching what frame_too_large stores.
  std::size_t slot = 0;
  for (const char* k = c.kinds; *k != '\0'; ++k) {
    switch (*k) {
      case 'u': args[n++] = core::FormatArg(nums_[slot++]); break;
      case 's': args[n++] = core::FormatArg(static_text()); break;
      case 't': args[n++] = core::FormatArg(std::string_view(text_)); break;
      case 'p':
      case 'c': args[n++] = core::FormatArg(std::string_view(inner)); break;
    }
  }
  core::format_to(out, c.text, std::span<const core::FormatArg>(args, n));
}

std::string Error::display() const {
  std::string out;
  display_to(out);
  return out;
}

std::string Error::debug() const {
  const CaseInfo& c = info(code_);
  std::size_t slot = 0;
  // The callback advances slot on each u field as display_to does, so it depends on being called
  // in kinds order.
  return core::debug_case(c.name, c.kinds, c.field_names, [&](std::string& out, char kind) {
    switch (kind) {
      case 'u': out.append(core::format("{}", nums_[slot++])); break;
      case 's': core::quote_to(out, static_text()); break;
      case 't': core::quote_to(out, text_); break;
      // Only the Io and Format rows have p or c kinds, and their builders always set the optional
      // dereferenced here.
      case 'p': out.append(platform_->debug()); break;
      case 'c': out.append(core_->debug()); break;
    }
  });
}

Error eof_to_unexpected(PlatformError error) {
  // The UnexpectedEof kind drops its context; every other platform error is kept whole under Io.
  if (error.kind() == PlatformError::Kind::UnexpectedEof) return Error::unexpected_eof();
  return Error::io(error);
}

Error eof_to_unexpected(Error error) {
  if (const PlatformError* p = error.platform_error(); p && p->kind() == PlatformError::Kind::UnexpectedEof)
    return Error::unexpected_eof();
  return error;
}

}  // namespace tervox::io
