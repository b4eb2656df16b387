#pragma once

// The parts of the metadata classes that need no interpreter: building the statistics and
// extension-type records from Python's arguments, the extension-type size rule and the reprs.
// Errors here are the InvalidDescriptorError messages, as text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/sections.hpp"

namespace tervox::python {

// The statistics arguments as given; nullopt for an absent or None argument.
struct StatisticsArgs {
  std::optional<std::uint64_t> nnz;
  std::optional<double> sparsity_ratio, value_min, value_max, value_abs_max, value_mean, value_stddev;
  std::optional<std::uint8_t> nm_n, nm_m;
  std::optional<bool> has_nan, has_inf;
};

// Derives the mask from what was supplied; a group supplied in part fails with its message
// (groups checked in mask order). Values are stored as given, zero for the rest.
[[nodiscard]] std::expected<core::Statistics, std::string> make_statistics(const StatisticsArgs& args);

// Derives the packing from the width (1 -> 8, 2 -> 4, 4 -> 2, 8 or more -> 1), refusing 0 and
// the other sub-byte widths, then applies the core constructor's field rules.
[[nodiscard]] std::expected<core::ExtensionTypeDescriptor, std::string> make_extension_type(
    std::uint32_t bit_width, bool is_float, bool is_signed, std::uint8_t sign_bits, std::uint8_t exponent_bits,
    std::uint8_t mantissa_bits, std::uint32_t exponent_bias, bool has_nan, bool has_inf);

// Bytes for `count` elements: sub-byte widths pack `packing_factor` elements per byte (rounded
// up); wider types take their width rounded up to whole bytes per element, so a 12-bit type
// takes 2 bytes per element. nullopt when the size does not fit in 64 bits.
[[nodiscard]] std::optional<std::uint64_t> extension_buffer_size(const core::ExtensionTypeDescriptor& type,
                                                                 std::uint64_t count);

[[nodiscard]] std::string statistics_repr(const core::Statistics& stats);
[[nodiscard]] std::string shard_repr(const core::ShardDescriptor& shard);
[[nodiscard]] std::string extension_type_repr(const core::ExtensionTypeDescriptor& type);

}  // namespace tervox::python
