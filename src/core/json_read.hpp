#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base.hpp"

namespace quorvel::json {

using value = nlohmann::json;

/// Parses a whole JSON text; nothing but white space may follow the value.
[[nodiscard]] expected<value> parse(std::string_view text);

/// Parses a whole JSON text that must be one object; "invalid WHAT" when it is another value.
[[nodiscard]] expected<value> parse_object(std::string_view text, std::string_view what);

/// The member of `object` whose name matches `name` without regard to ASCII letter case
/// (an exact match wins over others); null pointer when there is none.
const value* member(const value& object, std::string_view name);

// Strict field readers. A missing member leaves `out` unchanged and succeeds; a member of the
// wrong JSON type fails. Integers must be integral JSON numbers.
[[nodiscard]] bool read(const value& object, std::string_view name, std::string& out);
[[nodiscard]] bool read(const value& object, std::string_view name, bool& out);
[[nodiscard]] bool read(const value& object, std::string_view name, std::int64_t& out);
[[nodiscard]] bool read(const value& object, std::string_view name, double& out);

/// A member that holds a JSON object: `out` points at it, or is null when the member is missing
/// or JSON null (both mean "absent"); any other JSON type fails.
[[nodiscard]] bool read_object(const value& object, std::string_view name, const value*& out);

}  // namespace quorvel::json
