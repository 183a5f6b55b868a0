#pragma once

// The status page's data: what the screen shows, as JSON, from the same snapshots as the
// Prometheus page. The shape is versioned; README's "Status page" section documents it.

#include <string>
#include <string_view>

#include "base.hpp"
#include "metrics_page.hpp"

namespace quorvel {

/// The version of the shape that `status_json` writes; a change that could break a reader
/// raises it.
inline constexpr int k_status_version = 1;

/// The status document of `s`. Clean times run up to `now.steady`; `now.wall` is the document's
/// time. Texts are the screen's (health words, "12ms", "5%", "12m5s"), numbers beside them for
/// sorting; devices in address-text order.
std::string status_json(const snapshot& s, moment now);

/// Appends `text` as a JSON string of what the screen shows: every character that `clean`
/// turns into a space (control, format and bidi characters, line breaks) as a space, bytes that
/// are not valid UTF-8 as U+FFFD; "<", ">" and "&" are escaped, so no reader that mistakes the
/// document for markup finds any.
void append_json_string(std::string& out, std::string_view text);

}  // namespace quorvel
