// Encode and decode of two descriptors: a 2-D float32 row-major tensor with one buffer, and a
// CSR matrix with per-channel quantization (three buffers plus a scale buffer).
#include <benchmark/benchmark.h>

#include "core/descriptor.hpp"
#include "core/quantization.hpp"

namespace {

using namespace tervox::core;

// Each buffer is a 64-byte-aligned, producer-synced CPU entry. The .value() call assumes creation
// succeeds, so a rejected size or alignment would end the benchmark setup instead of reporting an
// error.
BufferHandle cpu_buffer(std::uint64_t size) {
  return BufferHandle::create(size, 64, DeviceKind::Cpu, SyncMode::ProducerSynced).value();
}

// The single buffer holds every element at four bytes each: 1024 * 768 * 4 = 3,145,728 bytes.
TensorDescriptor dense() {
  return TensorDescriptor::create(1, 0, ElementKind::Float32, {1024, 768}, 0, RowMajorLayout{},
                                  {cpu_buffer(1024 * 768 * 4)}, std::nullopt, std::nullopt, std::nullopt, std::nullopt)
      .value();
}

TensorDescriptor csr_quantized() {
  // The scheme is encoded to bytes here and handed to create as one of its optional arguments.
  const auto scheme = QuantizationDescriptor(PerChannelAffine::new_symmetric(0, 3).value()).encode_to_vec();
  // The buffer sizes follow the shape: 100000 one-byte values, 4097 * 8 bytes of row offsets (one
  // more than the 4096 rows), 100000 * 8 bytes of column indices and 4096 * 4 bytes of scales.
  return TensorDescriptor::create(1, 0, ElementKind::Int8, {4096, 4096}, 0, CsrLayout{100000},
                                  {cpu_buffer(100000), cpu_buffer(4097 * 8), cpu_buffer(100000 * 8), cpu_buffer(4096 * 4)},
                                  scheme, std::nullopt, std::nullopt, std::nullopt)
      .value();
}

// Each iteration builds a fresh output vector, so the time includes that allocation.
void encode(benchmark::State& state, const TensorDescriptor& d) {
  for (auto _ : state) {
    auto bytes = d.encode();
    benchmark::DoNotOptimize(bytes);
  }
}

// Appending into a kept buffer: the writer's cost without the allocation of a fresh vector.
void encode_reused(benchmark::State& state, const TensorDescriptor& d) {
  std::vector<std::byte> out;
  out.reserve(256);
  for (auto _ : state) {
    out.clear();
    auto r = d.encode_append(out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
}

void decode(benchmark::State& state, const TensorDescriptor& d) {
  // The descriptor is encoded once before the loop, so only decode is timed.
  const auto bytes = d.encode().value();
  for (auto _ : state) {
    auto back = TensorDescriptor::decode(bytes);
    benchmark::DoNotOptimize(back);
  }
  // Throughput counts the encoded size once per iteration. For example, 1,000 iterations over a
  // 200-byte encoding report 200,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Each wrapper builds its descriptor before the timed loop starts, so construction stays out of
// the measurement.
void BM_EncodeDense(benchmark::State& s) { encode(s, dense()); }
void BM_EncodeDenseReused(benchmark::State& s) { encode_reused(s, dense()); }
void BM_DecodeDense(benchmark::State& s) { decode(s, dense()); }
void BM_EncodeCsrQuantized(benchmark::State& s) { encode(s, csr_quantized()); }
void BM_EncodeCsrQuantizedReused(benchmark::State& s) { encode_reused(s, csr_quantized()); }
void BM_DecodeCsrQuantized(benchmark::State& s) { decode(s, csr_quantized()); }

BENCHMARK(BM_EncodeDense);
BENCHMARK(BM_EncodeDenseReused);
BENCHMARK(BM_DecodeDense);
BENCHMARK(BM_EncodeCsrQuantized);
BENCHMARK(BM_EncodeCsrQuantizedReused);
BENCHMARK(BM_DecodeCsrQuantized);

}  // namespace
