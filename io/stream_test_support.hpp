#pragma once

// Transports for the stream tests: sources that hand out bytes a few at a time or fail at a
// chosen point, and sinks that take a few bytes per call, take nothing, or fail.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/descriptor.hpp"
#include "io/byte_block.hpp"
#include "io/stream_writer.hpp"
#include "io/transport.hpp"

namespace tervox::io::testing {

// The bytes of read blocks, for comparing with what was written.
inline std::vector<std::vector<std::byte>> contents_of(const std::vector<ByteBlock>& blocks) {
  std::vector<std::vector<std::byte>> out;
  for (const ByteBlock& b : blocks) out.emplace_back(b.span().begin(), b.span().end());
  return out;
}

inline std::vector<std::byte> bytes_of(std::string_view text) {
  std::vector<std::byte> out(text.size());
  if (!text.empty()) std::memcpy(out.data(), text.data(), text.size());
  return out;
}

// Encoded descriptors written out field by field, so the stream tests pin the bytes on the wire
// rather than what the encoder happens to produce. Version 1.0, element type float32 (0x03).
struct Buf {
  std::uint64_t size;
  std::uint8_t sync = 0x00;    // non-zero modes need a device other than the CPU
  std::uint8_t device = 0x00;  // 0x01: CUDA
};

struct Shard {
  std::vector<std::uint64_t> parent;
  std::vector<std::uint64_t> offset;
};

class DescriptorBytes {
 public:
  // A row-major tensor.
  static DescriptorBytes tensor(std::vector<std::uint64_t> shape, std::vector<Buf> buffers) {
    DescriptorBytes d(0x01, std::move(shape));
    d.buffers_ = std::move(buffers);
    return d;
  }
  // A composite head: rule 0x01 partition, 0x02 overlay (combine_op 0x01), 0x03 group.
  static DescriptorBytes head(std::uint8_t rule, std::uint32_t member_count, std::vector<std::uint64_t> shape = {4}) {
    DescriptorBytes d(0x0B, std::move(shape));
    d.rule_ = rule;
    d.member_count_ = member_count;
    return d;
  }
  DescriptorBytes& shard(Shard shard) {
    shard_ = std::move(shard);
    return *this;
  }
  DescriptorBytes& role(std::uint8_t role) {
    role_ = role;
    return *this;
  }

  std::vector<std::byte> bytes() const {
    std::vector<std::byte> out;
    core::ByteWriter w(out);
    w.put_bytes(bytes_of("TVOX"));
    w.put_u8(1);
    w.put_u8(0);
    w.put_u32(0);  // length, patched below
    w.put_u32((shard_ ? 0x02u : 0u) | (role_ ? 0x10u : 0u));
    w.put_u8(0x03);
    w.put_u8(layout_tag_);
    w.put_u32(static_cast<std::uint32_t>(shape_.size()));
    for (std::uint64_t extent : shape_) w.put_u64(extent);
    w.put_u64(0);  // byte_offset
    if (layout_tag_ == 0x0B) {
      w.put_u8(rule_);
      w.put_u8(rule_ == 0x02 ? 0x01 : 0x00);
      w.put_zeros(2);
      w.put_u32(member_count_);
    }
    w.put_u8(static_cast<std::uint8_t>(buffers_.size()));
    for (const Buf& b : buffers_) {
      w.put_u64(b.size);
      w.put_u32(64);
      w.put_u8(b.device);
      w.put_u8(b.sync);
      w.put_u8(0);
      w.put_u8(0);
    }
    if (shard_) {
      for (std::uint64_t v : shard_->parent) w.put_u64(v);
      for (std::uint64_t v : shard_->offset) w.put_u64(v);
    }
    if (role_) {
      w.put_u8(*role_);
      w.put_zeros(15);
    }
    w.patch_u32(6, static_cast<std::uint32_t>(out.size()));
    return out;
  }

  // The decoded descriptor; the bytes are well formed by construction.
  core::TensorDescriptor descriptor() const { return core::TensorDescriptor::decode(bytes()).value(); }

