#pragma once

// Hash sets and maps of names under a per-container random SipHash key, so names chosen to
// collide (a crafted index, hostile metadata) cannot turn a lookup into a linear scan.

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/siphash.hpp"

namespace tervox::io::internal {

class KeyedHash {
 public:
  using is_transparent = void;
  KeyedHash() {
    std::random_device rd;
    k0_ = (std::uint64_t{rd()} << 32) | rd();
    k1_ = (std::uint64_t{rd()} << 32) | rd();
  }
  std::size_t operator()(std::string_view s) const {
    return static_cast<std::size_t>(core::siphash(std::as_bytes(std::span(s.data(), s.size())), k0_, k1_, 1, 3));
  }

 private:
  std::uint64_t k0_ = 0;
  std::uint64_t k1_ = 0;
};

struct NameEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// Views into storage that outlives the set.
using NameViewSet = std::unordered_set<std::string_view, KeyedHash, NameEqual>;
using NameSet = std::unordered_set<std::string, KeyedHash, NameEqual>;
template <class V>
using NameViewMap = std::unordered_map<std::string_view, V, KeyedHash, NameEqual>;

}  // namespace tervox::io::internal
