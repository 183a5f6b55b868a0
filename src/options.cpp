#include "options.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "core/alerts.hpp"
#include "core/text.hpp"
#include "metrics/exporter.hpp"

namespace quorvel {

namespace {

struct option {
  std::string_view name;
  std::string_view usage;
  std::string options::*text = nullptr;  // text option
  bool options::*flag = nullptr;         // switch
};

// Declaration order; the usage listing sorts by name.
const std::array<option, 13> k_options{{
    {"interface", "adapter name or local IP", &options::interface, nullptr},
    {"devices", "monitor only these comma-separated local IPv4 addresses", &options::devices,
     nullptr},
    {"list", "list eligible adapters", nullptr, &options::list},
    {"demo", "offline sample data", nullptr, &options::demo},
    {"local", "disable weather and updates", nullptr, &options::local},
    {"location", "latitude,longitude for weather", &options::location, nullptr},
    {"auto-update", "install signed updates and restart automatically", nullptr,
     &options::auto_update},
    {"version", "print build", nullptr, &options::version},
    {"metrics", "serve Prometheus metrics on ADDR:PORT", &options::metrics, nullptr},
    {"bell",
     "ring the bell when a device enters Down: off, vip or all (default vip; off with -demo)",
     &options::bell, nullptr},
    {"on-event",
     "run PROGRAM for every logged event (no shell; QUORVEL_* variables, JSON on stdin)",
     &options::on_event, nullptr},
    {"headless", "run without a terminal until stopped; event lines on standard output", nullptr,
     &options::headless},
    {"show", "merge expected devices, labels and groups from the CSV file FILE at start-up",
     &options::show, nullptr},
}};

const option* find(std::string_view name) {
  for (const option& o : k_options)
    if (o.name == name) return &o;
  return nullptr;
}

// The boolean spellings a switch value may take.
std::optional<bool> switch_value(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return false;
  return std::nullopt;
}

}  // namespace

parsed parse_options(const std::vector<std::string>& args) {
  options out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;
    std::string_view body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=')
      return usage_error{"bad flag syntax: " + escaped(a)};
    size_t eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    bool has_value = eq != std::string_view::npos;
    std::string_view value = has_value ? body.substr(eq + 1) : std::string_view{};
    if (name == "h" || name == "help") return help_request{};
    const option* o = find(name);
    if (!o) return usage_error{"flag provided but not defined: -" + escaped(name)};
    if (o->flag) {
      auto on = has_value ? switch_value(value) : std::optional<bool>(true);
      if (!on)
        return usage_error{"invalid boolean value \"" + escaped(value) + "\" for -" +
                           std::string(name)};
      out.*(o->flag) = *on;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return usage_error{"flag needs an argument: -" + std::string(name)};
      value = args[++i];
    }
    if (name == "bell" && !parse_bell(value))
      return usage_error{"invalid value \"" + escaped(value) +
                         "\" for flag -bell: want off, vip or all"};
    out.*(o->text) = std::string(value);
  }
  // A -metrics value that is no address and port is a mistake like any other on the command
  // line; whether the address is this machine's and the port free shows only when it is bound.
  if (!out.metrics.empty())
    if (auto where = parse_endpoint(out.metrics); !where) return usage_error{where.error().text};
  return out;
}

std::string usage(std::string_view program) {
  std::vector<const option*> sorted;
  for (const option& o : k_options)
    sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const option* a, const option* b) { return a->name < b->name; });
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const option* o : sorted) {
    out += "  -" + std::string(o->name) + (o->text ? " string" : "") + "\n";
    out += "    \t" + std::string(o->usage) + "\n";
  }
  return out;
}

}  // namespace quorvel
