// The stream reader, over fuzzed bytes under small limits, yields items or errors until the clean
// end; every item it yields, written again by the stream writer, reads back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "io/stream_reader.hpp"
#include "io/stream_writer.hpp"
#include "io/transport.hpp"
#include "support/stream_items.hpp"

namespace {

using namespace tervox::io;
using namespace tervox::io::stream;
using tervox::fuzz::limits;
using tervox::fuzz::write_again;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the cross-machine rule, so both settings get explored.
  const bool cross_machine = (data[0] & 1) != 0;
  const auto* bytes = reinterpret_cast<const std::byte*>(data) + 1;
  StreamReader reader(std::make_unique<MemoryReadTransport>(std::vector<std::byte>(bytes, bytes + size - 1)),
                      limits(cross_machine));
  // Every item consumes at least one byte, and the first failure breaks the reader (a memory
  // source never fails before an item's first byte), so this ends.
  while (true) {
    auto item = reader.next_item();
    if (!item) {
      (void)item.error().display();
      if (reader.broken() == nullptr) std::abort();
      auto again = reader.next_item();  // the same failure again, nothing more read
      if (again || again.error() != item.error()) std::abort();
      break;
    }
    if (!*item) break;
    const std::vector<std::byte> once = write_again(**item, cross_machine);
    StreamReader again(std::make_unique<MemoryReadTransport>(once), limits(cross_machine));
    auto reread = again.next_item();
    if (!reread || !*reread) std::abort();
    if (write_again(**reread, cross_machine) != once) std::abort();
    auto end = again.next_item();
    if (!end || *end) std::abort();
  }
  return 0;
}
