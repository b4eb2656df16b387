/*
 * Implements the tervox.Composite Python type. Construction checks the rule, the shape, the member
 * kinds, the member count and the nesting depth. It then builds a head descriptor with a composite
 * layout, gives overlay roles to members that lack one, and has core::CompositeTensor check the
 * whole before the state is stored. Read-only getters, a recursive equality and a recursive repr
 * all work from the stored head, member objects and member descriptors. The member-tree functions
 * walk the same state to hand writers each member's descriptor and its lent host buffers,
 * recursing into nested composites. composite_from_parts builds the same state from decoded parts,
 * without the count, nesting and role steps.
 */
#include "python/tensor/composite.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "core/composite.hpp"
#include "python/tensor/descriptor.hpp"
#include "python/tensor/tensor.hpp"
#include "python/values/args.hpp"
#include "python/values/dtype.hpp"
#include "python/values/errors.hpp"
#include "python/values/layout.hpp"

namespace tervox::python {
namespace {

namespace b = binding;
using b::Borrowed;
using b::Ref;

constexpr char kDoc[] = R"(A composite tensor: a head presenting one logical view over ordered members.

The head has an element type, a shape and a composition rule and owns no data; each member is a
tervox.Tensor or a nested tervox.Composite. Rules: "partition" (members tile the head through
their shards, without gaps or overlap), "overlay" with combine_op "replace" or "add" (a spanning
base, then corrections) and "group" (members merely grouped). A partition of two 8x4 float32
tiles into an 8x8 head::

    def tile(col):
        shard = tervox.Shard(parent_shape=[8, 8], shard_offset=[0, col])
        return tervox.Tensor(bytes(128), tervox.float32, [8, 4], shard=shard)

    c = tervox.Composite("partition", shape=[8, 8], dtype=tervox.float32,
                         members=[tile(0), tile(4)])

Composites are immutable; equal when their heads and member descriptors are equal (bytes are
not compared).)";

constexpr auto kNew = b::class_sig("Composite", kDoc, b::arg("composition_rule"), b::kwarg_required("shape"),
                                   b::kwarg_required("dtype"), b::kwarg_required("members"),
                                   b::kwarg("combine_op", "None"));

// A head's 32-bit member count: this value marks an open composite, which the format reserves,
// and no count above it fits.
constexpr std::uint64_t kOpenMemberCount = 0xFFFFFFFF;

// The member object itself, after checking that it is one of the two kinds.
Ref extract_member(Borrowed obj, std::size_t index) {
  // Returns a new reference to the same object. Anything else raises TypeError naming the
  // position, such as members[2].
  if (TensorType::is_instance(obj) || CompositeType::is_instance(obj)) return Ref::borrow(obj);
  b::raise_type_error(b::str_cat("members[", index, "] must be a tervox.Tensor or a tervox.Composite, got ",
                                 b::type_name(obj)));
}

// A tensor member's own descriptor, or a composite member's head.
const core::TensorDescriptor& member_descriptor(Borrowed member) {
  // A nested composite contributes its head, not its members' descriptors; the caller copies the
  // result.
  if (const Composite* c = CompositeType::value_if(member)) return c->head;
  return TensorType::value(member).descriptor;
}

// Nesting depth of a composite with these members: one more than the deepest composite member.
// Example: a tensor plus a composite whose levels is 2 gives 3, and no composite members (or no
// members at all) gives 1.
std::uint32_t levels_of(const std::vector<Ref>& members) {
  std::uint32_t deepest = 0;
  for (const Ref& m : members) {
    if (const Composite* c = CompositeType::value_if(m)) deepest = std::max(deepest, c->levels);
  }
  return deepest + 1;
}

// The tp_new constructor parses all five arguments first. It then refuses, in this order, a bad
// rule or shape, a non-member object, too many members, too deep a nesting, an invalid head and a
// composite the core rejects, before any object is created.
Ref make(Borrowed cls, const b::Args<5>& a) {
  std::string_view rule_text = a.get<std::string_view>(kNew["composition_rule"]);
  auto dims = a.get<ShapeItems>(kNew["shape"]);
  b::Instance<DtypeValue> dtype = a.get<b::Instance<DtypeValue>>(kNew["dtype"]);
  // Read up to the first object that is not a member (refused below, after the rule and the
  // shape), and no further than the member counts refused below.
  constexpr auto members_arg = kNew["members"];
  std::vector<Ref> objects =
      b::read_list<Ref>(a.raw(members_arg), a.where(members_arg), kOpenMemberCount, [](const Ref& item) {
        return TensorType::is_instance(item) || CompositeType::is_instance(item);
      }).items;
  std::optional<std::string_view> combine_op = a.get<std::optional<std::string_view>>(kNew["combine_op"]);

  // Both texts go to one parser, which raises on failure.
  core::CompositionRule rule = parse_composition_rule_or_raise(rule_text, combine_op);
  std::vector<std::uint64_t> shape = parse_static_shape(dims, "tervox.Composite()");

  std::vector<Ref> members;
  members.reserve(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) members.push_back(extract_member(objects[i], i));

  // The count must fit the head's 32-bit member field, and that field's maximum value is reserved,
  // so at most 2^32-2 members are accepted.
  if (members.size() > kOpenMemberCount) {
    errors::raise_invalid_descriptor("a composite cannot have more than 2^32-1 members");
  }
  if (members.size() == kOpenMemberCount) {
    errors::raise_invalid_descriptor(core::Error::open_composite_reserved().display());
  }
  const std::uint32_t levels = levels_of(members);
  // Example: a member composite of 64 levels makes this one 65, which is refused.
  if (levels > kMaxCompositeLevels) {
    errors::raise_invalid_descriptor(b::str_cat("composite nesting of ", levels, " levels exceeds the limit of ",
                                                kMaxCompositeLevels, " that readers accept"));
  }

  const core::ElementType element_type = dtype.value->element_type();
  // The head carries the current descriptor version and a composite layout holding the rule and
  // the member count. The cast cannot truncate, because the count was checked above.
  auto head = core::TensorDescriptor::create(
      core::kDescriptorMajor, core::kDescriptorMinor, element_type, std::move(shape), 0,
      core::CompositeLayout{rule, static_cast<std::uint32_t>(members.size())}, {}, std::nullopt, std::nullopt,
      std::nullopt, std::nullopt);
  if (!head) errors::raise_invalid_descriptor("invalid composite head: " + head.error().display());

  const bool overlay = rule.kind() == core::CompositionRule::Kind::Overlay;
  std::vector<core::TensorDescriptor> descriptors;
  descriptors.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    core::TensorDescriptor d = member_descriptor(members[i]);
    // Overlay members without a role get one by position: the first becomes the base and the rest
    // become corrections, while a role a member already carries is kept. Example: three unmarked
    // tensors give base, correction, correction. Only this composite's copy of each descriptor
    // changes; the member objects are untouched.
    if (overlay && !d.member_role()) d.set_member_role(i == 0 ? core::MemberRole::Base : core::MemberRole::Correction);
    descriptors.push_back(std::move(d));
  }

