/*
 * Stores the monitor's event lines and inventory, and copies the log or the device list into new
 * files. Event lines are appended on the caller's thread; the inventory is either written there,
 * or encoded there and handed to inventory_writer, whose thread does the writing. Outcomes flow
 * back through record into the status text, and a failed inventory write leaves or sets dirty so
 * that a later save repeats it. At the end settle has to come before the final save, because it
 * tells whether the last document was written.
 */
#include "services/store.hpp"

#include <deque>
#include <utility>

#include "core/path.hpp"
#include "core/plan.hpp"
#include "platform/files.hpp"
#include "services/unique_file.hpp"

namespace quorvel {

event_log::event_log(std::string file, std::uintmax_t rotate_above)
    : file_(std::move(file)), rotate_above_(rotate_above) {}

expected<void> event_log::append(std::string_view line) {
  if (copy_) copy_(line);
  return append_file(file_, std::string(line) + "\n", rotate_above_);
}

expected<std::string> event_log::read() const {
  auto text = read_file(file_);
  if (!text) return std::unexpected(text.error());
  // An empty optional means there is no file; it becomes an error here, so that an export reports
  // it instead of saving an empty copy.
  if (!*text) return fail("open " + file_ + ": No such file or directory");
  return std::move(**text);
}

namespace {

constexpr std::string_view k_tmp_prefix = "devices.tmp.";

}  // namespace

inventory_file::inventory_file(const std::string& folder)
    : folder_(folder),
      file_(join_path(folder, "devices.json")),
      tmp_start_(join_path(folder, k_tmp_prefix)),
      tmp_(random_name(tmp_start_, "")) {}

expected<void> inventory_file::write(const inventory& inv) {
  return write(encode_inventory(inv));
}

expected<void> inventory_file::write(std::string_view document) {
  // The name stays while it is free, so a failure that repeats reads the same each time.
  constexpr int k_tries = 100;
  for (int i = 0; i < k_tries; ++i) {
    auto done = replace_file(file_, tmp_, document);
    if (!done) return std::unexpected(done.error());
    if (*done) return {};
    // Reached only when the name was taken, since real errors have returned above.
    tmp_ = random_name(tmp_start_, "");
  }
  return fail("open " + tmp_start_ + "*: no free name");
}

void inventory_file::remove_leftovers() const {
  auto names = folder_names(folder_);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!name.starts_with(k_tmp_prefix)) continue;
    // Only digits may follow the prefix: devices.tmp.12 goes, while devices.tmp.12a and a bare
    // "devices.tmp." stay.
    std::string_view number = std::string_view(name).substr(k_tmp_prefix.size());
    if (!number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos)
      remove_file(join_path(folder_, name));
  }
}

// thread_ is declared last, so the mutex, conditions and flags that run() uses exist before it
// starts.
inventory_writer::inventory_writer(write_fn write, report_fn report)
    : write_(std::move(write)), report_(std::move(report)), thread_([this] { run(); }) {}

inventory_writer::~inventory_writer() {
  finish();
}

void inventory_writer::hand(std::string document) {
  std::lock_guard lock(mutex_);
  if (ending_) return;
  pending_ = std::move(document);
  // Cleared now, so that an earlier success can't stand for this document in finish.
  written_ = false;
  wake_.notify_one();
}

bool inventory_writer::finish() {
  bool dropped = false;
  {
    std::unique_lock lock(mutex_);
    ending_ = true;
    dropped = pending_.has_value();
    pending_.reset();
    wake_.notify_one();
    // busy_ stays set until the report has returned, so calling finish from the report would wait
    // forever.
    idle_.wait(lock, [&] { return !busy_; });
  }
  // The lock is released before joining because run needs it to leave. The joinable test lets the
  // destructor call finish again after settle.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return written_ && !dropped;
}

void inventory_writer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return ending_ || pending_; });
    if (ending_) return;
    std::string document = std::move(*pending_);
    pending_.reset();
    // Set under the same lock that empties pending_, so finish sees a document either waiting or
    // in progress.
    busy_ = true;
    lock.unlock();
    expected<void> done = write_(document);
    bool ok = done.has_value();
    report_(std::move(done));
    lock.lock();
    busy_ = false;
    // If B was handed in while A was being written, A's outcome doesn't count: written_ stays
    // false until B is done.
    if (!pending_) written_ = ok;
    idle_.notify_all();
  }
}

