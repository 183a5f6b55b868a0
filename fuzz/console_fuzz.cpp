// Windows console input records: any records in any batches must decode without faults into
// bytes the terminal input decoder then reads; no key release adds a byte.
#include <cstddef>
#include <cstdint>

#include "require.hpp"
#include "ui/console_input.hpp"
#include "ui/input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  using fuzz::require;
  console_decoder decoder;
  input_decoder keys;
  steady_time now{};
  console_input batch;
  // Six bytes make one record: kind and state, the code unit, the repeat count, the key.
  for (std::size_t i = 0; i + 6 <= size; i += 6) {
    console_record r;
    const std::uint8_t flags = data[i];
    r.what = flags % 3 == 0   ? console_record::kind::key
             : flags % 3 == 1 ? console_record::kind::resize
                              : console_record::kind::other;
    r.down = (flags & 8) != 0;
    r.unit = char16_t(data[i + 1] | data[i + 2] << 8);
    r.repeat = std::uint16_t(data[i + 3] & 7);
    r.virtual_key = std::uint16_t(data[i + 4] | data[i + 5] << 8);
    const std::size_t before = batch.bytes.size();
    decoder.take(r, batch);
    if (r.what != console_record::kind::key || !r.down) require(batch.bytes.size() == before);
    if (flags & 16) {  // the end of one batch of records
      (void)keys.feed(batch.bytes, now);
      batch = {};
      now += std::chrono::milliseconds(10);
    }
  }
  (void)keys.feed(batch.bytes, now);
  return 0;
}