  // Checks the head and the member descriptors together. Only the error of this call is used; the
  // stored state is the head and descriptors built above.
  auto validated = core::CompositeTensor::create(*head, descriptors);
  if (!validated) errors::raise_invalid_descriptor(validated.error().display());

  // The dtype object itself is kept, so the dtype property returns the very object the caller
  // passed.
  return CompositeType::create_in(cls, Composite{std::move(*head), std::move(members), std::move(descriptors),
                                                 Ref::borrow(dtype.object), levels});
}

// --- properties ---------------------------------------------------------------------------------

Ref int_tuple(std::span<const std::uint64_t> values) {
  // PyTuple_SetItem steals the item reference, hence release(); every slot is filled before the
  // tuple is returned.
  Ref t = b::check(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), b::to_py(values[i]).release());
  }
  return t;
}

Ref ndim(const Composite& c) { return b::to_py(c.head.shape().size()); }
Ref dtype(const Composite& c) { return c.dtype.new_ref(); }
Ref shape(const Composite& c) { return int_tuple(c.head.shape()); }
Ref layout(const Composite& c) { return layout_to_py(c.head.layout()); }
Ref descriptor(const Composite& c) { return descriptor_to_py(c.head); }
Ref member_count(const Composite& c) { return b::to_py(c.members.size()); }

Ref members(const Composite& c) {
  Ref t = b::check(PyTuple_New(static_cast<Py_ssize_t>(c.members.size())));
  for (std::size_t i = 0; i < c.members.size(); ++i) {
    // new_ref gives the tuple its own reference to each member, which SetItem then takes over,
    // while the composite keeps its own.
    PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), c.members[i].new_ref().release());
  }
  return t;
}

