#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

/// The manufacturer of a MAC address from the built-in MA-L list: the organisation name,
/// "Private MAC" for a locally administered address, or "Unknown". The table is built on the
/// first call (thread-safe) and only read afterwards.
std::string_view vendor(std::string_view mac);

/// A manufacturer table over text in the built-in list's line form: lines cut at LF, each cut
/// at its first TAB into key and organisation name, a CR before the LF dropped. A later line
/// with the same key replaces an earlier one. Names are views into `text`, which must outlive
/// the table.
class oui_table {
 public:
  explicit oui_table(std::string_view text);

  /// The organisation of `mac` as `vendor` answers it, from this table.
  std::string_view vendor(std::string_view mac) const;

 private:
  std::vector<std::pair<std::uint64_t, std::string_view>> entries_;
};

}  // namespace quorvel
