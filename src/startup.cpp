#include "startup.hpp"

#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "config.hpp"
#include "demo.hpp"
#include "discovery.hpp"
#include "exporter.hpp"
#include "path.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "session.hpp"
#include "signature.hpp"
#include "store.hpp"
#include "text.hpp"
#include "update.hpp"

namespace quorvel {

namespace {

// The Unicode white space characters, in UTF-8: the ASCII ones, NEL, no-break space, and the
// separators of category Z. Addresses pasted from documents often carry the non-ASCII ones.
constexpr std::string_view k_spaces[] = {
    " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\u0085", "\u00a0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

// Length of the white space character at the start (or, with `back`, the end) of `s`; 0 if none.
size_t space_at(std::string_view s, bool back) {
  for (std::string_view w : k_spaces)
    if (back ? s.ends_with(w) : s.starts_with(w)) return w.size();
  return 0;
}

std::string trim(std::string_view s) {
  while (size_t n = space_at(s, false))
    s.remove_prefix(n);
  while (size_t n = space_at(s, true))
    s.remove_suffix(n);
  return std::string(s);
}

}  // namespace

std::string folder_name(const network& net, std::string_view devices) {
  std::string name;
  for (char c : net.MAC)
    if (c != ':') name += c;
  for (char c : net.Range.text())
    name += c == '/' ? '-' : c;
  name += '-';
  name += devices.empty() ? std::string("auto") : ("manual-" + sha256_hex(devices)).substr(0, 20);
  return name;
}

expected<void> load_inventory(monitor& m) {
  auto text = read_regular_file(m.path("devices.json"), k_inventory_limit);
  if (!text) return std::unexpected(text.error());
  if (!*text) return {};
  int dropped = 0;
  auto inv = decode_inventory(**text, &dropped);
  if (!inv) return fail("invalid inventory in " + m.dir);
  static_cast<inventory&>(m) = std::move(*inv);
  for (auto& [ip, d] : m.Devices)
    d.serial = ++m.serials;
  if (dropped) m.dirty = true;
  return {};
}

std::vector<std::string> device_pieces(std::string_view devices) {
  std::vector<std::string> out;
  if (devices.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = devices.find(',', start);
    out.push_back(trim(devices.substr(start, comma - start)));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

void prune(monitor& m, const std::set<std::string>* list) {
  for (auto it = m.Devices.begin(); it != m.Devices.end();) {
    const auto& [ip, d] = *it;
    if (d.IP != ip || !m.net.allowed(ip) || (list && !list->contains(ip))) {
      it = m.Devices.erase(it);
      m.dirty = true;
    } else {
      ++it;
    }
  }
}

namespace {

// The lock of the data folder is taken before anything in it is read, and held by `held` from
// then on.
[[nodiscard]] expected<void> real_branch(monitor& m, const options& o, moment now,
                                         folder_lock& held) {
  auto chosen = choose(networks(), o.interface);
  if (!chosen) return std::unexpected(chosen.error());
  m.net = *chosen;
  auto base = config_folder();
  if (!base) return std::unexpected(base.error());
  m.dir = join_path(join_path(*base, "quorvel"), folder_name(m.net, o.devices));
  // Another user who may change these folders could plant links or read what is written; the
  // configuration folder is checked before anything is made in it.
  if (auto made = make_folder(*base); !made) return made;
  if (auto safe = check_private_folder(*base); !safe) return safe;
  if (auto made = make_folder(m.dir); !made) return made;
  for (const std::string& folder : {parent_folder(m.dir), m.dir})
    if (auto safe = check_private_folder(folder); !safe) return safe;
  auto lock = lock_folder(m.dir);
  if (!lock) return std::unexpected(lock.error());
  if (!*lock)
    return fail("another Quorvel is watching this network (its data folder is in use: " + m.dir +
                ")");
  held = std::move(**lock);
  inventory_file(m.dir).remove_leftovers();
  if (auto loaded = load_inventory(m); !loaded) return loaded;
  std::set<std::string> list;
  for (const std::string& piece : device_pieces(o.devices)) {
    if (!m.net.allowed(piece))
      return fail(escaped(piece) + " is not a peer on " + m.net.Range.text());
    list.insert(piece);
    m.add(piece, "", now);
  }
  prune(m, o.devices.empty() ? nullptr : &list);
  m.log("Started " + m.net.Name + " " + m.net.IP, now.wall);
  return {};
}

// An event line on standard output, for whatever keeps the output of a run without a terminal
// (journald, a service wrapper). A closed or failing output loses only this copy: the line is
// in events.log, and the next line tries again.
void print_line(std::string_view line) {
  std::cout.clear();
  std::cout << line << '\n' << std::flush;
}

}  // namespace

expected<void> run(const options& o, const std::vector<std::string>& args) {
  if (o.version) {
    std::cout << "Quorvel " << config::version << " " << config::revision << "\n";
    return {};
  }
  if (o.list) {
    // Adapter names are the system's: printed raw, one could steer the terminal.
    for (const network& n : networks())
      std::cout << escaped(n.Name) << " " << n.Link << " " << n.IP << " " << n.Range.text() << "\n";
    return {};
  }
  // A hook that cannot run ends start-up before anything else happens.
  if (!o.on_event.empty())
    if (auto runs = check_executable(o.on_event); !runs)
      return fail("-on-event: " + runs.error().text);
  remove_old_build();
  std::unique_ptr<exporter> metrics;
  if (!o.metrics.empty()) {
    auto where = parse_endpoint(o.metrics);
    if (!where) return std::unexpected(where.error());
    auto started = exporter::start(*where);
    if (!started) return std::unexpected(started.error());
    metrics = std::move(*started);
  }
  // Where the program was started from, before another instance can replace that file.
  auto exe = executable();
  monitor m;
  m.demo = o.demo;
  m.weather = "Weather off";
  moment now = moment::now();
  expected<void> ready;
  folder_lock held;
  if (m.demo)
    load_demo(m, now);
  else
    ready = real_branch(m, o, now, held);
  // Start-up's events go to the log even when start-up then fails.
  data_folder files(m);
  if (o.headless) files.events.copy_to(print_line);
  write_events(m, files.events);
  if (!ready) return ready;
  settings s{!o.devices.empty(), o.local || o.demo,       o.auto_update, updates_configured(),
             o.location,         exe.value_or("quorvel"), o.headless};
  s.bell = o.bell.empty() ? (o.demo ? bell_scope::off : bell_scope::vip) : *parse_bell(o.bell);
  s.hook = o.on_event;
  const std::string started_as = exe ? *exe : std::string();
  std::optional<snapshot_feed> feed;
  watcher watch;
  if (metrics) {
    feed.emplace(*metrics);
    feed->publish(m);
    watch = [&feed](const monitor& seen, moment, bool) { feed->changed(seen); };
  }
  auto staged = session(m, files, s, watch, started_as);
  metrics.reset();
  // A session that never got its terminal changed nothing worth writing.
  if (!staged) return std::unexpected(staged.error());
  save(m, files.inventory);
  if (!m.demo && m.dirty) {
    // The last changes are lost: the operator is told, and no new build starts over it.
    if (!staged->empty()) remove_file(*staged);
    return fail("could not save the inventory: " + m.storage);
  }
  // The new build takes the data folder's lock itself.
  held.release();
  if (!staged->empty()) return restart(*staged, args, started_as);
  return {};
}

}  // namespace quorvel
