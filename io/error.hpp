#pragma once

// The one failure type of the container file and the stream: 24 numbered cases.
// `Io` carries a platform error, `Format` a core error (keeping its number); the rest
// are the container's and the stream's own failures. Building an error stores its
// payload only; text is made by display().

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace tervox::io {

// A failure reported by the operating system, or one of the failures the read and write loops
// make themselves.
class PlatformError {
 public:
  enum class Kind : std::uint8_t {
    Os,             // a system call failed with errno
    UnexpectedEof,  // an exact read met the end of its source first
    WriteZero,      // a write took 0 bytes while bytes remained
    TimedOut,       // a wait for the descriptor lasted longer than its socket's timeout
    Other,          // a failure of an in-process transport; its static text is the whole message
  };

  // `context` is a static text naming the call ("open", "pread", ...); it is kept for debug
  // output and is not part of the display text.
  [[nodiscard]] static PlatformError from_errno(int os_code, const char* context) {
    return PlatformError(Kind::Os, os_code, context);
  }
  [[nodiscard]] static PlatformError unexpected_eof(const char* context) {
    return PlatformError(Kind::UnexpectedEof, 0, context);
  }
  [[nodiscard]] static PlatformError write_zero(const char* context) {
    return PlatformError(Kind::WriteZero, 0, context);
  }
  [[nodiscard]] static PlatformError timed_out(const char* context) {
    return PlatformError(Kind::TimedOut, 0, context);
  }
  // `text` is static and is displayed as it stands ("stream buffer poisoned").
  [[nodiscard]] static PlatformError other(const char* text) { return PlatformError(Kind::Other, 0, text); }
  // The system refused a step (`step`, static: "rename") with `refused_code`, and the way tried
  // instead (`then`, static) then failed with errno `os_code`, which os_code() reports: "rename
  // refused (Device or resource busy, os error 16), and writing in place failed: No space left on
  // device (os error 28)".
  [[nodiscard]] static PlatformError after_refusal(const char* step, int refused_code, int os_code,
                                                   const char* context, const char* then = "writing in place") {
    PlatformError e = in_step(then, os_code, context);
    e.refused_step_ = step;
    e.refused_code_ = refused_code;
    return e;
  }
  // A step that names where it failed (`step`, static): "writing the new file in $TMPDIR failed:
  // No space left on device (os error 28)".
  [[nodiscard]] static PlatformError in_step(const char* step, int os_code, const char* context) {
    PlatformError e(Kind::Os, os_code, context);
    e.step_ = step;
    return e;
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The errno value of an `Os` error, 0 for the other kinds.
  [[nodiscard]] int os_code() const { return os_code_; }
  [[nodiscard]] std::string_view context() const { return context_; }
  // The errno of the step refused before the failure (after_refusal), 0 otherwise.
  [[nodiscard]] int refused_code() const { return refused_code_; }

  // "No such file or directory (os error 2)", "unexpected end of file", "write zero", "timed
  // out", or the text of an `Other` error.
  [[nodiscard]] std::string display() const;
  void display_to(std::string& out) const;
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const PlatformError& a, const PlatformError& b) {
    return a.kind_ == b.kind_ && a.os_code_ == b.os_code_ && a.refused_code_ == b.refused_code_ &&
           (a.kind_ != Kind::Other || std::string_view(a.context_) == std::string_view(b.context_));
  }

 private:
  PlatformError(Kind kind, int os_code, const char* context) : kind_(kind), os_code_(os_code), context_(context) {}

  Kind kind_;
  int os_code_;
  const char* context_;
  const char* refused_step_ = nullptr;
  int refused_code_ = 0;
  const char* step_ = nullptr;
};

enum class ErrorCode : std::uint8_t {
  Io = 0,
  Format = 1,
  UnexpectedEof = 2,
  InvalidFrameHeader = 3,
  BufferCountMismatch = 4,
  BufferSizeMismatch = 5,
  FrameTooLarge = 6,
  InvalidCrossMachineSyncMode = 7,
  TornComposite = 8,
  CompositeNestingTooDeep = 9,
  NotCompositeHead = 10,
  InvalidFileMagic = 11,
  InvalidTrailerMagic = 12,
  UnsupportedContainerVersion = 13,
  TensorNotFound = 14,
  DuplicateTensorName = 15,
  EmptyTensorName = 16,
  TensorNameTooLong = 17,
  IndexCrcMismatch = 18,
  DuplicateKvKey = 19,
  EmptyKvKey = 20,
  KvKeyTooLong = 21,
  ReservedHeaderFlagBitsSet = 22,
  IndexOverrunsTrailer = 23,
};

inline constexpr std::size_t kErrorCaseCount = 24;

class Error {
 public:
  [[nodiscard]] ErrorCode code() const { return code_; }
  [[nodiscard]] std::uint8_t number() const { return static_cast<std::uint8_t>(code_); }
  // The case name, e.g. "TensorNotFound".
  [[nodiscard]] std::string_view name() const;

  // The message every caller shows; a `Format` case shows "format error: " and the core text.
  [[nodiscard]] std::string display() const;
  void display_to(std::string& out) const;
  // Case name and payload fields in declaration order, for internal-fault messages.
  [[nodiscard]] std::string debug() const;

  // Numeric payload fields take slots 0.. in declaration order.
  [[nodiscard]] std::uint64_t field(std::size_t slot) const { return nums_[slot]; }
  // The owned text of InvalidFrameHeader, NotCompositeHead, TensorNotFound, DuplicateTensorName
  // and DuplicateKvKey (empty otherwise).
  [[nodiscard]] const std::string& text() const { return text_; }
  // FrameTooLarge's "descriptor" or "buffer" (empty otherwise).
  [[nodiscard]] std::string_view static_text() const { return static_text_ ? static_text_ : ""; }
  // The wrapped errors of `Format` and `Io`; nullptr for every other case.
  [[nodiscard]] const core::Error* core_error() const { return core_ ? &*core_ : nullptr; }
  [[nodiscard]] const PlatformError* platform_error() const { return platform_ ? &*platform_ : nullptr; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.code_ == b.code_ && a.nums_ == b.nums_ && a.text_ == b.text_ && a.static_text() == b.static_text() &&
           a.core_ == b.core_ && a.platform_ == b.platform_;
  }

  [[nodiscard]] static Error io(PlatformError error) {
    Error e(ErrorCode::Io);
    e.platform_ = error;
    return e;
  }
  [[nodiscard]] static Error format(core::Error error) {
    Error e(ErrorCode::Format);
    e.core_.emplace(std::move(error));
    return e;
  }
  [[nodiscard]] static Error unexpected_eof() { return Error(ErrorCode::UnexpectedEof); }
  [[nodiscard]] static Error invalid_frame_header(std::string text) {
    Error e(ErrorCode::InvalidFrameHeader);
    e.text_ = std::move(text);
    return e;
  }
  [[nodiscard]] static Error buffer_count_mismatch(std::uint64_t declared, std::uint64_t actual) {
    return with_nums(ErrorCode::BufferCountMismatch, {declared, actual, 0});
  }
  [[nodiscard]] static Error buffer_size_mismatch(std::uint64_t index, std::uint64_t declared, std::uint64_t actual) {
    return with_nums(ErrorCode::BufferSizeMismatch, {index, declared, actual});
  }
  // `what` is "descriptor" or "buffer".
  [[nodiscard]] static Error frame_too_large(const char* what, std::uint64_t size, std::uint64_t limit) {
    Error e = with_nums(ErrorCode::FrameTooLarge, {size, limit, 0});
    e.static_text_ = what;
    return e;
  }
  [[nodiscard]] static Error invalid_cross_machine_sync_mode(std::uint64_t index, std::uint8_t sync_mode) {
    return with_nums(ErrorCode::InvalidCrossMachineSyncMode, {index, sync_mode, 0});
  }
  [[nodiscard]] static Error torn_composite(std::uint32_t declared, std::uint32_t received) {
    return with_nums(ErrorCode::TornComposite, {declared, received, 0});
  }
  [[nodiscard]] static Error composite_nesting_too_deep(std::uint64_t limit) {
    return with_nums(ErrorCode::CompositeNestingTooDeep, {limit, 0, 0});
  }
  [[nodiscard]] static Error not_composite_head(std::string name) {
    return with_text(ErrorCode::NotCompositeHead, std::move(name));
  }
  [[nodiscard]] static Error invalid_file_magic() { return Error(ErrorCode::InvalidFileMagic); }
  [[nodiscard]] static Error invalid_trailer_magic() { return Error(ErrorCode::InvalidTrailerMagic); }
  [[nodiscard]] static Error unsupported_container_version(std::uint8_t version) {
    return with_nums(ErrorCode::UnsupportedContainerVersion, {version, 0, 0});
  }
  [[nodiscard]] static Error tensor_not_found(std::string name) {
    return with_text(ErrorCode::TensorNotFound, std::move(name));
  }
  [[nodiscard]] static Error duplicate_tensor_name(std::string name) {
    return with_text(ErrorCode::DuplicateTensorName, std::move(name));
  }
  [[nodiscard]] static Error empty_tensor_name() { return Error(ErrorCode::EmptyTensorName); }
  [[nodiscard]] static Error tensor_name_too_long(std::uint64_t length) {
    return with_nums(ErrorCode::TensorNameTooLong, {length, 0, 0});
  }
  [[nodiscard]] static Error index_crc_mismatch(std::uint32_t stored, std::uint32_t computed) {
    return with_nums(ErrorCode::IndexCrcMismatch, {stored, computed, 0});
  }
  [[nodiscard]] static Error duplicate_kv_key(std::string key) {
    return with_text(ErrorCode::DuplicateKvKey, std::move(key));
  }
  [[nodiscard]] static Error empty_kv_key() { return Error(ErrorCode::EmptyKvKey); }
  [[nodiscard]] static Error kv_key_too_long(std::uint64_t length) {
    return with_nums(ErrorCode::KvKeyTooLong, {length, 0, 0});
  }
  [[nodiscard]] static Error reserved_header_flag_bits_set(std::uint32_t flags) {
    return with_nums(ErrorCode::ReservedHeaderFlagBitsSet, {flags, 0, 0});
  }
  [[nodiscard]] static Error index_overruns_trailer() { return Error(ErrorCode::IndexOverrunsTrailer); }

 private:
  explicit Error(ErrorCode code) : code_(code) {}
  static Error with_nums(ErrorCode code, std::array<std::uint64_t, 3> nums) {
    Error e(code);
    e.nums_ = nums;
    return e;
  }
  static Error with_text(ErrorCode code, std::string text) {
    Error e(code);
    e.text_ = std::move(text);
    return e;
  }

  ErrorCode code_;
  std::array<std::uint64_t, 3> nums_{};
  const char* static_text_ = nullptr;
  std::string text_;
  std::optional<core::Error> core_;
  std::optional<PlatformError> platform_;
};

template <class T>
using Result = std::expected<T, Error>;

// An exact read that met the end of its source becomes UnexpectedEof; every other platform
// failure stays `Io`. Readers pass each exact-read failure through this.
[[nodiscard]] Error eof_to_unexpected(PlatformError error);
// The same rule for an error already wrapped: an `Io` of kind UnexpectedEof becomes
// UnexpectedEof; anything else is returned as it is.
[[nodiscard]] Error eof_to_unexpected(Error error);

}  // namespace tervox::io
