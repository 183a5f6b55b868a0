// Update manifests: whatever the reader accepts must survive a round trip through JSON, and
// checking its signature must never go wrong, whatever the hex texts hold.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "services/signature.hpp"
#include "services/update.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string encode(const quorvel::release& r) {
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [name, a] : r.Files)
    files[name] = {{"Hash", a.Hash}, {"Signature", a.Signature}};
  return nlohmann::json{{"Version", r.Version}, {"Files", files}}.dump();
}

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The decoder keeps exactly the leading complete pairs of hex digits.
void check_prefix(std::string_view hex) {
  size_t digits = 0;
  while (digits < hex.size() && hex_digit(hex[digits]))
    ++digits;
  check(quorvel::decode_hex_prefix(hex).size() == digits / 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto offer = quorvel::read_release(text);
  if (!offer) return 0;
  auto back = quorvel::read_release(encode(*offer));
  check(back && back->Version == offer->Version && back->Files.size() == offer->Files.size());
  for (const auto& [name, a] : offer->Files) {
    auto it = back->Files.find(name);
    check(it != back->Files.end() && it->second.Hash == a.Hash &&
          it->second.Signature == a.Signature);
    check_prefix(a.Signature);
  }
  static const std::string key(64, 'a');
  (void)quorvel::valid(*offer, key, "0.1.2");
  return 0;
}
