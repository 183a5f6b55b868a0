// The show file: the crew's CSV list of planned devices, read strictly and written back.

#include "core/show.hpp"

#include <algorithm>
#include <string>

#include "core/network.hpp"
#include "core/text.hpp"

namespace quorvel {

namespace {

// One field as the CSV layer reads it: the text with quotes taken off, and where it starts.
struct field {
  std::string text;
  int line = 0;
  bool quoted = false;
};

struct record {
  std::vector<field> fields;
  int line = 0;
};

struct refusal {
  int line;
  std::size_t column;
  std::string what;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ')
    s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ')
    s.remove_suffix(1);
  return s;
}

// Splits the text into records of fields. Quotes count only at the start of a field (after
// spaces); a closing quote may be followed by spaces only. CRLF, LF and a lone CR end a record
// outside quotes; inside quotes they are part of the field.
class splitter {
 public:
  explicit splitter(std::string_view text) : text_(text) {}

  std::expected<std::vector<record>, refusal> all() {
    std::vector<record> out;
    while (at_ < text_.size()) {
      auto r = next();
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }

 private:
  std::expected<record, refusal> next() {
    record r{{}, line_};
    while (true) {
      auto f = next_field(r.fields.size() + 1);
      if (!f) return std::unexpected(f.error());
      r.fields.push_back(std::move(*f));
      if (at_ >= text_.size()) return r;
      char c = text_[at_++];
      if (c == ',') continue;
      end_line(c);
      return r;
    }
  }

  void end_line(char c) {
    if (c == '\r' && at_ < text_.size() && text_[at_] == '\n') ++at_;
    ++line_;
  }

  static bool ends_field(char c) { return c == ',' || c == '\n' || c == '\r'; }

  std::expected<field, refusal> next_field(std::size_t column) {
    std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] == ' ')
      ++at_;
    if (at_ < text_.size() && text_[at_] == '"') return quoted(column);
    at_ = start;
    while (at_ < text_.size() && !ends_field(text_[at_])) {
      if (text_[at_] == '"') return std::unexpected(refusal{line_, column, "quote inside a field"});
      ++at_;
    }
    return field{std::string(trim(text_.substr(start, at_ - start))), line_, false};
  }

