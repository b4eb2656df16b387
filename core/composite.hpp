#pragma once

// Composite validation: a virtual head (layout Composite) and its ordered members. The
// validator checks one member at a time so file and stream writers and readers can check
// members as they pass without holding them all; CompositeTensor::create runs it over a
// complete list.

#include <cstdint>
#include <vector>

#include "core/box_overlap.hpp"
#include "core/descriptor.hpp"
#include "core/error.hpp"
#include "core/layout.hpp"

namespace tervox::core {

class CompositeValidator {
 public:
  // Errors, in order: 36 InvalidLayout when the head's layout is not Composite; 36 when a
  // partition or overlay head has a DYNAMIC extent.
  [[nodiscard]] static Result<CompositeValidator> create(const TensorDescriptor& head);

  // Checks the next member (its index is members_pushed()). On failure the count is unchanged
  // and the validator must not be used again. Errors, by rule:
  //   partition: 70 missing shard, 71 parent shape, 56 shard bounds, 72 element type (skipped
  //              for a quantized member), 68 member section present;
  //   overlay:   70, 71, 56, 72 as for partition, 68 member section absent, 36 for a member
  //              that is itself a composite head (its member section cannot be written),
  //              73 base not first / only first, 74 base not spanning the head;
  //   group:     68 member section present.
  [[nodiscard]] Result<void> push_member(const TensorDescriptor& member);

  // Errors, in order: 69 member count; partition: 77 an overlapping pair (see overlapping_pair:
  // the first in member order unless three or more dimensions are divided), 76 coverage gap
  // (skipped when a volume is DYNAMIC or does not fit in 64 bits); overlay: 75 no members.
  [[nodiscard]] Result<void> finish() &&;

  [[nodiscard]] std::uint64_t members_pushed() const noexcept { return pushed_; }

 private:
  CompositeValidator(std::vector<std::uint64_t> head_shape, std::uint32_t member_count, CompositionRule rule,
                     std::uint8_t head_type_tag)
      : head_shape_(std::move(head_shape)), member_count_(member_count), rule_(rule), head_type_tag_(head_type_tag) {}

  [[nodiscard]] Result<void> check_placed_member(const TensorDescriptor& member) const;
  [[nodiscard]] Result<void> check_partition_coverage() const;

  std::vector<std::uint64_t> head_shape_;
  std::vector<Box> boxes_;
  std::uint64_t pushed_ = 0;
  std::uint32_t member_count_;
  CompositionRule rule_;
  std::uint8_t head_type_tag_;
};

class CompositeTensor {
 public:
  // Takes ownership of both; runs the validator over the head and every member in order and
  // returns its first error.
  [[nodiscard]] static Result<CompositeTensor> create(TensorDescriptor head, std::vector<TensorDescriptor> members);

  [[nodiscard]] const TensorDescriptor& head() const noexcept { return head_; }
  [[nodiscard]] const std::vector<TensorDescriptor>& members() const noexcept { return members_; }

  friend bool operator==(const CompositeTensor&, const CompositeTensor&) = default;

 private:
  CompositeTensor(TensorDescriptor head, std::vector<TensorDescriptor> members)
      : head_(std::move(head)), members_(std::move(members)) {}

  TensorDescriptor head_;
  std::vector<TensorDescriptor> members_;
};

}  // namespace tervox::core
