/*
 * Validates a composite tensor: a head whose layout is Composite, followed by its members in
 * order. create reads the rule, member count, shape and element type from the head. push_member
 * then checks each member as it arrives and counts it only on success; partition members also
 * leave a box for the end. finish, called once at the end, compares the count and, for a
 * partition, tests the boxes for overlap and full coverage. CompositeTensor::create runs this
 * sequence over a complete list.
 */
#include "core/composite.hpp"

#include <algorithm>

#include "core/box_overlap.hpp"
#include "core/checked.hpp"
#include "core/format.hpp"
#include "core/try.hpp"

namespace tervox::core {
namespace {

[[nodiscard]] bool has_dynamic(const std::vector<std::uint64_t>& shape) {
  return std::find(shape.begin(), shape.end(), kDynamic) != shape.end();
}

// The exact element count, or nullopt when an extent is DYNAMIC or the product passes 64 bits.
[[nodiscard]] std::optional<std::uint64_t> static_volume(const std::vector<std::uint64_t>& shape) {
  // DYNAMIC is tested first, because a sentinel value would otherwise be multiplied into a
  // meaningless count.
  if (has_dynamic(shape)) return std::nullopt;
  return checked_product(shape);
}

}  // namespace

Result<CompositeValidator> CompositeValidator::create(const TensorDescriptor& head) {
  const auto* composite = head.layout().get_if<CompositeLayout>();
  if (!composite)
    return std::unexpected(Error::invalid_layout(
        format("composite head's layout_tag must be 0x0B (Composite), got 0x{:02X}", head.layout().tag())));
  // Group heads may keep DYNAMIC extents because group members are never placed; partition and
  // overlay need a static shape for bounds and volume.
  if (composite->rule.kind() != CompositionRule::Kind::Group && has_dynamic(head.shape()))
    return std::unexpected(
        Error::invalid_layout("partition/overlay composite head shape MUST NOT contain a DYNAMIC dimension "
                              "(coverage/volume math requires a fully static shape)"));
  return CompositeValidator(head.shape(), composite->member_count, composite->rule, head.element_type().tag());
}

// Shard presence, parent shape, bounds and element type: the checks partition and overlay share.
Result<void> CompositeValidator::check_placed_member(const TensorDescriptor& member) const {
  const auto& shard = member.shard();
  // pushed_ is the index of the member being checked, because it grows only after a member passes.
  if (!shard) return std::unexpected(Error::composite_member_missing_shard(pushed_));
  // Vector comparison also compares lengths, so a parent of a different rank fails here too.
  if (shard->parent_shape != head_shape_) return std::unexpected(Error::composite_member_parent_shape_mismatch(pushed_));
  TERVOX_CHECK(shard->validate_against_shape(member.shape()));
  // A quantized member stores codes of another type; only unquantized members must match.
  if (!member.quantization() && member.element_type().tag() != head_type_tag_)
    return std::unexpected(Error::composite_member_type_mismatch(pushed_, member.element_type().tag(), head_type_tag_));
  return {};
}

Result<void> CompositeValidator::push_member(const TensorDescriptor& member) {
  switch (rule_.kind()) {
    case CompositionRule::Kind::Partition:
      TERVOX_CHECK(check_placed_member(member));
      // A partition member must have no member role; the error reports the rule byte and that a
      // role was present.
      if (member.member_role()) return std::unexpected(Error::composite_member_flag_mismatch(rule_.rule_byte(), true));
      // The box (offset and shape) is kept only for partitions, for the overlap and coverage tests
      // in finish.
      boxes_.push_back(Box{member.shard()->shard_offset, member.shape()});
      break;
    case CompositionRule::Kind::Overlay: {
      TERVOX_CHECK(check_placed_member(member));
      const auto role = member.member_role();
      if (!role) return std::unexpected(Error::composite_member_flag_mismatch(rule_.rule_byte(), false));
      // Its role could never be written: the writer refuses a member section on a head.
      if (member.layout().kind() == LayoutKind::Composite)
        return std::unexpected(Error::invalid_layout(kHeadWithMemberSection));
      // Base and first must agree both ways. With [Base, Correction] both pass. With [Correction]
      // the first fails, and with [Base, Base] the second fails.
      const bool first = pushed_ == 0;
      if ((*role == MemberRole::Base) != first) return std::unexpected(Error::composite_overlay_base_not_first());
      if (first) {
        const auto& offset = member.shard()->shard_offset;
        // all_of over an empty offset is true, so a rank-0 base counts as being at the origin.
        const bool at_origin = std::all_of(offset.begin(), offset.end(), [](std::uint64_t v) { return v == 0; });
        if (!at_origin || member.shape() != head_shape_)
          return std::unexpected(Error::composite_overlay_base_not_spanning());
      }
      break;
    }
    case CompositionRule::Kind::Group:
      if (member.member_role()) return std::unexpected(Error::composite_member_flag_mismatch(rule_.rule_byte(), true));
      break;
  }
  // Reached only when every check passed, so a rejected member leaves the count as it was.
  ++pushed_;
  return {};
}

Result<void> CompositeValidator::check_partition_coverage() const {
  if (const auto pair = overlapping_pair(boxes_))
    return std::unexpected(Error::composite_partition_overlap(pair->first, pair->second));

  // Members lie inside the head and do not overlap, so equal volumes mean exact cover. A volume
  // that cannot be computed exactly skips the check.
  const auto head_volume = static_volume(head_shape_);
  // create already refused DYNAMIC for partition heads, so here nullopt means the head volume
  // overflowed. Coverage is then skipped instead of failing.
  if (!head_volume) return {};
  std::uint64_t sum = 0;
  for (const Box& box : boxes_) {
    const auto volume = static_volume(box.shape);
    // A member whose volume is DYNAMIC or overflows makes the sum unknowable, so the check is
    // skipped.
    if (!volume) return {};
    const auto next = checked_add(sum, *volume);
    if (!next) return {};
    sum = *next;
  }
  // Example: head {4, 4} has volume 16. Two {2, 4} members give 8 + 8 = 16 and pass, but one
  // member alone gives 8 and reports a gap.
  if (sum != *head_volume) return std::unexpected(Error::composite_partition_gap());
  return {};
}

Result<void> CompositeValidator::finish() && {
  // The count is checked before anything else, so a list that is too short reports the count even
  // when its boxes would also fail.
  if (pushed_ != member_count_) return std::unexpected(Error::composite_member_count_mismatch(member_count_, pushed_));
  if (rule_.kind() == CompositionRule::Kind::Partition) return check_partition_coverage();
  // Only reached with zero members when member_count is 0, since the count check above came first.
  if (rule_.kind() == CompositionRule::Kind::Overlay && pushed_ == 0)
    return std::unexpected(Error::composite_overlay_empty());
  return {};
}

Result<CompositeTensor> CompositeTensor::create(TensorDescriptor head, std::vector<TensorDescriptor> members) {
  TERVOX_TRY(auto validator, CompositeValidator::create(head));
  // Stops at the first member that fails and returns its error; later members are not looked at.
  for (const TensorDescriptor& member : members) TERVOX_CHECK(validator.push_member(member));
  TERVOX_CHECK(std::move(validator).finish());
  // Head and members are moved into the result only after validation succeeds.
  return CompositeTensor(std::move(head), std::move(members));
}

}  // namespace tervox::core
