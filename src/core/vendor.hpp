#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quorvel {

/// The manufacturer of a MAC address from the built-in MA-L list: the organisation name,
/// "Private MAC" for a locally administered address, or "Unknown". The name is a view into
/// constant data that lives as long as the program.
std::string_view vendor(std::string_view mac);

/// Keys are grouped by their top 12 bits.
inline constexpr int k_oui_bucket_bits = 12;
inline constexpr std::size_t k_oui_buckets = std::size_t{1} << k_oui_bucket_bits;

/// A manufacturer table as tools/gen-oui writes it from a list in the built-in list's line form:
/// every key a lookup can find, once, with the name of its last line. Constant data only.
struct oui_table {
  /// Per value of the top 12 bits of a key, the index of the first such key in `low`; the
  /// last entry is the number of keys.
  std::span<const std::uint32_t, k_oui_buckets + 1> first;
  /// The low 12 bits of every key, ascending among the keys of one bucket.
  std::span<const std::uint16_t> low;
  /// Per key, its organisation name in `names`: the offset times 256 plus the length.
  std::span<const std::uint32_t> refs;
  /// The distinct organisation names, one after another.
  std::string_view names;

  /// The organisation of `mac` as `vendor` answers it, from this table.
  std::string_view vendor(std::string_view mac) const;
};

}  // namespace quorvel
