#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel {

/// The command line. Text options default to empty, switches to off.
struct options {
  std::string interface;
  std::string devices;
  bool list = false;
  bool demo = false;
  bool local = false;
  std::string location;
  bool auto_update = false;
  bool version = false;
  std::string metrics;    ///< ADDR:PORT of the Prometheus page; empty: none
  std::string bell;       ///< off, vip or all; empty: vip, or off in demo
  std::string on_event;   ///< the event hook program; empty: none
  bool headless = false;  ///< no terminal: the session runs until it is told to stop
  std::string show;       ///< the show file (CSV) to merge at start-up; empty: none
};

/// -h or -help was given.
struct help_request {};

/// A command-line mistake, with its one-line complaint.
struct usage_error {
  std::string complaint;
};

using parsed = std::variant<options, help_request, usage_error>;

/// Parses single-dash options ("-name value", "-name=value", "-switch", "-switch=false"; a
/// double dash works too). Parsing stops at the first argument that is not an option, or after
/// a lone "--"; the rest is ignored. A -metrics value must have the form of an address and a
/// port.
parsed parse_options(const std::vector<std::string>& args);

/// The usage listing: "Usage of PROGRAM:" and every option in alphabetical order.
std::string usage(std::string_view program);

}  // namespace quorvel