  // The item as it stands in a stream: the descriptor, then `fill` bytes per buffer.
  std::vector<std::byte> item() const {
    std::vector<std::byte> out = bytes();
    for (std::size_t i = 0; i < buffers_.size(); ++i) {
      for (std::uint64_t k = 0; k < buffers_[i].size; ++k) out.push_back(fill_byte(i, k));
    }
    return out;
  }
  static std::byte fill_byte(std::size_t buffer, std::uint64_t k) { return std::byte(0x11 * (buffer + 1) + k * 7); }
  // Buffer contents matching item().
  std::vector<std::vector<std::byte>> contents() const {
    std::vector<std::vector<std::byte>> out;
    for (std::size_t i = 0; i < buffers_.size(); ++i) {
      out.emplace_back();
      for (std::uint64_t k = 0; k < buffers_[i].size; ++k) out.back().push_back(fill_byte(i, k));
    }
    return out;
  }

 private:
  DescriptorBytes(std::uint8_t layout_tag, std::vector<std::uint64_t> shape)
      : layout_tag_(layout_tag), shape_(std::move(shape)) {}

  std::uint8_t layout_tag_;
  std::vector<std::uint64_t> shape_;
  std::vector<Buf> buffers_;
  std::uint8_t rule_ = 0x03;
  std::uint32_t member_count_ = 0;
  std::optional<Shard> shard_;
  std::optional<std::uint8_t> role_;
};

inline void append(std::vector<std::byte>& out, std::span<const std::byte> more) {
  out.insert(out.end(), more.begin(), more.end());
}


// Hands out `bytes` at most `per_read` at a time; after `fail_at` bytes it reports `failure`,
// on every later read or (fail_once_at) on the next one only, as a timeout or a signal would.
class ChunkedSource final : public ReadTransport {
 public:
  explicit ChunkedSource(std::vector<std::byte> bytes, std::size_t per_read = SIZE_MAX)
      : bytes_(std::move(bytes)), per_read_(per_read) {}
  ChunkedSource& fail_at(std::size_t offset, Error failure) {
    fail_at_ = offset;
    failure_ = std::move(failure);
    return *this;
  }
  ChunkedSource& fail_once_at(std::size_t offset, Error failure) {
    once_ = true;
    return fail_at(offset, std::move(failure));
  }
  Result<std::size_t> read(std::span<std::byte> into) override {
    ++calls_;
    largest_request_ = std::max(largest_request_, into.size());
    if (failure_ && position_ >= fail_at_) {
      Error failure = *failure_;
      if (once_) failure_.reset();
      return std::unexpected(std::move(failure));
    }
    std::size_t n = std::min({into.size(), bytes_.size() - position_, per_read_});
    if (failure_) n = std::min(n, fail_at_ - position_);
    std::copy_n(bytes_.begin() + position_, n, into.begin());
    position_ += n;
    return n;
  }
  void append(std::span<const std::byte> more) { bytes_.insert(bytes_.end(), more.begin(), more.end()); }
  std::size_t position() const { return position_; }
  std::size_t calls() const { return calls_; }
  std::size_t largest_request() const { return largest_request_; }