Ref member_roles(const Composite& c) {
  Ref t = b::check(PyTuple_New(static_cast<Py_ssize_t>(c.member_descriptors.size())));
  for (std::size_t i = 0; i < c.member_descriptors.size(); ++i) {
    // Roles come from member_descriptors, so they show the ones make assigned for an overlay, not
    // necessarily those on the member objects. A missing role gives None.
    std::optional<core::MemberRole> role = c.member_descriptors[i].member_role();
    Ref item = !role ? Ref::none() : b::to_py(*role == core::MemberRole::Base ? "base" : "correction");
    PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return t;
}

// --- equality and text --------------------------------------------------------------------------

// Recursion is bounded by kMaxCompositeLevels: every composite was built under that limit.
bool equal(const Composite& a, const Composite& b) {
  // Heads are compared first, then members position by position. Composites must match recursively
  // and tensors by their member descriptor, so bytes never take part. A tensor facing a composite
  // at the same position makes the two unequal.
  if (!(a.head == b.head) || a.members.size() != b.members.size()) return false;
  const std::size_t described = std::min(a.member_descriptors.size(), b.member_descriptors.size());
  for (std::size_t i = 0; i < a.members.size(); ++i) {
    const Composite* ca = CompositeType::value_if(a.members[i]);
    const Composite* cb = CompositeType::value_if(b.members[i]);
    if (ca != nullptr) {
      if (cb == nullptr || !equal(*ca, *cb)) return false;
    } else {
      if (cb != nullptr) return false;
      // A tensor position beyond either descriptor list counts as unequal rather than being read
      // out of range.
      if (i >= described || !(a.member_descriptors[i] == b.member_descriptors[i])) return false;
    }
  }
  return true;
}

Ref compare(Borrowed self, Borrowed other, int op) {
  // Ordering operators return NotImplemented, and comparing with any non-Composite object is
  // simply unequal.
  if (op != Py_EQ && op != Py_NE) return Ref::not_implemented();
  const Composite* theirs = CompositeType::value_if(other);
  const bool eq = theirs != nullptr && equal(CompositeType::value(self), *theirs);
  return Ref::boolean(op == Py_EQ ? eq : !eq);
}

std::string_view rule_name(const core::TensorDescriptor& head) {
  // A head whose layout is not a composite layout prints as 'group', as does any rule kind outside
  // the switch.
  const auto* layout = std::get_if<core::CompositeLayout>(&head.layout().variant());
  if (layout == nullptr) return "group";
  switch (layout->rule.kind()) {
    case core::CompositionRule::Kind::Partition:
      return "partition";
    case core::CompositionRule::Kind::Overlay:
      return "overlay";
    case core::CompositionRule::Kind::Group:
      return "group";
  }
  return "group";
}

void repr_at(const Composite& c, int depth, std::string& out) {
  out += "tervox.Composite(rule='";
  out += rule_name(c.head);
  out += "', shape=(";
  const auto& dims = c.head.shape();
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(dims[i]);
  }
  // A one-dimensional shape gets a trailing comma, as a Python tuple does: (8,).
  if (dims.size() == 1) out += ',';
  out += "), members=[";
  // Members are listed only at depth 0 and 1. A composite at depth 2 or deeper prints an ellipsis
  // in place of its member list, and a tensor prints just as Tensor. Example: in a composite
  // holding a composite holding a composite, the innermost shows members=[…].
  if (depth >= 2) {
    out += "\u2026";
  } else {
    for (std::size_t i = 0; i < c.members.size(); ++i) {
      if (i > 0) out += ", ";
      if (const Composite* inner = CompositeType::value_if(c.members[i])) {
        repr_at(*inner, depth + 1, out);
      } else {
        out += "Tensor";
      }
    }
  }
  out += "])";
}

std::string repr(const Composite& c) {
  std::string out;
  repr_at(c, 0, out);
  return out;
}

