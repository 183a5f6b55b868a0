#pragma once

// The files of a data folder as the shell writes them for the monitor: the event log and the
// inventory; and copies of the event log exported into the current folder. The monitor itself
// only keeps the lines still to write and the `dirty` mark; these objects do the writing, and
// the functions below carry their results into `storage` and `notice`.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/base.hpp"
#include "core/monitor.hpp"

namespace quorvel {

/// Size past which events.log is set aside as events.log.1 before the next line.
inline constexpr std::uintmax_t k_rotate_above = 2'097'152;

/// An event log file: one line per append, rotated to FILE.1 (replacing an older one) when it
/// has grown past `rotate_above` bytes.
class event_log {
 public:
  explicit event_log(std::string file, std::uintmax_t rotate_above = k_rotate_above);

  /// Appends `line` and a line feed in one write, creating the file owner-only. When the
  /// rotation fails, nothing is written.
  [[nodiscard]] expected<void> append(std::string_view line);
  /// The whole file as stored; a missing file is an error.
  [[nodiscard]] expected<std::string> read() const;
  /// From now on every line appended, or failing to be, is also handed to `copy` (without
  /// its line feed), first.
  void copy_to(std::function<void(std::string_view line)> copy) { copy_ = std::move(copy); }

 private:
  std::function<void(std::string_view)> copy_;
  std::string file_;
  std::uintmax_t rotate_above_;
};

/// An inventory file, devices.json in its folder, replaced whole through a new file
/// devices.tmp.N of its own (N a random number, drawn again only when another process holds
/// that name), so a reader finds the old or the new complete document, also while another
/// writer replaces it.
class inventory_file {
 public:
  explicit inventory_file(const std::string& folder);

  /// Writes the inventory document. On failure the old file is left as it was.
  [[nodiscard]] expected<void> write(const inventory& inv);
  /// Writes a document already encoded, as the overload above does. Errors: those of
  /// `replace_file`, or "open FOLDER/devices.tmp.*: no free name".
  [[nodiscard]] expected<void> write(std::string_view document);
  /// Removes the temporary files that writers ended before they were done left in the folder.
  /// Only for the holder of the folder's lock, when no other writer can be at work.
  void remove_leftovers() const;

 private:
  std::string folder_;
  std::string file_;
  std::string tmp_start_;
  std::string tmp_;
};

/// Writes inventory documents on one long-lived thread of its own, so a slow disk never holds
/// up the loop. Only the latest document waits: one handed in while another waits replaces it.
/// Each write's outcome goes to `report`, on the writer's thread, in the order of the writes.
class inventory_writer {
 public:
  using write_fn = std::function<expected<void>(const std::string& document)>;
  using report_fn = std::function<void(expected<void> done)>;

  inventory_writer(write_fn write, report_fn report);
  /// Ends as `finish` does.
  ~inventory_writer();
  inventory_writer(const inventory_writer&) = delete;
  inventory_writer& operator=(const inventory_writer&) = delete;

  /// Hands a document to the thread without waiting.
  void hand(std::string document);
  /// Drops a document not yet begun, waits for the write in progress and its report, and ends
  /// the thread; later documents are dropped. True when the last document handed in was
  /// written: otherwise the caller writes the state itself.
  bool finish();

 private:
  void run();

  write_fn write_;
  report_fn report_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::optional<std::string> pending_;
  bool busy_ = false;
  bool ending_ = false;
  bool written_ = true;
  std::thread thread_;
};

/// The two files of the monitor's data folder.
struct data_folder {
  explicit data_folder(const monitor& m);
  event_log events;
  inventory_file inventory;
};

/// Appends the monitor's unwritten event lines, oldest first, and forgets them. A failure is
/// recorded in `storage`; the line stays in `events` only. A line written after a failed one
/// clears that failure from `storage`.
void write_events(monitor& m, event_log& log);

/// Writes the inventory when `dirty`, never in demo. Success clears `dirty` (and `storage`
/// when it tells of a failed inventory write); a failure is recorded in `storage` and leaves
/// `dirty` set, so the next call tries again.
void save(monitor& m, inventory_file& file);

/// Hands the inventory, encoded here on the caller's thread, to `writer` when `dirty`, never
/// in demo, and clears `dirty`; `saved` takes the write's outcome.
void save(monitor& m, inventory_writer& writer);

/// Records the outcome of a write handed to an `inventory_writer` as `save` above records its
/// own; a failure marks the inventory `dirty`, so the next save hands it again.
void saved(monitor& m, const expected<void>& done);

/// Ends `writer` once the loop is done with it: when its last document was not written (it
/// failed, or was dropped before it began), the inventory is marked `dirty`, for the final
/// `save` on the caller's thread.
void settle(monitor& m, inventory_writer& writer);

/// Copies the event log into a new quorvel-N.log in the current folder, never reusing a name;
/// in demo the lines in memory, joined by line feeds. "Saved ./quorvel-N.log" or the error goes
/// to `notice`.
void export_log(monitor& m, const event_log& log);

/// What an export holds: the event log (quorvel-N.log) or the network's show (quorvel-show-N.csv).
enum class export_kind { log, show };

/// Where the session's writing goes: event lines, inventory documents and exports. The loop
/// keeps the monitor's side (`storage`, `dirty`, `notice`) through the functions below; a sink
/// only stores.
class data_sink {
 public:
  virtual ~data_sink() = default;
  /// Appends one event line to the event log.
  [[nodiscard]] virtual expected<void> append(std::string_view line) = 0;
  /// Hands an encoded inventory on without waiting; the write's outcome comes back to the
  /// loop later, for `saved`.
  virtual void hand(std::string document) = 0;
  /// The event log's text as an export copies it.
  [[nodiscard]] virtual expected<std::string> log_text(const monitor& m) const = 0;
  /// Keeps `content` as a new export of the event log or of the show; the name the notice shows.
  [[nodiscard]] virtual expected<std::string> keep_export(export_kind kind,
                                                          std::string_view content) = 0;
};

/// The data folder's sink: lines go to `log`, documents to `writer`, exports into new
/// quorvel-N.log and quorvel-show-N.csv files in the current folder.
class folder_sink final : public data_sink {
 public:
  folder_sink(event_log& log, inventory_writer& writer) : log_(log), writer_(writer) {}
  expected<void> append(std::string_view line) override { return log_.append(line); }
  void hand(std::string document) override { writer_.hand(std::move(document)); }
  expected<std::string> log_text(const monitor&) const override { return log_.read(); }
  expected<std::string> keep_export(export_kind kind, std::string_view content) override;

 private:
  event_log& log_;
  inventory_writer& writer_;
};

/// The demo's sink: it writes no line and no inventory; an export copies the lines in memory,
/// joined by line feeds, into a new quorvel-N.log in the current folder; the show's as the
/// folder's.
class demo_sink final : public data_sink {
 public:
  expected<void> append(std::string_view) override { return {}; }
  void hand(std::string) override {}
  expected<std::string> log_text(const monitor& m) const override;
  expected<std::string> keep_export(export_kind kind, std::string_view content) override;
};

/// `write_events` above, into `out`.
void write_events(monitor& m, data_sink& out);

/// `save` above, handing the document to `out`.
void save(monitor& m, data_sink& out);

/// `export_log` above, through `out`.
void export_log(monitor& m, data_sink& out);

/// Writes the network's devices as a show file through `out` (a new quorvel-show-N.csv in the
/// current folder, never reusing a name). "Saved ./quorvel-show-N.csv" or the error goes to
/// `notice`.
void export_show(monitor& m, data_sink& out);

}  // namespace quorvel