 private:
  std::vector<std::byte> bytes_;
  std::size_t per_read_;
  std::size_t position_ = 0;
  std::size_t fail_at_ = SIZE_MAX;
  std::optional<Error> failure_;
  bool once_ = false;
  std::size_t calls_ = 0;
  std::size_t largest_request_ = 0;
};

// Takes at most `per_write` bytes a call (0: takes nothing); after `fail_after` bytes reports
// `failure`. Records every byte taken and every call.
class RecordingSink final : public WriteTransport {
 public:
  explicit RecordingSink(std::vector<std::byte>* out, std::size_t per_write = SIZE_MAX)
      : out_(out), per_write_(per_write) {}
  RecordingSink& fail_after(std::size_t taken, Error failure) {
    fail_after_ = taken;
    failure_ = std::move(failure);
    return *this;
  }
  RecordingSink& fail_flush(Error failure) {
    flush_failure_ = std::move(failure);
    return *this;
  }
  RecordingSink& fail_close(Error failure) {
    close_failure_ = std::move(failure);
    return *this;
  }
  Result<std::size_t> write(std::span<const std::byte> bytes) override {
    ++*calls_;
    if (failure_ && out_->size() >= fail_after_) return std::unexpected(*failure_);
    std::size_t n = std::min(bytes.size(), per_write_);
    if (failure_) n = std::min(n, fail_after_ - out_->size());
    out_->insert(out_->end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  Result<void> flush() override {
    ++*flushes_;
    if (flush_failure_) return std::unexpected(*flush_failure_);
    return {};
  }
  Result<void> shutdown() override { return {}; }
  // Takes the slices in order under the same per-call and failure rules as write().
  Result<std::size_t> write_gathered(std::span<const std::span<const std::byte>> slices) override {
    if (!gathered_) return std::unexpected(Error::io(PlatformError::other("gathered writes are not expected")));
    ++*calls_;
    if (failure_ && out_->size() >= fail_after_) return std::unexpected(*failure_);
    std::size_t room = per_write_;
    if (failure_) room = std::min(room, fail_after_ - out_->size());
    std::size_t taken = 0;
    for (const auto& slice : slices) {
      const std::size_t n = std::min(slice.size(), room - taken);
      out_->insert(out_->end(), slice.begin(), slice.begin() + static_cast<std::ptrdiff_t>(n));
      taken += n;
    }
    return taken;
  }
  bool prefers_gathered() const override { return gathered_; }
  // Asks the writer for gathered writes.
  RecordingSink& gathered() {
    gathered_ = true;
    return *this;
  }
  Result<void> close() override {
    ++*closes_;
    if (close_failure_) return std::unexpected(*close_failure_);
    return {};
  }

  // Counters live outside the sink, which the writer owns and may release.
  RecordingSink& count_into(std::size_t* calls, std::size_t* flushes, std::size_t* closes = nullptr) {
    calls_ = calls;
    flushes_ = flushes;
    if (closes) closes_ = closes;
    return *this;
  }

 private:
  std::vector<std::byte>* out_;
  std::size_t per_write_;
  std::size_t fail_after_ = SIZE_MAX;
  std::optional<Error> failure_;
  bool gathered_ = false;
  std::optional<Error> flush_failure_;
  std::optional<Error> close_failure_;
  std::size_t own_calls_ = 0;
  std::size_t own_flushes_ = 0;
  std::size_t own_closes_ = 0;
  std::size_t* calls_ = &own_calls_;
  std::size_t* flushes_ = &own_flushes_;
  std::size_t* closes_ = &own_closes_;
};

// Views of the contents a DescriptorBytes item carries.
struct Slices {
  std::vector<std::vector<std::byte>> contents;
  std::vector<stream::Bytes> views;
  explicit Slices(std::vector<std::vector<std::byte>> c) : contents(std::move(c)) {
    for (const auto& block : contents) views.emplace_back(block);
  }
  Slices(const Slices&) = delete;  // the views point into this object's own blocks
  Slices& operator=(const Slices&) = delete;
};

// The tree [A, M(B), D] under a group head, with everything it borrows.
struct Tree {
  DescriptorBytes head_bytes = DescriptorBytes::head(0x03, 3);
  DescriptorBytes a_bytes = DescriptorBytes::tensor({4}, {{16}});
  DescriptorBytes m_bytes = DescriptorBytes::head(0x03, 1);
  DescriptorBytes b_bytes = DescriptorBytes::tensor({2}, {{8}, {0}});
  DescriptorBytes d_bytes = DescriptorBytes::tensor({1}, {{4, 0x01, 0x01}});
  core::TensorDescriptor head = head_bytes.descriptor(), a = a_bytes.descriptor(), m = m_bytes.descriptor(),
                         b = b_bytes.descriptor(), d = d_bytes.descriptor();
  Slices as{a_bytes.contents()}, bs{b_bytes.contents()}, ds{d_bytes.contents()};

  std::vector<stream::CompositeNode> members() const {
    std::vector<stream::CompositeNode> inner;
    inner.push_back({stream::CompositeNode::Tensor{&b, bs.views}});
    std::vector<stream::CompositeNode> out;
    out.push_back({stream::CompositeNode::Tensor{&a, as.views}});
    out.push_back({stream::CompositeNode::Composite(&m, std::move(inner))});
    out.push_back({stream::CompositeNode::Tensor{&d, ds.views}});
    return out;
  }
  std::vector<std::byte> expected() const {
    std::vector<std::byte> out = head_bytes.item();
    for (const auto* part : {&a_bytes, &m_bytes, &b_bytes, &d_bytes}) append(out, part->item());
    return out;
  }
};

}  // namespace tervox::io::testing