data_folder::data_folder(const monitor& m) : events(m.path("events.log")), inventory(m.dir) {}

namespace {

// The status line shows a storage error until the write that failed works again.
void record(monitor& m, monitor::store_file which, const expected<void>& done) {
  if (!done) {
    m.storage = done.error().text;
    m.storage_of = which;
  } else if (m.storage_of == which) {
    // Only the file whose failure is shown clears it: an event line that works leaves an inventory
    // error standing.
    m.storage.clear();
    m.storage_of = monitor::store_file::none;
  }
}

template <class Append>
void write_lines(monitor& m, Append&& append) {
  for (const std::string& line : m.unwritten)
    record(m, monitor::store_file::events, append(line));
  // Without keeping the buffer, which a first scan of a large network fills with a line a host.
  std::vector<std::string>().swap(m.unwritten);
}

template <class Hand>
void hand_inventory(monitor& m, Hand&& hand) {
  if (m.demo || !m.dirty) return;
  hand(encode_inventory(m));
  // Cleared at the hand-over, not when the outcome arrives, so a change made during the write
  // keeps its own mark.
  m.dirty = false;
}

}  // namespace

void write_events(monitor& m, event_log& log) {
  write_lines(m, [&](std::string_view line) { return log.append(line); });
}

void write_events(monitor& m, data_sink& out) {
  write_lines(m, [&](std::string_view line) { return out.append(line); });
}

void save(monitor& m, inventory_file& file) {
  if (m.demo || !m.dirty) return;
  auto done = file.write(m);
  record(m, monitor::store_file::inventory, done);
  if (done) m.dirty = false;
}

void save(monitor& m, inventory_writer& writer) {
  hand_inventory(m, [&](std::string document) { writer.hand(std::move(document)); });
}

void save(monitor& m, data_sink& out) {
  hand_inventory(m, [&](std::string document) { out.hand(std::move(document)); });
}

void saved(monitor& m, const expected<void>& done) {
  record(m, monitor::store_file::inventory, done);
  if (!done) m.dirty = true;
}

void settle(monitor& m, inventory_writer& writer) {
  if (!writer.finish()) m.dirty = true;
}

namespace {

std::string joined(const std::deque<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Feeds go between lines only: three lines get two, and the text ends without one.
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// A new quorvel-N.log in the current folder, owner-only.
expected<std::string> new_export(std::string_view content, export_kind kind) {
  bool log = kind == export_kind::log;
  return create_unique(".", log ? "quorvel-" : "quorvel-show-", log ? ".log" : ".csv", content,
                       file_mode::owner_only);
}

template <class Keep>
void export_text(monitor& m, const expected<std::string>& content, Keep&& keep) {
  // A log that can't be read ends here, before an export file is created.
  if (!content) {
    m.notice = content.error().text;
    return;
  }
  expected<std::string> written = keep(*content);
  m.notice = written ? "Saved " + *written : written.error().text;
}

}  // namespace

void export_log(monitor& m, const event_log& log) {
  export_text(m, m.demo ? expected<std::string>(joined(m.events)) : log.read(),
              [](std::string_view content) { return new_export(content, export_kind::log); });
}

void export_log(monitor& m, data_sink& out) {
  export_text(m, out.log_text(m),
              [&](std::string_view content) { return out.keep_export(export_kind::log, content); });
}

expected<std::string> folder_sink::keep_export(export_kind kind, std::string_view content) {
  return new_export(content, kind);
}

expected<std::string> demo_sink::log_text(const monitor& m) const {
  return joined(m.events);
}

expected<std::string> demo_sink::keep_export(export_kind kind, std::string_view content) {
  // An export makes a real file in the demo too.
  return new_export(content, kind);
}

void export_show(monitor& m, data_sink& out) {
  auto written = out.keep_export(export_kind::show, write_show(show_rows(m)));
  m.notice = written ? "Saved " + *written : written.error().text;
}

}  // namespace quorvel