PyGetSetDef getters[] = {
    b::getter<&ndim>("ndim", "The head's rank."),
    b::getter<&dtype>("dtype", "The head's element type: the tervox.Dtype object given at construction."),
    b::getter<&shape>("shape", "The head's shape, a tuple of ints (a dynamic dimension shows as 2**64-1)."),
    b::getter<&layout>("layout", "A new tervox.CompositeLayout for the head's rule and member count."),
    b::getter<&members>("members", "The member objects, a tuple in member order."),
    b::getter<&descriptor>("descriptor", "A new tervox.Descriptor holding a copy of the head."),
    b::getter<&member_count>("member_count", "The number of members."),
    b::getter<&member_roles>("member_roles",
                             "Per member 'base', 'correction' or None, as this composite assigns them."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Hash is not implemented, so composites are unhashable even though they define equality.
const PyType_Slot slots[] = {
    b::slot<&b::new_slot<kNew, &make>>(Py_tp_new),
    b::slot<&PyObject_HashNotImplemented>(Py_tp_hash),
    b::slot<&b::unary_slot<&repr>>(Py_tp_repr),
    b::slot<&b::richcompare_slot<&compare>>(Py_tp_richcompare),
};

// --- member trees -------------------------------------------------------------------------------

// Appends member i of `c` as a node without children. A frame of its own, left before the walk
// goes deeper: a node built on the walk's frame would cost a descriptor's size per level.
[[gnu::noinline]] void append_node(std::vector<LentMember>& out, const Composite& c, std::size_t i,
                                   const std::string* name, std::string_view what, bool is_composite) {
  // Example: name 'w' and member 2 give 'w.2', whose own member 0 then becomes 'w.2.0'. Without a
  // name the child name stays empty.
  std::string child = name != nullptr ? b::str_cat(*name, ".", i) : std::string();
  // Only tensor members lend buffers, and lend_buffers may raise for a buffer not in host memory.
  std::vector<SendSlice> buffers = is_composite ? std::vector<SendSlice>{} : lend_buffers(c.members[i], what);
  out.push_back(LentMember{std::move(child), c.member_descriptors[i], std::move(buffers), {}, is_composite});
}

// Recursion is bounded by kMaxCompositeLevels, and each level's frame is small.
void add_member_tree(const Composite& c, const std::string* name, std::string_view what, std::vector<LentMember>& out) {
  // Members and member descriptors are paired only up to the shorter list.
  const std::size_t n = std::min(c.members.size(), c.member_descriptors.size());
  out.reserve(n);  // no reallocation below: the walk keeps references into `out`
  for (std::size_t i = 0; i < n; ++i) {
    const Composite* inner = CompositeType::value_if(c.members[i]);
    append_node(out, c, i, name, what, inner != nullptr);
    LentMember& node = out.back();
    // The child's name is the parent node's stored name, so nesting extends it, while a nameless
    // walk stays nameless.
    if (inner) add_member_tree(*inner, name != nullptr ? &node.name : nullptr, what, node.children);
  }
}

std::vector<LentMember> member_tree(const Composite& c, const std::string* name, std::string_view what) {
  std::vector<LentMember> out;
  add_member_tree(c, name, what, out);
  return out;
}

}  // namespace

// Reports every member and then the dtype to the garbage collector, stopping at the first nonzero
// result as the traverse protocol requires.
int Composite::traverse(visitproc visit, void* arg) const {
  for (const Ref& m : members) {
    if (int r = b::visit_ref(m, visit, arg)) return r;
  }
  return b::visit_ref(dtype, visit, arg);
}

// Members and dtype are moved into locals, so the fields are already empty when the references are
// released as the locals go out of scope.
void Composite::clear() {
  std::vector<Ref> dropped = std::move(members);
  members.clear();
  Ref d = std::move(dtype);
}

const b::ClassDef& Composite::class_def() {
  // Built once on first use. The docstring comes from the kNew signature, and the class has
  // getters and slots but no methods.
  static const b::ClassDef def{"Composite", b::doc_of<kNew>(), nullptr, getters, slots};
  return def;
}

// Each member descriptor is taken unchanged, so no overlay roles are assigned and no member-count
// or nesting check runs. Member kinds are still checked and levels is still computed.
Ref composite_from_parts(core::TensorDescriptor head, std::vector<Ref> objects) {
  std::vector<Ref> members;
  members.reserve(objects.size());
  std::vector<core::TensorDescriptor> descriptors;
  descriptors.reserve(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    members.push_back(extract_member(objects[i], i));
    descriptors.push_back(member_descriptor(members.back()));
  }
  const std::uint32_t levels = levels_of(members);
  // A fresh dtype object made from the head's element type, since the decoded parts carry no
  // Python dtype.
  Ref dtype = dtype::make(head.element_type());
  return CompositeType::create(
      Composite{std::move(head), std::move(members), std::move(descriptors), std::move(dtype), levels});
}

// Each store of the tensor is checked for host readability before its pointer and length are
// recorded. A failed check raises, and nothing is returned.
std::vector<SendSlice> lend_buffers(Borrowed tensor, std::string_view what) {
  const Tensor& t = TensorType::value(tensor);
  std::vector<SendSlice> out;
  out.reserve(t.store_count());
  for (std::size_t i = 0; i < t.store_count(); ++i) {
    const BufferStore& store = *t.store(i);
    require_host_readable(t, i, what);
    out.push_back(SendSlice{store.data(), static_cast<std::size_t>(store.len())});
  }
  return out;
}

std::vector<LentMember> named_lent_members(const Composite& composite, const std::string& name, std::string_view what) {
  return member_tree(composite, &name, what);
}

std::vector<LentMember> lent_members(const Composite& composite, std::string_view what) {
  return member_tree(composite, nullptr, what);
}

// The spans keep the slices' order and point at the same memory; no bytes are copied.
std::vector<std::span<const std::byte>> views_of(const std::vector<SendSlice>& buffers) {
  std::vector<std::span<const std::byte>> out;
  out.reserve(buffers.size());
  for (const SendSlice& s : buffers) out.push_back(s.bytes());
  return out;
}

void register_composite(Borrowed module) { b::add(module, "Composite", CompositeType::type()); }

}  // namespace tervox::python
