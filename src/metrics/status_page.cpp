#include "metrics/status_page.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/text.hpp"
#include "core/vendor.hpp"

namespace quorvel {

namespace {

// Builds one JSON object or array: commas between members, names written once.
class writer {
 public:
  explicit writer(std::string& out) : out_(out) {}

  void open(char c) {
    out_ += c;
    first_ = true;
  }
  void close(char c) {
    out_ += c;
    first_ = false;
  }
  // Starts a member of an object: the comma before it and its name, plain ASCII of our own.
  writer& name(std::string_view n) {
    item();
    out_ += '"';
    out_ += n;
    out_ += "\":";
    first_ = true;
    return *this;
  }
  // Starts an element of an array, or the value of the member just named.
  void item() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  void text(std::string_view v) {
    item();
    append_json_string(out_, v);
  }
  void number(std::int64_t v) {
    item();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  void number(double v) {
    item();
    char buf[32];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  void flag(bool v) {
    item();
    out_ += v ? "true" : "false";
  }
  void null() {
    item();
    out_ += "null";
  }
  // An array of whole numbers, -1 for every negative one, written in one piece.
  void numbers(std::span<const std::int64_t> values) {
    item();
    std::array<char, 22 * k_window + 2> buf;
    char* at = buf.data();
    char* end = buf.data() + buf.size();
    *at++ = '[';
    for (size_t i = 0; i < values.size(); ++i) {
      if (end - at < 22) {
        out_.append(buf.data(), at);
        at = buf.data();
      }
      if (i > 0) *at++ = ',';
      at = std::to_chars(at, end, values[i] < 0 ? std::int64_t(-1) : values[i]).ptr;
    }
    *at++ = ']';
    out_.append(buf.data(), at);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// The summary band's counts, and the alert it shows: the first met, a VIP's whenever one is in
// alert (the screen's rule, over the same address-text order).
void counts(writer& w, const snapshot& s) {
  std::int64_t alerts = 0, ok = 0, unconfirmed = 0;
  std::string shown;
  for (const auto& d : s.devices) {
    if (issue(d->status)) {
      ++alerts;
      choose_alert(shown, d->ip, d->vip, d->status, d->label);
    } else if (d->status == health::ok) {
      ++ok;
    } else {
      ++unconfirmed;
    }
  }
  w.name("counts").open('{');
  w.name("devices").number(std::int64_t(s.devices.size()));
  w.name("ok").number(ok);
  w.name("unconfirmed").number(unconfirmed);
  w.name("alerts").number(alerts);
  w.name("alert").text(shown);
  w.close('}');
}

// Local RFC 3339 texts of first-seen times. Devices found by one scan share their second, so the
// text of the last one is kept for the next.
class first_texts {
 public:
  const std::string& operator()(const stamp& t) {
    if (text_.empty() || t.seconds != second_) {
      second_ = t.seconds;
      text_ = rfc3339_nanos(stamp(t.seconds, {}));
    }
    return text_;
  }

 private:
  std::chrono::sys_seconds second_{};
  std::string text_;
};

void device_object(writer& w, const device_sample& d, steady_time now, first_texts& first) {
  w.item();
  w.open('{');
  w.name("ip").text(d.ip);
  w.name("name").text(d.name);
  w.name("label").text(d.label);
  w.name("mac").text(d.mac);
  w.name("manufacturer").text(d.mac.empty() ? std::string_view() : vendor(d.mac));
  w.name("link").text(d.link);
  w.name("favourite").flag(d.star);
  w.name("vip").flag(d.vip);
  w.name("health").text(word(d.status));
  w.name("rtt").text(d.rtt_ms ? std::to_string(*d.rtt_ms) + "ms" : "-");
  w.name("rtt_ms");
  d.rtt_ms ? w.number(*d.rtt_ms) : w.null();
  w.name("loss").text(d.loss ? loss_text(d.missed, d.window) : "-");
  w.name("loss_ratio");
  d.loss ? w.number(*d.loss) : w.null();
  w.name("clean").text(clean_time_text(d.since, now));
  w.name("clean_seconds");
  if (d.since)
    w.number(std::int64_t(std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - *d.since).count(), 0)));
  else
    w.null();
  w.name("first").text(first(d.first));
  w.name("samples").numbers(d.samples);
  w.close('}');
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  // Most texts are plain printable ASCII, which is written as it is.
  if (std::all_of(text.begin(), text.end(), [](char c) {
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
      })) {
    out += text;
    out += '"';
    return;
  }
  // A text is shown as on screen: a control, format or bidi character becomes a space, so none
  // can reorder or hide what a page shows around it.
  for (char32_t c : decode(text)) {
    if (!printable(c)) c = U' ';
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'<': out += "\\u003c"; break;
      case U'>': out += "\\u003e"; break;
      case U'&': out += "\\u0026"; break;
      default: append_utf8(out, c); break;
    }
  }
  out += '"';
}

std::string status_json(const snapshot& s, moment now) {
  std::string out;
  out.reserve(1024 + s.devices.size() * 600);
  writer w(out);
  w.open('{');
  w.name("version").number(std::int64_t(k_status_version));
  w.name("program").open('{');
  w.name("name").text("Quorvel");
  w.name("version").text(config::version);
  w.name("revision").text(config::revision);
  w.close('}');
  w.name("time").text(rfc3339_seconds(now.wall));
  w.name("demo").flag(s.demo);
  w.name("adapter").open('{');
  w.name("name").text(s.adapter_name);
  w.name("address").text(s.adapter_ip);
  w.name("link").text(s.adapter_link);
  w.name("range").text(s.adapter_range);
  w.close('}');
  w.name("paused").flag(s.paused);
  w.name("warning").text(s.warning);
  counts(w, s);
  w.name("devices").open('[');
  first_texts first;
  for (const auto& d : s.devices)
    device_object(w, *d, now.steady, first);
  w.close(']');
  w.name("events").open('[');
  for (const auto& e : s.events)
    w.text(e);
  w.close(']');
  w.close('}');
  return out;
}

}  // namespace quorvel
