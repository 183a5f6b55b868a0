// The inventory file and the event log: encoding, strict reading, atomic save, appending with
// one rotated generation, and export into the current folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>

#include "clock.hpp"
#include "files.hpp"
#include "json_read.hpp"
#include "monitor.hpp"
#include "text.hpp"

namespace quorvel {

namespace {

expected<std::string> read_all(const std::string& name) {
  auto text = read_file(name);
  if (!text) return std::unexpected(text.error());
  if (!*text) return fail_errno("open", name, ENOENT);
  return std::move(**text);
}

// Writes `data` to `tmp`, flushes it to the disk and renames it over `file`, so a reader (or a
// power cut) finds the old or the new complete text. A failed attempt removes `tmp`.
expected<void> replace_file(const std::string& file, const std::string& tmp,
                            std::string_view data) {
  unique_fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail_errno("open", tmp);
  // A left-over devices.tmp keeps its old bits through O_CREAT; the rename would carry them on.
  expected<void> done =
      ::fchmod(fd.get(), 0600) == 0 ? write_all(fd.get(), data, tmp) : fail_errno("chmod", tmp);
  if (done && ::fsync(fd.get()) != 0) done = fail_errno("sync", tmp);
  if (done && !fd.close()) done = fail_errno("close", tmp);
  if (done && ::rename(tmp.c_str(), file.c_str()) != 0)
    done = fail_errno("rename", tmp + " " + file);
  if (!done) {
    ::unlink(tmp.c_str());
    return done;
  }
  // Makes the rename itself durable; the new text is already complete either way.
  std::string dir = std::filesystem::path(file).parent_path().string();
  unique_fd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) ::fsync(d.get());
  return {};
}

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
  out += "\n    }";
}

// JSON reader for the inventory.

bool read_time(const json::value& object, std::string_view name, wall_time& out) {
  std::string text;
  if (!json::member(object, name)) return true;
  if (!json::read(object, name, text)) return false;
  auto t = parse_rfc3339(text);
  if (t) out = *t;
  return t.has_value();
}

bool read_device(const json::value& v, device& d) {
  return v.is_object() && json::read(v, "IP", d.IP) && json::read(v, "MAC", d.MAC) &&
         json::read(v, "Name", d.Name) && json::read(v, "Link", d.Link) &&
         json::read(v, "Star", d.Star) && json::read(v, "VIP", d.VIP) &&
         json::read(v, "Answered", d.Answered) && read_time(v, "First", d.First);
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

}  // namespace

std::string encode_inventory(const inventory& inv) {
  std::string out = "{\n  \"Devices\": ";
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
      !read_position(*doc, "Filter", k_filters.size(), inv.Filter))
    return fail("invalid inventory");
  if (dropped) *dropped = nulls;
  return inv;
}

std::string event_line(std::string_view message, wall_time now) {
  return clean(rfc3339_seconds(now) + "  " + std::string(message));
}

expected<void> append_event(const std::string& file, std::string_view line,
                            std::uintmax_t rotate_above) {
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && std::uintmax_t(st.st_size) > rotate_above) {
    std::string older = file + ".1";
    if (::rename(file.c_str(), older.c_str()) != 0) return fail_errno("rename", file + " " + older);
  }
  unique_fd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail_errno("open", file);
  // One write per event, so a line is never split between two appenders.
  std::string whole = std::string(line) + "\n";
  if (auto done = write_all(fd.get(), whole, file); !done) return done;
  if (!fd.close()) return fail_errno("close", file);
  return {};
}

std::string monitor::path(std::string_view name) const {
  return (std::filesystem::path(dir) / name).string();
}

void monitor::save() {
  if (demo || !dirty) return;
  auto done = replace_file(path("devices.json"), path("devices.tmp"), encode_inventory(*this));
  if (!done) {
    storage = done.error().text;
    return;
  }
  dirty = false;
}

void monitor::log(std::string_view message, wall_time now) {
  events.push_back(event_line(message, now));
  while (events.size() > k_events)
    events.pop_front();
  if (demo) return;
  if (auto done = append_event(path("events.log"), events.back()); !done)
    storage = done.error().text;
}

namespace {

// Creates a new "quorvel-N.log" in the current folder, never reusing an existing name.
expected<std::pair<unique_fd, std::string>> create_export() {
  constexpr int k_tries = 100;
  std::random_device seed;
  std::mt19937 draw(seed());
  std::string name;
  for (int i = 0; i < k_tries; ++i) {
    name = std::string(".") + char(std::filesystem::path::preferred_separator) + "quorvel-" +
           std::to_string(draw()) + ".log";
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair<unique_fd, std::string>(unique_fd(fd), name);
    if (errno != EEXIST) break;
  }
  return fail_errno("open", name);
}

std::string joined(const std::deque<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

void monitor::export_log() {
  expected<std::string> content =
      demo ? expected<std::string>(joined(events)) : read_all(path("events.log"));
  if (!content) {
    notice = content.error().text;
    return;
  }
  auto created = create_export();
  if (!created) {
    notice = created.error().text;
    return;
  }
  auto& [fd, name] = *created;
  auto done = write_all(fd.get(), *content, name);
  if (done && !fd.close()) done = fail_errno("close", name);
  notice = done ? "Saved " + name : done.error().text;
}

}  // namespace quorvel
