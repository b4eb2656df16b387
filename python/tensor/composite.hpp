#pragma once
// tervox.Composite: a head presenting one logical view (element type, shape, composition rule)
// over ordered members, each a tervox.Tensor or a nested tervox.Composite; the head owns no
// data. Also the member trees a composite is written from (python/files/ turns them into the
// writers' node lists).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor.hpp"
#include "python/binding/binding.hpp"

namespace tervox::python {

// Composite levels a tree may have, counting the top one: the readers read heads at depths 0
// to 63, so a deeper tree could be written but never read back.
inline constexpr std::uint32_t kMaxCompositeLevels = 64;

// The native state of one tervox.Composite; never changes after construction.
struct Composite {
  core::TensorDescriptor head;
  std::vector<binding::Ref> members;                    // tervox.Tensor or tervox.Composite objects
  std::vector<core::TensorDescriptor> member_descriptors;  // as this composite sees them (roles set)
  binding::Ref dtype;                                   // the tervox.Dtype the dtype property returns
  std::uint32_t levels = 1;                             // 1 + the deepest composite member's levels

  int traverse(visitproc visit, void* arg) const;
  void clear();
  static const binding::ClassDef& class_def();
};
using CompositeType = binding::NativeType<Composite>;

// Wraps an already validated decoded composite (file and stream readers): `members` are the
// converted member objects in order; each member descriptor is that member's own descriptor
// (or head), unchanged. The dtype is a fresh object. Raises TypeError "members[{}] must be a
// tervox.Tensor or a tervox.Composite, got {}" for an object of neither kind.
[[nodiscard]] binding::Ref composite_from_parts(core::TensorDescriptor head, std::vector<binding::Ref> members);

// One buffer lent to a write that runs without the interpreter lock. Valid while the object
// that owns the memory lives; the caller holds it (through the composite) for the whole write.
struct SendSlice {
  const std::byte* data = nullptr;
  std::size_t size = 0;
  [[nodiscard]] std::span<const std::byte> bytes() const { return {data, size}; }
};

// The byte views of lent buffers, in order, as the writers take them.
[[nodiscard]] std::vector<std::span<const std::byte>> views_of(const std::vector<SendSlice>& buffers);

// One member of a composite as a writer takes it: the descriptor to write (the composite's
// member descriptor, with its role) and the member's buffers lent in table order (never copied),
// or a nested composite's head and its children. `name` is set for the file writer
// ("{parent}.{index}") and empty for streams.
struct LentMember {
  std::string name;
  core::TensorDescriptor descriptor;
  std::vector<SendSlice> buffers;     // tensor members only
  std::vector<LentMember> children;   // composite members only
  bool is_composite = false;
};

// The member tree of a composite object, members paired with member descriptors in order, each
// tensor's buffers lent through lend_buffers; the named form names member i "{name}.{i}",
// recursively. `what` names the caller in refusals ("tervox.save()"). Recursion is bounded by
// kMaxCompositeLevels.
[[nodiscard]] std::vector<LentMember> lent_members(const Composite& composite, std::string_view what);
[[nodiscard]] std::vector<LentMember> named_lent_members(const Composite& composite, const std::string& name,
                                                         std::string_view what);

// The buffers of one tervox.Tensor, lent in table order. Refuses with tervox.UnsupportedError
// "{what} cannot read buffer {i}: it is not in host memory (...)" a borrowed buffer whose entry
// names neither the CPU nor pinned or unified memory (it may be a device address).
[[nodiscard]] std::vector<SendSlice> lend_buffers(binding::Borrowed tensor, std::string_view what);

// Registration step: adds Composite.
void register_composite(binding::Borrowed module);

}  // namespace tervox::python
