#pragma once

// Bytes that never change once made, shared by every copy of what holds them. A descriptor
// copied for each of many tensors (names that alias one record of a file, views of one tensor)
// then holds one copy of a large payload rather than one a copy. Compares by content.

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace tervox::core {

class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::vector<std::byte> bytes)
      : bytes_(bytes.empty() ? nullptr : std::make_shared<const std::vector<std::byte>>(std::move(bytes))) {}

  [[nodiscard]] const std::vector<std::byte>& get() const noexcept { return bytes_ ? *bytes_ : none(); }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
    return a.bytes_ == b.bytes_ || a.get() == b.get();
  }

 private:
  static const std::vector<std::byte>& none() noexcept {
    static const std::vector<std::byte> empty;
    return empty;
  }
  std::shared_ptr<const std::vector<std::byte>> bytes_;
};

}  // namespace tervox::core
