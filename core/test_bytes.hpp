#pragma once

// Test-only builder of little-endian byte vectors: Bytes().u8(1).u32(7).zeros(3).vec.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "core/bytes.hpp"

namespace tervox::core::testing {

struct Bytes {
  std::vector<std::byte> vec;

  Bytes& u8(std::uint8_t v) { return put(v); }
  Bytes& u16(std::uint16_t v) { return put(v); }
  Bytes& u32(std::uint32_t v) { return put(v); }
  Bytes& u64(std::uint64_t v) { return put(v); }
  Bytes& i64(std::int64_t v) { return put(v); }
  Bytes& f32(float v) { return put(v); }
  Bytes& f64(double v) { return put(v); }
  Bytes& zeros(std::size_t n) {
    vec.resize(vec.size() + n);
    return *this;
  }
  Bytes& raw(std::initializer_list<std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) vec.push_back(static_cast<std::byte>(b));
    return *this;
  }
  Bytes& append(const std::vector<std::byte>& more) {
    vec.insert(vec.end(), more.begin(), more.end());
    return *this;
  }
  // Sets byte `at` (already written) to `v`.
  Bytes& set(std::size_t at, std::uint8_t v) {
    vec.at(at) = static_cast<std::byte>(v);
    return *this;
  }

 private:
  template <typename T>
  Bytes& put(T v) {
    ByteWriter(vec).put(v);
    return *this;
  }
};

// What `write` puts into a fresh vector through a writer (the vector is final once the writer
// is gone).
template <typename F>
std::vector<std::byte> written(F write) {
  std::vector<std::byte> out;
  {
    ByteWriter w(out);
    write(w);
  }
  return out;
}

}  // namespace tervox::core::testing
