/*
 * Derives each owned buffer's least byte size from a layout, shape and element type, then raises
 * when the supplied lengths fall short. requirements lists them in buffer-index order and
 * check_layout_buffers compares that list with the lengths by position. validate_layout runs the
 * core shape check first, while check_buffer_sizes reads lengths from a descriptor's table and
 * sends a dense layout to check_dense_size. Overflowing sizes saturate to UINT64_MAX so no real
 * buffer meets them.
 */
#include "python/tensor/layout_validate.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include "core/checked.hpp"
#include "python/binding/binding.hpp"
#include "python/values/errors.hpp"
#include "python/values/metadata_text.hpp"

namespace tervox::python {
namespace {

using core::LayoutKind;

// One buffer the layout owns: its role in messages and its least size (nullopt: unchecked).
struct Requirement {
  std::string_view role;
  std::optional<std::uint64_t> least;
};

// Composite, private-extension and unknown layouts own no buffers this code can size; callers
// dereference buffer_count only after this test passes.
bool has_own_buffers(LayoutKind kind) {
  return kind != LayoutKind::Composite && kind != LayoutKind::PrivateExtension && kind != LayoutKind::Unknown;
}

// Bytes for n elements. An extension type's width is not known here (its section sizes a dense
// buffer elsewhere), so it needs 0; a size beyond 64 bits saturates so no buffer meets it.
std::uint64_t element_bytes(core::ElementType type, std::uint64_t n) {
  if (type.is_extension()) return 0;
  auto size = core::buffer_size_bytes(type, n);
  return size ? *size : UINT64_MAX;
}

// Example: 5 indices of 8 bytes need 40 bytes; an overflowing product saturates.
std::uint64_t index_bytes(std::uint64_t n, std::uint64_t width) { return core::saturate(core::checked_mul(n, width)); }

// (extent + 1) x 8 entries of a pointer buffer.
std::uint64_t pointer_bytes(std::uint64_t extent) {
  // Example: an extent of 3 rows gives 4 pointers, 32 bytes.
  return core::saturate(core::checked_add(extent, 1).and_then([](std::uint64_t n) { return core::checked_mul(n, 8); }));
}

bool any_dynamic(std::span<const std::uint64_t> dims) {
  for (std::uint64_t d : dims) {
    if (d == core::kDynamic) return true;
  }
  return false;
}

// CSR and CSC: values, nnz indices, and extent + 1 pointers along `axis` (unchecked when the
// axis is missing or dynamic).
void compressed(std::vector<Requirement>& out, core::ElementType type, std::uint64_t nnz,
                std::span<const std::uint64_t> shape, std::size_t axis, std::string_view index_role,
                std::string_view pointer_role) {
  // Pushed in buffer order, values as buffer 0, indices as buffer 1 and pointers as buffer 2,
  // because check_layout_buffers pairs entries with lengths by position.
  out.push_back({"values", element_bytes(type, nnz)});
  out.push_back({index_role, index_bytes(nnz, 8)});
  std::optional<std::uint64_t> pointers;
  // CSR passes axis 0 (rows) and CSC axis 1 (columns); a 3 x 5 CSR tensor needs 4 row pointers, 32
  // bytes.
  if (shape.size() > axis && shape[axis] != core::kDynamic) pointers = pointer_bytes(shape[axis]);
  out.push_back({pointer_role, pointers});
}

std::vector<Requirement> requirements(const core::LayoutDescriptor& layout, std::span<const std::uint64_t> shape,
                                      core::ElementType type) {
  const std::size_t rank = shape.size();
  std::vector<Requirement> out;
  // Dense needs the whole shape's elements: [2, 3] float32 needs 24 bytes. Any dynamic dimension
  // leaves the size unchecked.
  if (layout.is_dense()) {
    std::optional<std::uint64_t> least;
    if (!any_dynamic(shape)) least = element_bytes(type, core::saturate(core::checked_product(shape)));
    out.push_back({"data", least});
  } else if (const auto* coo = layout.get_if<core::CooLayout>()) {
    out.push_back({"values", element_bytes(type, coo->nnz)});
    // nnz x rank coordinates of 8 bytes each: nnz 4 in rank 2 needs 64 bytes.
    out.push_back({"indices", core::saturate(core::checked_mul(coo->nnz, rank).and_then(
                                  [](std::uint64_t n) { return core::checked_mul(n, 8); }))});
  } else if (const auto* csr = layout.get_if<core::CsrLayout>()) {
    compressed(out, type, csr->nnz, shape, 0, "col_indices", "row_ptr");
  } else if (const auto* csc = layout.get_if<core::CscLayout>()) {
    compressed(out, type, csc->nnz, shape, 1, "row_indices", "col_ptr");
  } else if (const auto* csf = layout.get_if<core::CsfLayout>()) {
    // Buffer 1 is level 0's pos, buffer 2L the last level's crd (absent when the count is capped).
    const std::uint32_t own = *layout.buffer_count();
    out.push_back({"values", element_bytes(type, csf->nnz)});
    for (std::uint32_t i = 1; i < own; ++i) {
      std::optional<std::uint64_t> least;
      // Only two buffers get a least size: buffer 1 must hold at least 16 bytes, and buffer 2L (L
      // = mode_order.size(), the last crd) 8 bytes per stored value. Every other pos and crd stays
      // unchecked.
      if (i == 1) least = 16;
      if (i == 2 * csf->mode_order.size()) least = index_bytes(csf->nnz, 8);
      out.push_back({i % 2 == 1 ? "pos" : "crd", least});
    }
  } else if (const auto* paged = layout.get_if<core::BlockPagedLayout>()) {
    std::optional<std::uint64_t> pool;
    bool dynamic = false;
    std::uint64_t m = 1;
    bool overflow = false;
    // m becomes the product of every axis except the paged one; a dynamic non-paged axis leaves
    // the pool unchecked.
    for (std::size_t i = 0; i < rank; ++i) {
      if (i == paged->paged_axis) continue;
      if (shape[i] == core::kDynamic) {
        dynamic = true;
        break;
      }
      overflow = overflow || __builtin_mul_overflow(m, shape[i], &m);
    }
    if (!dynamic) {
      // Pool elements are m x num_pages x page_size. With non-paged axes 4 and 16, m is 64, and 8
      // pages of 16 give 8192 elements, 32768 bytes of float32.
      auto elements = core::checked_mul(m, paged->num_pages).and_then([&](std::uint64_t n) {
        return core::checked_mul(n, paged->page_size);
      });
      pool = overflow || !elements ? UINT64_MAX : element_bytes(type, *elements);
    }
    out.push_back({"page_pool", pool});
    out.push_back({"block_table", std::nullopt});
    // Index type 0 means 4-byte entries and any other value 8; 3 sequences with 4-byte entries
    // need 16 bytes of seq_ptr.
    const std::uint64_t width = paged->block_table_index_type == 0 ? 4 : 8;
    out.push_back({"seq_ptr", index_bytes(std::uint64_t{paged->num_seqs} + 1, width)});
  }
  return out;
}

// Buffer count and least sizes, after the layout's shape check.
void check_layout_buffers(const core::LayoutDescriptor& layout, std::span<const std::uint64_t> shape,
                          core::ElementType element_type, std::span<const std::uint64_t> lengths) {
  if (!has_own_buffers(layout.kind())) return;
  const std::uint32_t own = *layout.buffer_count();
  // Surplus buffers are allowed, since quantization parameters come after the layout's own; only
  // too few are refused.
  if (lengths.size() < own) {
    errors::raise_invalid_descriptor(binding::str_cat("a ", layout.name(), " layout needs ", own,
                                                      " buffer(s), but ", lengths.size(),
                                                      " were supplied; pass the rest via aux_buffers=[...]"));
  }
  const std::vector<Requirement> reqs = requirements(layout, shape, element_type);
  // Only the first reqs.size() lengths are compared, so buffers past the layout's own are never
  // sized here; the first shortfall raises.
  for (std::size_t i = 0; i < reqs.size() && i < lengths.size(); ++i) {
    if (!reqs[i].least || lengths[i] >= *reqs[i].least) continue;
    errors::raise_buffer(binding::str_cat("buffer ", i, " (", reqs[i].role, ") is ", lengths[i],
                                          " bytes, but this ", layout.name(), " layout implies at least ",
                                          *reqs[i].least));
  }
}

}  // namespace

void validate_layout(const core::LayoutDescriptor& layout, std::span<const std::uint64_t> shape,
                     core::ElementType element_type, std::span<const std::uint64_t> lengths) {
  // The shape check comes first, so a mismatched layout is reported as such instead of as a short
  // buffer.
  if (auto ok = layout.validate_against_shape(shape); !ok) {
    errors::raise_invalid_descriptor("layout does not match this tensor's shape: " + ok.error().display());
  }
  check_layout_buffers(layout, shape, element_type, lengths);
}

void check_dense_size(std::span<const std::uint64_t> shape, core::ElementType type,
                      const core::ExtensionTypeDescriptor* extension, std::uint64_t len) {
  if (any_dynamic(shape)) return;
  const std::uint64_t count = core::saturate(core::checked_product(shape));
  std::optional<std::uint64_t> need;
  if (extension != nullptr) {
    // An extension type's elements are sized by its section rather than by the element type.
    need = extension_buffer_size(*extension, count);
  } else if (auto n = core::buffer_size_bytes(type, count)) {
    need = *n;
  }
  // No size at all (overflow or an unsizable extension) becomes UINT64_MAX, so the check fails.
  const std::uint64_t needed = need.value_or(UINT64_MAX);
  if (len >= needed) return;
  errors::raise_buffer(binding::str_cat("buffer too small: need at least ", needed, " bytes for ", count,
                                        " elements of ", type.name(), ", got ", len));
}

void check_buffer_sizes(const core::TensorDescriptor& descriptor) {
  const auto& entries = descriptor.buffers();
  const core::LayoutDescriptor& layout = descriptor.layout();
  if (entries.empty() || !has_own_buffers(layout.kind())) return;
  const core::ElementType type = descriptor.element_type();
  // Dense goes through check_dense_size so an extension type is sized by its section, which
  // requirements cannot do.
  if (layout.is_dense()) {
    const auto& extension = descriptor.extension_type();
    // Meeting it meets the layout's one requirement too.
    check_dense_size(descriptor.shape(), type, extension ? &*extension : nullptr, entries[0].byte_size);
    return;
  }
  std::vector<std::uint64_t> lengths;
  lengths.reserve(entries.size());
  for (const core::BufferHandle& e : entries) lengths.push_back(e.byte_size);
  check_layout_buffers(layout, descriptor.shape(), type, lengths);
}

void validate_quantization_indices(const core::LayoutDescriptor& layout, const core::QuantizationDescriptor& scheme) {
  if (!has_own_buffers(layout.kind())) return;
  const std::uint32_t own = *layout.buffer_count();
  // Scale and zero-point indices are checked alike; an absent one is skipped.
  for (std::optional<std::uint32_t> index : {scheme.scale_buffer_index(), scheme.zero_point_buffer_index()}) {
    // Example: a CSR layout owns buffers 0..2, so index 2 raises and index 3 passes.
    if (!index || *index >= own) continue;
    errors::raise_invalid_descriptor(binding::str_cat("quantization buffer index ", *index, " is inside the ",
                                                      layout.name(), " layout's own buffers (indices 0..", own - 1,
                                                      "); quantization parameters must come after them"));
  }
}

}  // namespace tervox::python