  std::expected<field, refusal> quoted(std::size_t column) {
    field f{{}, line_, true};
    ++at_;
    while (true) {
      if (at_ >= text_.size()) return std::unexpected(refusal{f.line, column, "quote not closed"});
      char c = text_[at_++];
      if (c == '"') {
        if (at_ < text_.size() && text_[at_] == '"') {
          f.text += '"';
          ++at_;
          continue;
        }
        break;
      }
      if (c == '\n' || (c == '\r' && (at_ >= text_.size() || text_[at_] != '\n'))) ++line_;
      f.text += c;
    }
    while (at_ < text_.size() && text_[at_] == ' ')
      ++at_;
    if (at_ < text_.size() && !ends_field(text_[at_]))
      return std::unexpected(refusal{line_, column, "text after a closing quote"});
    return f;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  int line_ = 1;
};

bool blank(const record& r) {
  return r.fields.size() == 1 && r.fields[0].text.empty() && !r.fields[0].quoted;
}

// Which field of a record holds each known column; npos for a column the file lacks.
using layout = std::array<std::size_t, k_show_columns.size()>;

std::expected<layout, refusal> read_header(const record& header) {
  layout at;
  at.fill(std::string_view::npos);
  for (std::size_t i = 0; i < header.fields.size(); ++i) {
    std::string name = lower(header.fields[i].text);
    auto known = std::find(k_show_columns.begin(), k_show_columns.end(), name);
    if (known == k_show_columns.end()) continue;
    std::size_t& slot = at[std::size_t(known - k_show_columns.begin())];
    if (slot != std::string_view::npos)
      return std::unexpected(refusal{header.line, i + 1, "column " + name + " named twice"});
    slot = i;
  }
  if (at[0] == std::string_view::npos)
    return std::unexpected(refusal{header.line, 1, "no ip column"});
  return at;
}

bool controls(std::string_view text) {
  for (char32_t c : decode(text))
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  return false;
}

bool utf8(std::string_view text) {
  return encode(decode(text)) == text;
}

std::optional<bool> yes_no(std::string_view text) {
  static constexpr std::string_view yes[] = {"yes", "y", "true", "1", "x"};
  static constexpr std::string_view no[] = {"", "no", "n", "false", "0"};
  std::string word = lower(text);
  if (std::find(std::begin(yes), std::end(yes), word) != std::end(yes)) return true;
  if (std::find(std::begin(no), std::end(no), word) != std::end(no)) return false;
  return std::nullopt;
}

// One column's field into the row, or why it cannot be.
std::optional<std::string> take(show_row& row, std::size_t column, const std::string& text) {
  switch (column) {
    case 0:
      if (!parse_ipv4(text)) return text.empty() ? "no address" : "not an IPv4 address";
      row.ip = text;
      return std::nullopt;
    case 1:
      if (text.empty()) return std::nullopt;
      if (auto octets = mac_octets(text)) {
        row.mac = format_mac(*octets);
        return std::nullopt;
      }
      return "MAC is not six octets";
    case 2:
    case 3:
      if (controls(text)) return std::string(k_show_columns[column]) + " holds a control character";
      if (column == 3 && lower(text) == lower(k_no_group))
        return "\"" + std::string(k_no_group) + "\" is the view of the devices without a group";
      (column == 2 ? row.label : row.group) = text;
      return std::nullopt;
    default:
      auto on = yes_no(text);
      if (!on) return std::string(k_show_columns[column]) + " is not yes or no";
      (column == 4 ? row.vip : row.expected) = *on;
      return std::nullopt;
  }
}

std::expected<show_row, refusal> read_row(const record& r, const layout& at) {
  show_row row;
  row.line = r.line;
  static const std::string none;
  for (std::size_t column = 0; column < at.size(); ++column) {
    bool present = at[column] < r.fields.size();
    const std::string& text = present ? r.fields[at[column]].text : none;
    int line = present ? r.fields[at[column]].line : r.line;
    if (!utf8(text)) return std::unexpected(refusal{line, at[column] + 1, "not UTF-8"});
    if (auto why = take(row, column, text)) {
      std::size_t shown = present ? at[column] + 1 : r.fields.size() + 1;
      return std::unexpected(refusal{line, shown, *why});
    }
  }
  return row;
}

std::expected<std::vector<show_row>, refusal> read_rows(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto records = splitter(text).all();
  if (!records) return std::unexpected(records.error());
  auto first = std::find_if_not(records->begin(), records->end(), blank);
  if (first == records->end()) return std::unexpected(refusal{1, 1, "no header line"});
  auto at = read_header(*first);
  if (!at) return std::unexpected(at.error());
  std::vector<show_row> rows;
  std::map<std::string, int> lines;
  for (auto r = first + 1; r != records->end(); ++r) {
    if (blank(*r)) continue;
    if (rows.size() == k_show_rows)
      return std::unexpected(
          refusal{r->line, 1, "more than " + std::to_string(k_show_rows) + " rows"});
    auto row = read_row(*r, *at);
    if (!row) return std::unexpected(row.error());
    auto [earlier, fresh] = lines.emplace(row->ip, row->line);
    if (!fresh)
      return std::unexpected(refusal{r->line, (*at)[0] + 1,
                                     row->ip + " also on line " + std::to_string(earlier->second)});
    rows.push_back(std::move(*row));
  }
  return rows;
}

void put_field(std::string& out, std::string_view text) {
  bool quote = text.find_first_of(",\"\r\n") != std::string_view::npos ||
               (!text.empty() && (text.front() == ' ' || text.back() == ' '));
  if (!quote) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

expected<std::vector<show_row>> read_show(std::string_view text, std::string_view file) {
  auto rows = read_rows(text);
  if (!rows)
    return fail("show file " + std::string(file) + ", line " + std::to_string(rows.error().line) +
                ", column " + std::to_string(rows.error().column) + ": " + rows.error().what);
  return std::move(*rows);
}

std::string write_show(const std::vector<show_row>& rows) {
  std::string out = "ip,mac,label,group,vip,expected\r\n";
  for (const show_row& r : rows) {
    for (std::string_view text : {std::string_view(r.ip), std::string_view(r.mac),
                                  std::string_view(r.label), std::string_view(r.group)}) {
      put_field(out, text);
      out += ',';
    }
    out += r.vip ? "yes," : "no,";
    out += r.expected ? "yes\r\n" : "no\r\n";
  }
  return out;
}

namespace {

// `mac` as a number (the 0x1000000000000 bit marks it as one) when it is in the canonical form
// that `format_mac` gives back.
std::optional<std::uint64_t> mac_number_of(std::string_view mac) {
  auto octets = mac_octets(mac);
  if (!octets || format_mac(*octets) != mac) return std::nullopt;
  std::uint64_t n = 1;
  for (std::uint8_t o : *octets)
    n = n << 8 | o;
  return n;
}

std::string mac_text(std::uint64_t n) {
  std::array<std::uint8_t, 6> octets;
  for (size_t i = 6; i-- > 0; n >>= 8)
    octets[i] = std::uint8_t(n);
  return format_mac(octets);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> conflict_watch::seen(std::string_view ip,
                                                                        std::string_view mac,
                                                                        steady_time now) {
  auto address = parse_ipv4(ip);
  auto number = mac_number_of(mac);
  if (!address || !number) return std::nullopt;
  track& t = tracks_[*address];
  if (t.current == 0) {
    t.current = *number;
    return std::nullopt;
  }
  if (*number == t.current) return std::nullopt;
  if (!t.last) t.last = std::make_unique<change>();
  change& c = *t.last;
  bool returned = *number == c.replaced && now - c.changed <= k_span;
  mac_number gone = t.current;
  c.replaced = t.current;
  t.current = *number;
  c.changed = now;
  if (!returned || (c.reported && now - *c.reported < k_span)) return std::nullopt;
  c.reported = now;
  return std::pair{std::string(mac), mac_text(gone)};
}

}  // namespace quorvel
