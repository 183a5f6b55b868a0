// Terminal input: arbitrary bytes in arbitrary splits and timings must decode without faults,
// never leak a sequence's bytes as ESC characters, and leave nothing held after the timeout.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/input.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  input_decoder decoder;
  steady_time now{};
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    // The first byte of each chunk picks its length and the pause before it.
    auto control = static_cast<unsigned char>(rest.front());
    rest.remove_prefix(1);
    size_t take = std::min<size_t>(rest.size(), control & 15);
    now += std::chrono::milliseconds(control >> 4) * 10;
    for (const key& k : decoder.feed(rest.substr(0, take), now))
      if (k.what == key::kind::character && (k.ch == 0x1B || k.ch < 0x20)) __builtin_trap();
    rest.remove_prefix(take);
  }
  (void)decoder.expire(now + input_decoder::k_escape_timeout);
  if (decoder.deadline()) __builtin_trap();
  return 0;
}
