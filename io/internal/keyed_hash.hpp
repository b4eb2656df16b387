#pragma once

// Hash sets and maps of names under a per-container random SipHash key, so names chosen to
// collide (a crafted index, hostile metadata) cannot turn a lookup into a linear scan.

#include <sys/random.h>

#include <array>
#include <atomic>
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
  // Each set gets its own key, derived from one random seed per process and a counter: asking
  // the system for fresh random bytes per set costs more than a small load's whole lookup work.
  KeyedHash() {
    static std::atomic<std::uint64_t> sets{0};
    const std::uint64_t n = sets.fetch_add(1, std::memory_order_relaxed);
    const auto& seed = process_seed();
    const auto feed = std::as_bytes(std::span(&n, 1));
    k0_ = core::siphash(feed, seed[0], seed[1], 1, 3);
    k1_ = core::siphash(feed, seed[1], seed[0], 1, 3);
  }
  std::size_t operator()(std::string_view s) const {
    return static_cast<std::size_t>(core::siphash(std::as_bytes(std::span(s.data(), s.size())), k0_, k1_, 1, 3));
  }

 private:
  static const std::array<std::uint64_t, 2>& process_seed() {
    static const std::array<std::uint64_t, 2> seed = [] {
      std::array<std::uint64_t, 2> s{};
      if (::getrandom(s.data(), sizeof s, 0) != static_cast<ssize_t>(sizeof s)) {
        std::random_device rd;
        for (std::uint64_t& k : s) k = (std::uint64_t{rd()} << 32) | rd();
      }
      return s;
    }();
    return seed;
  }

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
