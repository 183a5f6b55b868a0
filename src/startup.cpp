#include "startup.hpp"

#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "core/config.hpp"
#include "core/demo.hpp"
#include "core/path.hpp"
#include "core/text.hpp"
#include "metrics/exporter.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "services/discovery.hpp"
#include "services/signature.hpp"
#include "services/store.hpp"
#include "services/update.hpp"
#include "session/session.hpp"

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
  m.load(std::move(*inv));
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

expected<std::vector<show_row>> load_show(const std::string& path) {
  auto text = read_regular_file(path, k_show_limit);
  if (!text) return fail("show file " + escaped(path) + ": " + text.error().text);
  if (!*text) return fail("show file " + escaped(path) + ": no such file");
  return read_show(**text, escaped(path));
}

std::string show_summary(std::string_view file, const merged& done) {
  std::string out = "show " + std::string(file) + ": " + std::to_string(done.added) + " added, " +
                    std::to_string(done.updated) + " updated";
  if (done.skipped)
    out += ", " + std::to_string(done.skipped) +
           (done.skipped == 1 ? " row for another network skipped"
                              : " rows for other networks skipped");
  return out;
}

namespace {

// The lock of the data folder is taken before anything in it is read, and held by `held` from
// then on.
[[nodiscard]] expected<void> real_branch(monitor& m, const options& o,
                                         const std::vector<show_row>& show, moment now,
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
  std::string started = "Started " + m.net.Name + " " + m.net.IP;
  if (!o.show.empty())
    started += "   " + show_summary(escaped(o.show),
                                    merge_show(m, show, o.devices.empty() ? nullptr : &list, now));
  m.log(started, now.wall);
  return {};
}

// An event line on standard output, for whatever keeps the output of a run without a terminal
// (journald, a service wrapper). A closed or failing output loses only this copy: the line is
// in events.log, and the next line tries again.
void print_line(std::string_view line) {
  std::cout.clear();
  std::cout << line << '\n' << std::flush;
}

// -version: the build's identity.
void print_version() {
  std::cout << "Quorvel " << config::version << " " << config::revision << "\n";
}

// -list: one line per adapter that could be watched.
void print_adapters() {
  // Adapter names are the system's: printed raw, one could steer the terminal.
  for (const network& n : networks())
    std::cout << escaped(n.Name) << " " << n.Link << " " << n.IP << " " << n.Range.text() << "\n";
}

// The exporter of -metrics, listening; none without the option.
expected<std::unique_ptr<exporter>> start_metrics(const options& o) {
  if (o.metrics.empty()) return nullptr;
  auto where = parse_endpoint(o.metrics);
  if (!where) return std::unexpected(where.error());
  return exporter::start(*where);
}

// The state the session starts from: the demo's devices, or the chosen adapter's data folder
// and inventory with the -devices list.
expected<void> load_state(monitor& m, const options& o, const std::vector<show_row>& show,
                          moment now, folder_lock& held) {
  m.demo = o.demo;
  m.weather = "Weather off";
  if (!m.demo) return real_branch(m, o, show, now, held);
  load_demo(m, now);
  if (!o.show.empty())
    m.log(show_summary(escaped(o.show), merge_show(m, show, nullptr, now)), now.wall);
  return {};
}

// What the session needs to know of the command line and the build.
settings session_settings(const options& o, const expected<std::string>& exe) {
  return {
      .device_list = !o.devices.empty(),
      .services_off = o.local || o.demo,
      .auto_update = o.auto_update,
      .updates = updates_configured(),
      .location = o.location,
      .program = exe.value_or("quorvel"),
      .headless = o.headless,
      .bell = o.bell.empty() ? (o.demo ? bell_scope::off : bell_scope::vip) : *parse_bell(o.bell),
      .hook = o.on_event};
}

// The session, with every change of the state published to the exporter when there is one.
expected<std::string> watched_session(monitor& m, data_folder& files, const settings& s,
                                      exporter* metrics, const std::string& exe) {
  if (!metrics) return session(m, files, s, {}, exe);
  snapshot_feed feed(*metrics);
  feed.publish(m);
  return session(
      m, files, s, [&feed](const monitor& seen, moment, bool tick) { feed.changed(seen, tick); },
      exe);
}

}  // namespace

expected<void> run(const options& o, const std::vector<std::string>& args) {
  // -version and -list answer and end.
  if (o.version) {
    print_version();
    return {};
  }
  if (o.list) {
    print_adapters();
    return {};
  }
  // A hook that cannot run ends start-up before anything else happens.
  if (!o.on_event.empty())
    if (auto runs = check_executable(o.on_event); !runs)
      return fail("-on-event: " + runs.error().text);
  // A show file that cannot be used ends start-up before anything is written.
  std::vector<show_row> show;
  if (!o.show.empty()) {
    auto rows = load_show(o.show);
    if (!rows) return std::unexpected(rows.error());
    show = std::move(*rows);
  }
  // What the last update left behind goes.
  remove_old_build();
  // The exporter listens first: an address it cannot have ends the program before the screen.
  auto metrics = start_metrics(o);
  if (!metrics) return std::unexpected(metrics.error());
  // Where the program was started from, before another instance can replace that file.
  auto exe = executable();
  const std::string started_as = exe ? *exe : std::string();
  // The state, and the data folder with start-up's events, which go to the log (and without a
  // terminal to standard output) even when start-up then fails.
  monitor m;
  // The data folder's lock, held from start-up until a new build takes over.
  folder_lock held;
  expected<void> ready = load_state(m, o, show, moment::now(), held);
  data_folder files(m);
  if (o.headless) files.events.copy_to(print_line);
  write_events(m, files.events);
  if (!ready) return ready;
  // The session, until the operator quits or an update is staged; then the exporter stops.
  auto staged = watched_session(m, files, session_settings(o, exe), metrics->get(), started_as);
  metrics->reset();
  // A session that never got its terminal changed nothing worth writing.
  if (!staged) return std::unexpected(staged.error());
  // The final state, and the staged build in this one's place.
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
