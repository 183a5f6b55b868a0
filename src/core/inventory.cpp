// The inventory document: its JSON layout and its strict reading.

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/clock.hpp"
#include "core/json_read.hpp"
#include "core/monitor.hpp"
#include "core/text.hpp"

namespace quorvel {

namespace {

// JSON writer for the inventory layout.

void put_escape(std::string& out, char32_t c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(c));
  out += buf;
}

constexpr std::pair<char32_t, std::string_view> k_short_escapes[] = {
    {'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"}, {'\f', "\\f"},
    {'\n', "\\n"}, {'\r', "\\r"},  {'\t', "\\t"}};

// A JSON string. Besides the standard escapes, "<", ">", "&" and the line and paragraph
// separators are escaped so the text is safe to embed anywhere. Invalid UTF-8 becomes U+FFFD,
// since a strict reader would refuse the whole document otherwise.
void put_string(std::string& out, std::string_view text) {
  out += '"';
  for (char32_t c : decode(text)) {
    auto known = std::find_if(std::begin(k_short_escapes), std::end(k_short_escapes),
                              [c](const auto& e) { return e.first == c; });
    if (known != std::end(k_short_escapes))
      out += known->second;
    else if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x2028 || c == 0x2029)
      put_escape(out, c);
    else
      append_utf8(out, c);
  }
  out += '"';
}

void put_name(std::string& out, int level, std::string_view name) {
  out.append(size_t(level) * 2, ' ');
  put_string(out, name);
  out += ": ";
}

void put_member(std::string& out, int level, std::string_view name, std::string_view text) {
  put_name(out, level, name);
  put_string(out, text);
  out += ",\n";
}

void put_member(std::string& out, int level, std::string_view name, bool on) {
  put_name(out, level, name);
  out += on ? "true,\n" : "false,\n";
}

void put_device(std::string& out, const device& d) {
  out += "{\n";
  put_member(out, 3, "IP", d.IP);
  put_member(out, 3, "MAC", d.MAC);
  put_member(out, 3, "Name", d.Name);
  put_member(out, 3, "Link", d.Link);
  put_member(out, 3, "Star", d.Star);
  put_member(out, 3, "VIP", d.VIP);
  put_member(out, 3, "Answered", d.Answered);
  put_name(out, 3, "First");
  put_string(out, rfc3339_nanos(d.First));
  // The show's fields come after the others, and only when set, so a file without a show stays
  // as earlier versions wrote it.
  if (!d.Label.empty() || !d.Group.empty() || d.Expected) {
    out += ",\n";
    put_member(out, 3, "Label", d.Label.str());
    put_member(out, 3, "Group", d.Group.str());
    put_name(out, 3, "Expected");
    out += d.Expected ? "true" : "false";
  }
  out += "\n    }";
}

// JSON reader for the inventory.

bool read_time(const json::value& object, std::string_view name, stamp& out) {
  std::string text;
  if (!json::member(object, name)) return true;
  if (!json::read(object, name, text)) return false;
  auto t = parse_rfc3339(text);
  if (t) out = *t;
  return t.has_value();
}

bool read_device(const json::value& v, device& d) {
  std::string label, group;
  bool read = v.is_object() && json::read(v, "IP", d.IP) && json::read(v, "MAC", d.MAC) &&
              json::read(v, "Name", d.Name) && json::read(v, "Link", d.Link) &&
              json::read(v, "Star", d.Star) && json::read(v, "VIP", d.VIP) &&
              json::read(v, "Answered", d.Answered) && read_time(v, "First", d.First) &&
              json::read(v, "Label", label) && json::read(v, "Group", group) &&
              json::read(v, "Expected", d.Expected);
  d.Label = label;
  d.Group = group;
  return read;
}

bool read_devices(const json::value& doc, inventory& inv, int& dropped) {
  const json::value* list = json::member(doc, "Devices");
  if (!list) return true;
  if (!list->is_object()) return false;  // null included: there must be a table
  for (auto it = list->begin(); it != list->end(); ++it) {
    if (it->is_null()) {
      ++dropped;
      continue;
    }
    device d;
    if (!read_device(*it, d)) return false;
    inv.Devices.insert_or_assign(it.key(), std::move(d));
  }
  return true;
}

// Reads a position in a table of `names` into the enumeration `out`; absent keeps `out`.
template <class E>
bool read_position(const json::value& doc, std::string_view member, size_t names, E& out) {
  std::int64_t v = std::int64_t(out);
  if (!json::read(doc, member, v) || v < 0 || v >= std::int64_t(names)) return false;
  out = E(v);
  return true;
}

// The document's length when no text needs an escape (a device's members take 205 bytes beside
// its texts), so that it is made in one buffer: growing the document of a large network would
// copy it again and again, and hold up to three times its size meanwhile.
size_t planned_length(const inventory& inv) {
  size_t n = 64;
  for (const auto& [ip, d] : inv.Devices)
    n += 208 + ip.size() + d.IP.size() + d.MAC.size() + d.Name.size() + d.Link.size();
  return n;
}

}  // namespace

std::string encode_inventory(const inventory& inv) {
  std::string out;
  out.reserve(planned_length(inv));
  out += "{\n  \"Devices\": ";
  if (inv.Devices.empty()) {
    out += "{}";
  } else {
    out += "{\n";
    const char* between = "";
    for (const auto& [ip, d] : inv.Devices) {
      out += between;
      put_name(out, 2, ip);
      put_device(out, d);
      between = ",\n";
    }
    out += "\n  }";
  }
  out += ",\n  \"Order\": " + std::to_string(int(inv.Order));
  out += ",\n  \"Filter\": " + std::to_string(int(inv.Filter));
  if (!inv.View.empty()) {
    out += ",\n";
    put_name(out, 1, "View");
    put_string(out, inv.View);
  }
  out += "\n}";
  return out;
}

expected<inventory> decode_inventory(std::string_view text, int* dropped) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return fail("invalid inventory");
  inventory inv;
  int nulls = 0;
  if (!read_devices(*doc, inv, nulls) ||
      !read_position(*doc, "Order", k_orders.size(), inv.Order) ||
      !read_position(*doc, "Filter", k_filters.size(), inv.Filter) ||
      !json::read(*doc, "View", inv.View))
    return fail("invalid inventory");
  if (dropped) *dropped = nulls;
  return inv;
}

}  // namespace quorvel
