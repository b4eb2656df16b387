/*
 * Checks how io::Error and PlatformError render and convert. The table test ties each error case
 * to its number and its display text, and a static_assert keeps the table the same length as the
 * list of cases. The remaining tests cover four things: quoting of names, a format error wrapping
 * a core::Error, PlatformError texts for errno, refusal and step failures, and the unexpected-EOF
 * conversion. They also check the debug rendering.
 */
#include "io/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tervox::io {
namespace {

// One table row: an error value and the exact text display() must give for it.
struct DisplayCase {
  Error error;
  const char* text;
};

// One row per case in case order, so row i also checks that case i has number i.
const DisplayCase kDisplay[] = {
    {Error::io(PlatformError::from_errno(ENOENT, "open")), "I/O error: No such file or directory (os error 2)"},
    {Error::format(core::Error::descriptor_too_short(19)),
     "format error: descriptor_length 19 is below the minimum of 20 bytes"},
    {Error::unexpected_eof(), "unexpected end of stream"},
    {Error::invalid_frame_header("file too small to contain a valid trailer"),
     "invalid frame header: file too small to contain a valid trailer"},
    {Error::buffer_count_mismatch(2, 1), "buffer count mismatch: descriptor declares 2, got 1"},
    {Error::buffer_size_mismatch(1, 16, 15), "buffer[1] size mismatch: declared 16, got 15"},
    {Error::frame_too_large("descriptor", 100, 99), "frame too large: descriptor = 100, limit = 99"},
    {Error::invalid_cross_machine_sync_mode(3, 2),
     "buffer[3] sync_mode 0x02 is invalid for cross-machine transport (must be 0x00 ProducerSynced)"},
    {Error::torn_composite(3, 2), "torn composite: head declares 3 member(s), stream ended after 2"},
    {Error::composite_nesting_too_deep(64), "composite nesting too deep: exceeded limit of 64"},
    {Error::not_composite_head("w"), "tensor \"w\" is not a composite head"},
    {Error::invalid_file_magic(), "invalid file magic: expected TVOXFILE"},
    {Error::invalid_trailer_magic(), "invalid trailer magic"},
    {Error::unsupported_container_version(2), "unsupported container version 2.x (reader supports 1.x)"},
    {Error::tensor_not_found("a\"b"), "tensor not found: \"a\\\"b\""},
    {Error::duplicate_tensor_name("a"), "duplicate tensor name: \"a\""},
    {Error::empty_tensor_name(), "tensor name must not be empty"},
    {Error::tensor_name_too_long(65536), "tensor name too long: 65536 bytes (max 65535)"},
    {Error::index_crc_mismatch(0xABCD, 0x12345678), "index CRC-32C mismatch: stored 0x0000ABCD, computed 0x12345678"},
    {Error::duplicate_kv_key("k\n"), "duplicate KV key: \"k\\n\""},
    {Error::empty_kv_key(), "KV key must not be empty"},
    {Error::kv_key_too_long(70000), "KV key too long: 70000 bytes (max 65535)"},
    {Error::reserved_header_flag_bits_set(8), "file header has reserved flag bits set: 0x00000008"},
    {Error::index_overruns_trailer(), "index section overruns trailer boundary"},
};

// Adding a case to Error without adding a row here stops the build, since the count would no
// longer match.
static_assert(std::size(kDisplay) == kErrorCaseCount);

TEST(IoError, EveryCaseHasItsNumberAndText) {
  for (std::size_t i = 0; i < kErrorCaseCount; ++i) {
    EXPECT_EQ(kDisplay[i].error.number(), i);
    // The case name is streamed on failure so that a mismatched row can be told apart without
    // counting rows.
    EXPECT_EQ(kDisplay[i].error.display(), kDisplay[i].text) << kDisplay[i].error.name();
  }
}

TEST(IoError, QuotedNames) {
  EXPECT_EQ(Error::tensor_not_found("").display(), "tensor not found: \"\"");
  EXPECT_EQ(Error::tensor_not_found("\t\\\x01").display(), "tensor not found: \"\\t\\\\\\u{1}\"");
}

TEST(IoError, FormatKeepsTheCoreError) {
  const core::Error inner = core::Error::invalid_magic({0x00, 0x01, 0x0A, 0xFF});
  const Error e = Error::format(inner);
  // ASSERT rather than EXPECT, so that the dereferences below never run on a null pointer.
  ASSERT_NE(e.core_error(), nullptr);
  EXPECT_EQ(*e.core_error(), inner);
  EXPECT_EQ(e.core_error()->number(), 46);
  EXPECT_EQ(e.display(), "format error: " + inner.display());
  // A format error carries only the core error and no platform error.
  EXPECT_EQ(e.platform_error(), nullptr);
}

TEST(IoError, PlatformTexts) {
  EXPECT_EQ(PlatformError::write_zero("write").display(), "write zero");
  EXPECT_EQ(Error::io(PlatformError::write_zero("write")).display(), "I/O error: write zero");
  EXPECT_EQ(PlatformError::from_errno(EACCES, "open").display(), "Permission denied (os error 13)");
  // debug() keeps the call context ("open") that display() leaves out.
  EXPECT_EQ(PlatformError::from_errno(EACCES, "open").debug(), "Os { code: 13, context: \"open\" }");
  EXPECT_EQ(Error::io(PlatformError::other("stream buffer poisoned")).display(), "I/O error: stream buffer poisoned");
  // PlatformError::other values compare unequal when their messages differ.
  EXPECT_NE(PlatformError::other("a"), PlatformError::other("b"));
  // The first code is the refused step's and the second is the in-place write's; display() names
  // both.
  const PlatformError both = PlatformError::after_refusal("rename", EBUSY, ENOSPC, "rename");
  EXPECT_EQ(Error::io(both).display(),
            "I/O error: rename refused (Device or resource busy, os error 16), and writing in place failed: No space "
            "left on device (os error 28)");
  // os_code() reports the later failure (ENOSPC), while refused_code() keeps the refusal's
  // (EBUSY).
  EXPECT_EQ(both.os_code(), ENOSPC);
  EXPECT_EQ(both.refused_code(), EBUSY);
  // The same os code alone does not make the two errors equal: the refusal counts in the
  // comparison.
  EXPECT_NE(both, PlatformError::from_errno(ENOSPC, "rename"));
  // in_step puts the step's own text before "failed:" and the errno text.
  EXPECT_EQ(PlatformError::in_step("writing the new file in /tmp", ENOSPC, "write").display(),
            "writing the new file in /tmp failed: No space left on device (os error 28)");
  EXPECT_EQ(PlatformError::in_step("opening /tmp", ENOENT, "open").os_code(), ENOENT);
}

// Only an unexpected-EOF platform error becomes Error::unexpected_eof; any other error is wrapped
// by Error::io unchanged. The same holds whether the input is a PlatformError or an Error.
TEST(IoError, EofToUnexpected) {
  EXPECT_EQ(eof_to_unexpected(PlatformError::unexpected_eof("read")), Error::unexpected_eof());
  const PlatformError other = PlatformError::from_errno(EIO, "read");
  EXPECT_EQ(eof_to_unexpected(other), Error::io(other));
  EXPECT_EQ(eof_to_unexpected(Error::io(PlatformError::unexpected_eof("read"))), Error::unexpected_eof());
  EXPECT_EQ(eof_to_unexpected(Error::io(other)), Error::io(other));
}

TEST(IoError, Debug) {
  // Cases with several fields print as named fields, a case with no fields as its bare name, and a
  // single string field in parentheses.
  EXPECT_EQ(Error::buffer_size_mismatch(1, 16, 15).debug(),
            "BufferSizeMismatch { index: 1, declared: 16, actual: 15 }");
  EXPECT_EQ(Error::frame_too_large("buffer", 2, 1).debug(), "FrameTooLarge { what: \"buffer\", size: 2, limit: 1 }");
  EXPECT_EQ(Error::unexpected_eof().debug(), "UnexpectedEof");
  EXPECT_EQ(Error::invalid_frame_header("x").debug(), "InvalidFrameHeader(\"x\")");
}

}  // namespace
}  // namespace tervox::io
