/*
 * Keeps a host's recent probe outcomes and turns them into the words and texts shown for it.
 * `device::record` is where an outcome enters: it updates the sample window, the miss count, the
 * start of the clean run and the status together. The text methods then read those fields without
 * changing them. Outcomes must be recorded in time order, since the status and the last round trip
 * follow the latest call.
 */
#include "core/device.hpp"

#include <algorithm>
#include <charconv>

#include "core/network.hpp"

namespace quorvel {

std::string_view word(health h) {
  switch (h) {
    case health::none:
    case health::waiting: return "Waiting";
    case health::ok: return "OK";
    case health::slow: return "Slow";
    case health::loss: return "Loss";
    case health::down: return "Down";
    case health::silent: return "Silent";
    case health::error: return "Error";
    case health::missing: return "Missing";
  }
  return "Waiting";
}

std::string_view name(link_filter f) {
  // The modulo keeps a position outside the list from indexing past its end.
  return k_filters[size_t(f) % k_filters.size()];
}

link_filter next(link_filter f) {
  return link_filter((size_t(f) + 1) % k_filters.size());
}

std::string_view next_link(std::string_view link) {
  if (link == name(link_filter::ethernet)) return name(link_filter::wifi);
  if (link == name(link_filter::wifi)) return name(link_filter::unknown);
  return name(link_filter::ethernet);
}

void sample_window::push_back(std::int64_t v) {
  // Making room first keeps the write inside the array: 60 values drop to 59 and the new one goes
  // to index 59.
  if (size_ == k_window) pop_front();
  values_[size_++] = v;
}

void sample_window::pop_front() {
  if (size_ == 0) return;
  std::copy(values_.begin() + 1, values_.begin() + size_, values_.begin());
  --size_;
}

void sample_window::assign(std::size_t n, std::int64_t v) {
  // The limit is applied before narrowing to eight bits; 300 would otherwise wrap to 44.
  size_ = std::uint8_t(std::min(n, k_window));
  std::fill_n(values_.begin(), size_, v);
}

void device::record(std::int64_t ms, steady_time at) {
  // An unavailable outcome says nothing about the host, so it is tested first and leaves the
  // samples and the miss count as they were.
  if (unavailable(ms)) {
    status = health::error;
    since.reset();
    return;
  }
  samples.push_back(ms);
  if (ms < 0) {
    since.reset();
    ++misses;
    // A host that has answered before shows "Loss" for its first two misses in a row and "Down"
    // from the third. One that has not is silent or missing from the first miss.
    status = !Answered    ? (Expected ? health::missing : health::silent)
             : misses < 3 ? health::loss
                          : health::down;
    return;
  }
  Answered = true;
  misses = 0;
  if (ms < 100) {
    // The start is set once per run, so later fast replies lengthen the clean time. A reply of 100
    // ms or more ends the run.
    if (!since) since = at;
    status = health::ok;
  } else {
    since.reset();
    status = health::slow;
  }
}

std::string loss_text(std::size_t missed, std::size_t window) {
  char loss[32];
  // Like printf's "%.0f": an exact half goes to the even neighbour, so 12.5 gives 12.
  char* end = std::to_chars(loss, loss + sizeof loss - 1, 100.0 * double(missed) / double(window),
                            std::chars_format::fixed, 0)
                  .ptr;
  *end++ = '%';
  return std::string(loss, end);
}

std::string clean_time_text(optional_time since, steady_time now) {
  if (!since) return "-";
  auto total = std::chrono::duration_cast<std::chrono::seconds>(now - *since).count();
  if (total < 0) total = 0;
  char buf[64];
  char* at = buf;
  auto part = [&](std::int64_t value, char unit) {
    at = std::to_chars(at, buf + sizeof buf - 1, value).ptr;
    *at++ = unit;
  };
  // Each unit depends on the total, so zero minutes still appear after hours: 3600 s gives
  // "1h0m0s".
  if (total >= 3600) part(total / 3600, 'h');
  if (total >= 60) part(total / 60 % 60, 'm');
  part(total % 60, 's');
  return std::string(buf, at);
}

std::pair<std::string, std::string> device::metrics() const {
  // After the first answer, a miss blanks only the round trip: samples 12 and -1 give "-" and
  // "50%".
  if (samples.empty() || !Answered) return {"-", "-"};
  std::int64_t last = samples.back();
  std::string rtt = last < 0 ? "-" : std::to_string(last) + "ms";
  auto missed = std::count_if(samples.begin(), samples.end(), [](std::int64_t v) { return v < 0; });
  return {rtt, loss_text(size_t(missed), samples.size())};
}

std::string device::uptime(steady_time now) const {
  return clean_time_text(since, now);
}

std::string_view device::state() const {
  return word(status);
}

bool issue(health h) {
  return h == health::down || h == health::loss || h == health::slow || h == health::error ||
         h == health::missing;
}

void choose_alert(std::string& shown, std::string_view ip, bool vip, health h,
                  std::string_view label) {
  // The "VIP " prefix of the held text is the only record of whose alert it is, so changing that
  // wording changes the choice.
  if (!shown.empty() && (!vip || shown.starts_with("VIP "))) return;
  shown = vip ? "VIP " : "";
  if (h == health::missing) {
    shown += "Missing ";
    shown += ip;
    if (!label.empty()) (shown += ' ') += label;
    return;
  }
  shown += ip;
  shown += ' ';
  shown += word(h);
}

bool device::issue() const {
  // Qualified because the plain name would find this member, which takes no argument.
  return quorvel::issue(status);
}

}  // namespace quorvel
