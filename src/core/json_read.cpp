#include "core/json_read.hpp"

#include <algorithm>

namespace quorvel::json {

namespace {

bool same_letters(std::string_view a, std::string_view b) {
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return fold(x) == fold(y); });
}

}  // namespace

expected<value> parse(std::string_view text) {
  // The parser takes a NUL byte for the end of the input, which would let anything follow
  // the value; no valid JSON text holds one (in strings it must be escaped).
  if (text.find('\0') != std::string_view::npos) return fail("invalid JSON");
  // nlohmann's parser and its destructor keep stacks of their own, but copying, comparing and
  // printing a value recurse once per level of nesting: deeply nested input is refused before
  // a value is built. The scan skips strings, so brackets inside them do not count.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > 256) return fail("invalid JSON: nested too deeply");
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  value v = value::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return fail("invalid JSON");
  return v;
}

expected<value> parse_object(std::string_view text, std::string_view what) {
  auto v = parse(text);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return fail("invalid " + std::string(what));
  return v;
}

const value* member(const value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(std::string(name)); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (same_letters(it.key(), name)) return &*it;
  return nullptr;
}

bool read(const value& object, std::string_view name, std::string& out) {
  const value* v = member(object, name);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool read(const value& object, std::string_view name, bool& out) {
  const value* v = member(object, name);
  if (!v) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool read(const value& object, std::string_view name, std::int64_t& out) {
  const value* v = member(object, name);
  if (!v) return true;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return false;
    out = v->get<std::int64_t>();
    return true;
  }
  return false;
}

bool read(const value& object, std::string_view name, double& out) {
  const value* v = member(object, name);
  if (!v) return true;
  if (!v->is_number()) return false;
  out = v->get<double>();
  return true;
}

bool read_object(const value& object, std::string_view name, const value*& out) {
  const value* v = member(object, name);
  out = v && v->is_object() ? v : nullptr;
  return !v || v->is_object() || v->is_null();
}

}  // namespace quorvel::json
