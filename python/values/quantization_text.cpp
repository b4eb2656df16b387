/*
 * Gives quantization descriptors their Python-facing text and hash, and checks NF4 parameters.
 * quantization_repr and quantization_hash both use std::visit over the descriptor's variant, with
 * one lambda per scheme in an Overload. The repr prints each scheme's fields in the order of the
 * call that builds it. The hash streams fields into a HashFeed and returns its digest. make_nf4
 * validates the block size and the scale index before it builds a core::Nf4.
 */
#include "python/values/quantization_text.hpp"

#include <bit>
#include <variant>

#include "core/float_text.hpp"
#include "core/format.hpp"
#include "core/siphash.hpp"
#include "python/values/dtype.hpp"
#include "python/values/overload.hpp"

namespace tervox::python {
namespace {

using core::format;

// A presence marker goes in first, so an absent index and a present one never share a feed. For
// example, absent feeds u64(0), while 5 feeds u64(1) then u32(5).
void feed_optional(core::HashFeed& feed, std::optional<std::uint32_t> v) {
  if (v) {
    feed.u64(1).u32(*v);
  } else {
    feed.u64(0);
  }
}

void feed_element_type(core::HashFeed& feed, core::ElementType type) {
  feed.u64(static_cast<std::uint64_t>(type.kind()));
  // Extension types of the same kind but with different tags feed different bytes.
  if (type.is_extension()) feed.u8(type.tag());
}

// Renders the scale type as the dtype expression built from its index and extension tag.
std::string scale_type_expr(core::ElementType type) {
  const DtypeValue d = DtypeValue::of(type);
  return dtype_expr(d.index, d.ext_tag);
}

}  // namespace

std::string quantization_repr(const core::QuantizationDescriptor& scheme) {
  return std::visit(
      Overload{
          [](const core::PerTensorAffine& s) {
            return format("PerTensorAffine(scale={}, zero_point={})", core::f32_text(s.scale), s.zero_point);
          },
          [](const core::PerChannelAffine& s) {
            // A missing zero-point index selects the symmetric spelling, which leaves the zero
            // point out.
            if (!s.zero_point_buffer_index) {
              return format("PerChannelAffine.symmetric(axis={}, scale_buffer_index={})", s.axis,
                            s.scale_buffer_index);
            }
            return format("PerChannelAffine.asymmetric(axis={}, scale_buffer_index={}, zero_point_buffer_index={})",
                          s.axis, s.scale_buffer_index, *s.zero_point_buffer_index);
          },
          [](const core::PerBlockAffine& s) {
            if (!s.zero_point_buffer_index) {
              return format("PerBlockAffine.symmetric(axis={}, block_size={}, scale_buffer_index={}, scale_type={})",
                            s.axis, s.block_size, s.scale_buffer_index, scale_type_expr(s.scale_type));
            }
            return format(
                "PerBlockAffine.asymmetric(axis={}, block_size={}, scale_buffer_index={}, "
                "zero_point_buffer_index={}, scale_type={})",
                s.axis, s.block_size, s.scale_buffer_index, *s.zero_point_buffer_index,
                scale_type_expr(s.scale_type));
          },
          [](const core::Nf4& s) {
            return format("NF4(axis={}, block_size={}, scale_buffer_index={})", s.axis, s.block_size,
                          s.scale_buffer_index);
          },
          [](const core::Mxfp& s) {
            return format("MXFP(axis={}, block_size={}, scale_buffer_index={})", s.axis, s.block_size,
                          s.scale_buffer_index);
          },
      },
      scheme.scheme());
}

// The PerTensorAffine lambda feeds nothing, so every per-tensor scheme yields the digest of an
// empty feed.
std::uint64_t quantization_hash(const core::QuantizationDescriptor& scheme) {
  core::HashFeed feed;
  std::visit(Overload{
                 [](const core::PerTensorAffine&) {},
                 [&](const core::PerChannelAffine& s) {
                   // scale_type is hashed here even though the per-channel repr does not print it.
                   feed.u32(s.axis).u32(s.scale_buffer_index);
                   feed_optional(feed, s.zero_point_buffer_index);
                   feed_element_type(feed, s.scale_type);
                 },
                 [&](const core::PerBlockAffine& s) {
                   feed.u32(s.axis).u32(s.block_size).u32(s.scale_buffer_index);
                   feed_optional(feed, s.zero_point_buffer_index);
                   feed_element_type(feed, s.scale_type);
                 },
                 [&](const core::Nf4& s) { feed.u32(s.axis).u32(s.block_size).u32(s.scale_buffer_index); },
                 [&](const core::Mxfp& s) { feed.u32(s.axis).u32(s.block_size).u32(s.scale_buffer_index); },
             },
             scheme.scheme());
  // Nf4 and Mxfp feed the same three fields with no scheme marker, so an NF4 and an MXFP with
  // equal fields give equal digests.
  return feed.digest();
}

core::Result<core::Nf4> make_nf4(std::uint32_t axis, std::uint32_t block_size, std::uint32_t scale_buffer_index) {
  // The size must be a power of two and at least 8. For example, 8 and 64 pass, 12 fails the
  // single-bit test, 4 fails the minimum, and 0 fails both.
  if (block_size < 8 || !std::has_single_bit(block_size)) {
    return std::unexpected(core::Error::invalid_block_size(core::Nf4::kSchemeTag, block_size, 8, 0xFFFFFFFF));
  }
  // An index equal to core::kAbsentBufferIndex is refused, so no returned Nf4 carries it. The axis
  // is not checked.
  if (scale_buffer_index == core::kAbsentBufferIndex) {
    return std::unexpected(core::Error::invalid_quantization("NF4 scale_buffer_index must not be 0xFFFFFFFF"));
  }
  return core::Nf4{axis, block_size, scale_buffer_index};
}

}  // namespace tervox::python
