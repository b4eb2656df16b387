// Maps GCC's -fsanitize-coverage=trace-pc callbacks onto libFuzzer's inline 8-bit counters:
// each call site's return address is hashed into one counter slot. Collisions only blur
// coverage a little; they never hide a crash.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr std::size_t kSlots = std::size_t{1} << 16;
alignas(64) std::uint8_t counters[kSlots];

struct Register {
  Register() { __sanitizer_cov_8bit_counters_init(counters, counters + kSlots); }
} register_counters;

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  pc *= 0x9E3779B97F4A7C15ull;
  ++counters[(pc >> 40) & (kSlots - 1)];
}

// GCC also traces floating-point comparisons, which libFuzzer has no hooks for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
