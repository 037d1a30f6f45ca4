#include "data_recovery/app/export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "data_recovery/app/commands.hpp"
#include "data_recovery/app/mode_table.hpp"
#include "data_recovery/app/session.hpp"
#include "data_recovery/app/streamed_output.hpp"
#include "data_recovery/safe_writer/safe_writer.hpp"
#include "export_catalogue.hpp"

namespace data_recovery::app {

namespace {

namespace text {
constexpr std::string_view kSourceMissing = "找不到指定的來源映像檔：{}";
constexpr std::string_view kModeUnknown = "不支援的復原模式：{}";
constexpr std::string_view kCancelledBeforeWriting = "已取消批次復原，未寫出任何檔案";
constexpr std::string_view kReportNotWritten = "無法寫入復原報告 {}：{}";
// The report's notes on how an output name differs from the original.
constexpr std::string_view kNoteUnsafe = "unsafe characters in the name replaced";
constexpr std::string_view kNoteTaken = "name already taken in the output, entry id added";
constexpr std::string_view kNoteUnvalidated = "carved to its footer; its structure was not checked";
}  // namespace text

constexpr std::size_t kNameMax = 255;  // bytes in one name on the usual Linux file systems
// Tries of a free name for one file or report before it is given up.
constexpr unsigned kNameAttempts = 1000;
// Files written whose digests still run while the next files are written;
// each is named, and gets its report row, when its digest ends.
constexpr std::size_t kPendingFiles = 4;
// The report's rows are written this many at once, or when the oldest
// unwritten one is this old.
constexpr std::size_t kRowsPerWrite = 64;
constexpr std::chrono::milliseconds kRowsFlushAfter{100};
// How far the kernel's copy runs ahead of the hashing, over the pending
// files and the one being written.
constexpr std::uint64_t kCopyAhead = std::uint64_t{512} << 20;

// ------------------------------------------------------------------ report

// A descriptor closed on every path out of its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Writes all of `bytes` at `offset`; the errno of a failure.
[[nodiscard]] std::expected<void, int> write_at(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (wrote == 0) return std::unexpected(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
    offset += static_cast<std::uint64_t>(wrote);
  }
  return {};
}

struct FileRecord {
  std::uint64_t id = 0;
  std::string original_path;
  std::string output_path;  // relative to the output directory; empty when nothing was written
  std::uint64_t size = 0;
  std::string sha256;
  std::string status;  // "complete", "partial" or "failed"
  std::vector<safe_writer::MissingRange> missing;
  std::string error;
  std::vector<std::string_view> notes;
};

std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string csv_field(std::string_view value) {
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(value);
  std::string out = "\"";
  for (const char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string ranges_text(const std::vector<safe_writer::MissingRange>& ranges) {
  std::string out;
  for (const auto& range : ranges) {
    if (!out.empty()) out += ' ';
    fmt::format_to(std::back_inserter(out), "{}-{}", range.offset, range.offset + range.length);
  }
  return out;
}

std::string notes_text(const std::vector<std::string_view>& notes) {
  std::string out;
  for (const auto note : notes) {
    if (!out.empty()) out += "; ";
    out += note;
  }
  return out;
}

nlohmann::ordered_json totals_json(const ExportTotals& totals, bool finished) {
  nlohmann::ordered_json object;
  object["selected"] = totals.selected;
  object["complete"] = totals.complete;
  object["partial"] = totals.partial;
  object["failed"] = totals.failed;
  object["bytes_written"] = totals.bytes_written;
  object["finished"] = finished;
  object["cancelled"] = totals.cancelled;
  return object;
}

// The run's report in two files, both true whenever the run stops: the CSV
// file grows by a line per file, and the JSON file is rewritten from the end
// of its last file on, so that it is always one whole document whose totals
// say whether the run finished. Rows reach the files in batches of at most
// kRowsPerWrite, or once the oldest is kRowsFlushAfter old, before a file
// of more than a block and at the end of the run: a process killed outright
// may leave the last files of a batch out of the report, never a row
// without its file.
class Report {
 public:
  [[nodiscard]] static std::expected<Report, std::string> create(const safe_writer::OutputDirectory& dir,
                                                                 const nlohmann::ordered_json& header) {
    for (unsigned attempt = 1; attempt <= kNameAttempts; ++attempt) {
      const std::string stem = attempt == 1 ? "recovery-report" : fmt::format("recovery-report-{}", attempt);
      const auto json_taken = dir.has_entry(stem + ".json");
      const auto csv_taken = dir.has_entry(stem + ".csv");
      if (!json_taken || !csv_taken)
        return std::unexpected(failure(dir, stem, (!json_taken ? json_taken : csv_taken).error()));
      if (*json_taken || *csv_taken) continue;
      auto json = dir.create_file(stem + ".json");
      if (!json) {
        if (std::holds_alternative<safe_writer::safe_writer_errors::Io>(json.error().kind) &&
            std::get<safe_writer::safe_writer_errors::Io>(json.error().kind).code == EEXIST) {
          continue;
        }
        return std::unexpected(failure(dir, stem + ".json", json.error()));
      }
      Report report;
      report.json_ = Fd(*json);
      auto csv = dir.create_file(stem + ".csv");
      if (!csv) {
        return std::unexpected(failure(dir, stem + ".csv", csv.error()));
      }
      report.csv_ = Fd(*csv);
      report.json_path_ = (dir.path() / (stem + ".json")).native();
      report.csv_path_ = (dir.path() / (stem + ".csv")).native();
      std::string head = dump(header);
      head.pop_back();  // the closing brace: the files and totals follow
      head += ",\"files\":[";
      report.json_end_ = 0;
      if (auto ok = report.put_json(head, ExportTotals{}, false); !ok) return std::unexpected(std::move(ok.error()));
      report.first_ = true;
      constexpr std::string_view kCsvHeader =
          "source_id,original_path,output_path,size,sha256,status,missing_ranges,error,note\n";
      if (auto ok = report.put_csv(kCsvHeader); !ok) return std::unexpected(std::move(ok.error()));
      return report;
    }
    return std::unexpected(failure(dir, "recovery-report", safe_writer::SafeWriterError::io(EEXIST)));
  }

  [[nodiscard]] std::expected<void, std::string> add(const FileRecord& file, const ExportTotals& totals) {
    nlohmann::ordered_json object;
    object["source_id"] = file.id;
    object["original_path"] = file.original_path;
    object["output_path"] =
        file.output_path.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(file.output_path);
    object["size"] = file.size;
    object["sha256"] = file.sha256.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(file.sha256);
    object["status"] = file.status;
    if (!file.missing.empty()) {
      auto ranges = nlohmann::ordered_json::array();
      for (const auto& range : file.missing) ranges.push_back({range.offset, range.offset + range.length});
      object["missing_ranges"] = std::move(ranges);
    }
    if (!file.error.empty()) object["error"] = file.error;
    if (!file.notes.empty()) object["note"] = notes_text(file.notes);
    json_rows_ += first_ ? "\n" : ",\n";
    first_ = false;
    json_rows_ += dump(object);
    fmt::format_to(std::back_inserter(csv_rows_), "{},{},{},{},{},{},{},{},{}\n", file.id,
                   csv_field(file.original_path), csv_field(file.output_path), file.size, file.sha256, file.status,
                   ranges_text(file.missing), csv_field(file.error), csv_field(notes_text(file.notes)));
    const auto now = std::chrono::steady_clock::now();
    if (rows_ == 0) oldest_row_ = now;
    ++rows_;
    if (rows_ < kRowsPerWrite && now - oldest_row_ < kRowsFlushAfter) return {};
    return flush(totals);
  }

  // Writes the rows not yet written.
  [[nodiscard]] std::expected<void, std::string> flush(const ExportTotals& totals) {
    if (rows_ == 0) return {};
    rows_ = 0;
    if (auto ok = put_json(json_rows_, totals, false); !ok) return ok;
    json_rows_.clear();
    if (auto ok = put_csv(csv_rows_); !ok) return ok;
    csv_rows_.clear();
    return {};
  }

  // Writes the totals as final: in the JSON file's totals, and as the CSV
  // file's last line, "totals" in its first column.
  [[nodiscard]] std::expected<void, std::string> finish(const ExportTotals& totals) {
    rows_ = 0;
    if (auto ok = put_json(json_rows_, totals, true); !ok) return ok;
    json_rows_.clear();
    if (auto ok = put_csv(csv_rows_); !ok) return ok;
    csv_rows_.clear();
    const std::string line = fmt::format("totals,,,{},,{},,,selected={} complete={} partial={} failed={}\n",
                                         totals.bytes_written, totals.cancelled ? "cancelled" : "finished",
                                         totals.selected, totals.complete, totals.partial, totals.failed);
    return put_csv(line);
  }

  [[nodiscard]] const std::string& json_path() const { return json_path_; }
  [[nodiscard]] const std::string& csv_path() const { return csv_path_; }

 private:
  static std::string failure(const safe_writer::OutputDirectory& dir, const std::string& name,
                             const safe_writer::SafeWriterError& error) {
    return fmt::format(fmt::runtime(text::kReportNotWritten), core::display_path(dir.path() / name), error.display());
  }

  // Appends `body` after what the JSON file holds, then the closing part with
  // the totals; whatever followed before is replaced.
  [[nodiscard]] std::expected<void, std::string> put_json(std::string_view body, const ExportTotals& totals,
                                                          bool finished) {
    const std::string tail = "\n],\"totals\":" + dump(totals_json(totals, finished)) + "}\n";
    std::string bytes(body);
    bytes += tail;
    if (auto wrote = write_at(json_.get(), bytes, json_end_); !wrote) return fail(json_path_, wrote.error());
    json_end_ += body.size();
    // A shorter closing part than the last leaves bytes to cut off.
    const std::uint64_t size = json_end_ + tail.size();
    if (size < json_size_ && ::ftruncate(json_.get(), static_cast<off_t>(size)) != 0) return fail(json_path_, errno);
    json_size_ = size;
    return {};
  }

  [[nodiscard]] std::expected<void, std::string> put_csv(std::string_view line) {
    if (auto wrote = write_at(csv_.get(), line, csv_end_); !wrote) return fail(csv_path_, wrote.error());
    csv_end_ += line.size();
    return {};
  }

  static std::expected<void, std::string> fail(const std::string& path, int code) {
    return std::unexpected(fmt::format(fmt::runtime(text::kReportNotWritten), core::lossy_utf8(path),
                                       safe_writer::SafeWriterError::io(code).display()));
  }

  Fd json_;
  Fd csv_;
  std::string json_path_;
  std::string csv_path_;
  std::uint64_t json_end_ = 0;
  std::uint64_t json_size_ = 0;  // the JSON file's length
  std::uint64_t csv_end_ = 0;
  bool first_ = true;
  // Rows added and not yet written, and when the oldest of them was added.
  std::string json_rows_;
  std::string csv_rows_;
  std::size_t rows_ = 0;
  std::chrono::steady_clock::time_point oldest_row_;
};

// ------------------------------------------------------------------ folders

using SharedDirectory = std::shared_ptr<const safe_writer::OutputDirectory>;

// The folders of the file being written, opened one below the other from the
// output directory; those of the previous file are kept while they serve, so
// that a folder's files (which come one after the other) open it once. A
// file whose digest still runs holds its folder open after the chain has
// moved on.
class FolderChain {
 public:
  // `root` outlives the chain and every folder it hands out.
  explicit FolderChain(const safe_writer::OutputDirectory& root) : root_(SharedDirectory(SharedDirectory{}, &root)) {}

  [[nodiscard]] std::expected<SharedDirectory, safe_writer::SafeWriterError> at(const std::vector<std::string>& names) {
    std::size_t keep = 0;
    while (keep < open_.size() && keep < names.size() && open_[keep].first == names[keep]) ++keep;
    open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(keep), open_.end());
    for (std::size_t i = keep; i < names.size(); ++i) {
      const safe_writer::OutputDirectory& parent = open_.empty() ? *root_ : *open_.back().second;
      auto child = parent.open_child(names[i]);
      if (!child) return std::unexpected(child.error());
      open_.emplace_back(names[i], std::make_shared<const safe_writer::OutputDirectory>(std::move(*child)));
    }
    return open_.empty() ? root_ : open_.back().second;
  }

 private:
  SharedDirectory root_;
  std::vector<std::pair<std::string, SharedDirectory>> open_;
};

// ------------------------------------------------------------------ selection

struct Selection {
  ExportStates states = ExportStates::Deleted;
  std::string path;
  std::unordered_set<std::uint64_t> ids;
  bool strip_volume_root = false;  // NTFS: "/Docs" also names "/./Docs"

  [[nodiscard]] bool everything() const { return path.empty() && ids.empty(); }

  [[nodiscard]] bool path_matches(std::string_view listed) const {
    if (path.empty()) return false;
    const auto under = [&](std::string_view p) {
      return p == path || (p.size() > path.size() && p.substr(0, path.size()) == path && p[path.size()] == '/');
    };
    if (under(listed)) return true;
    if (strip_volume_root && listed.substr(0, 2) == "/.") {
      const std::string_view rest = listed.substr(2);
      return !rest.empty() && under(rest);
    }
    return false;
  }

  // Whether the entry, and so everything below it, is chosen.
  [[nodiscard]] bool picks(const vfs::VfsEntry& entry, std::string_view listed) const {
    return everything() || ids.contains(entry.id) || path_matches(listed);
  }

  [[nodiscard]] bool state_fits(const vfs::VfsEntry& entry) const {
    switch (states) {
      case ExportStates::Deleted:
        return entry.status != vfs::VfsEntryStatus::Allocated;
      case ExportStates::Live:
        return entry.status == vfs::VfsEntryStatus::Allocated;
      case ExportStates::All:
        return true;
    }
    return true;
  }
};

// One selected file as the walk meets it.
struct Candidate {
  const vfs::VfsEntry& entry;
  std::string_view listed_path;
  const std::vector<std::string>& folders;  // the raw names of its folders, volume root left out
  bool orphaned;                            // below "$ORPHANS"
};

// Walks the subtree of `start` depth first, each entry before what lies
// below it, and hands every selected file to `visit`. The file system's own
// entries and everything below them are passed over.
template <typename Visit>
void walk_subtree(const bulk::Catalogue& catalogue, const Selection& selection, vfs::VfsNodeId start,
                  std::string start_path, bool orphaned, Visit&& visit) {
  const vfs::VfsTree& tree = *catalogue.tree;
  struct Frame {
    std::string path;
    std::size_t depth = 0;  // folders above this frame's children
    const std::vector<vfs::VfsNodeId>* children = nullptr;
    std::size_t next = 0;
    bool chosen = false;
  };
  std::vector<std::string> folders;
  std::vector<Frame> stack;
  const auto enter = [&](const vfs::VfsEntry& entry, std::string path, std::size_t depth, bool chosen_above) {
    if (catalogue.internal(entry.id)) return;
    const bool chosen = chosen_above || selection.picks(entry, path);
    folders.resize(depth);
    if (entry.kind == vfs::VfsEntryKind::File && chosen && selection.state_fits(entry)) {
      visit(Candidate{entry, path, folders, orphaned});
    }
    const auto* children = tree.children().get(entry.id);
    if (children == nullptr) return;
    const bool volume_root = catalogue.volume_root && entry.id == *catalogue.volume_root && !entry.parent;
    if (!volume_root) folders.push_back(entry.name);
    stack.push_back(Frame{std::move(path), folders.size(), children, 0, chosen});
  };
  if (const auto* first = tree.entry(start)) enter(*first, std::move(start_path), 0, false);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.children->size()) {
      stack.pop_back();
      continue;
    }
    const auto* entry = tree.entry((*top.children)[top.next++]);
    if (entry == nullptr) continue;
    const std::size_t depth = top.depth;
    const bool chosen = top.chosen;
    folders.resize(depth);
    // Rebuilt from the frame: `enter` may grow the stack and move `top`.
    std::string path = top.path + "/" + entry->name;
    enter(*entry, std::move(path), depth, chosen);
  }
}

template <typename Visit>
void for_each_selected(const bulk::Catalogue& catalogue, const Selection& selection, Visit&& visit) {
  const vfs::VfsTree& tree = *catalogue.tree;
  for (const auto id : tree.roots()) {
    const auto* entry = tree.entry(id);
    if (entry != nullptr) walk_subtree(catalogue, selection, id, "/" + entry->name, false, visit);
  }
  // Unlike the listing, an orphan brings what lies below it.
  for (const auto id : tree.orphans()) {
    if (auto path = tree.path_for(id)) walk_subtree(catalogue, selection, id, std::move(*path), true, visit);
  }
}

// ------------------------------------------------------------------ writing

// Counts the bytes put through to the output, for the run's progress.
class CountingSink final : public core::DataSink {
 public:
  CountingSink(core::DataSink& inner, std::function<void(std::uint64_t)> on_put)
      : inner_(inner), on_put_(std::move(on_put)) {}
  [[nodiscard]] std::span<std::uint8_t> block() override { return inner_.block(); }
  [[nodiscard]] bool put(std::size_t n) override {
    if (!inner_.put(n)) return false;
    on_put_(n);
    return true;
  }
  void read_from(std::uint64_t file_offset, std::uint64_t source_offset, std::uint64_t length) override {
    inner_.read_from(file_offset, source_offset, length);
  }
  [[nodiscard]] bool decoded_from(std::uint64_t file_offset, std::uint64_t file_length, std::uint64_t source_offset,
                                  std::uint64_t source_length) override {
    return inner_.decoded_from(file_offset, file_length, source_offset, source_length);
  }
  [[nodiscard]] std::optional<std::uint64_t> copy_from(const core::BlockSource& source, std::uint64_t source_offset,
                                                       std::uint64_t length) override {
    auto taken = inner_.copy_from(source, source_offset, length);
    if (taken && *taken != 0) on_put_(*taken);
    return taken;
  }

 private:
  core::DataSink& inner_;
  std::function<void(std::uint64_t)> on_put_;
};

std::string_view state_folder(const vfs::VfsEntry& entry, bool orphaned) {
  if (orphaned || entry.status == vfs::VfsEntryStatus::Orphan) return "orphans";
  if (entry.status == vfs::VfsEntryStatus::Deleted) return "deleted";
  return "live";
}

std::string join(const std::vector<std::string>& names, const std::string& last) {
  std::string out;
  for (const auto& name : names) {
    out += name;
    out += '/';
  }
  return out + last;
}

class ExportRun {
 public:
  ExportRun(const core::JobContext& job, const bulk::Catalogue& catalogue, const safe_writer::OutputDirectory& root,
            Report& report)
      : job_(job), catalogue_(catalogue), folders_(root), report_(report) {}

  void set_goal(std::uint64_t files, std::uint64_t bytes) {
    totals_.selected = files;
    goal_bytes_ = bytes;
  }

  // Recovers one file and records it, or leaves it pending while its digest
  // ends; fails only when the report cannot be written.
  [[nodiscard]] std::expected<void, std::string> recover(const Candidate& candidate) {
    if (job_.stop_requested()) {
      drop_pending();
      return {};
    }
    // Those whose digests have ended are named before the next file takes a name.
    while (!pending_.empty() && pending_.front().output->hashed()) {
      if (auto ok = settle_oldest(); !ok) return ok;
    }
    // The rows waiting for a batch are written before a file that takes a while.
    if (candidate.entry.size.value_or(0) > StreamedOutput::kBlockSize) {
      if (auto ok = report_.flush(totals_); !ok) return ok;
    }
    Written file = write(candidate);
    if (file.output == nullptr || file.output->hashed()) return complete(file);
    while (pending_.size() >= kPendingFiles) {
      if (auto ok = settle_oldest(); !ok) return ok;
    }
    reserved_.insert(file.record.output_path);
    pending_.push_back(std::move(file));
    return {};
  }

  // Names and records the pending files as their digests end, or drops them
  // all when the run was stopped.
  [[nodiscard]] std::expected<void, std::string> drain() {
    while (!pending_.empty()) {
      if (auto ok = settle_oldest(); !ok) return ok;
    }
    return {};
  }

  [[nodiscard]] const ExportTotals& totals() const { return totals_; }

 private:
  // A file whose bytes are all written, its digest perhaps still running;
  // or, without an output, one that failed.
  struct Written {
    FileRecord record;  // its output path is the name chosen, until the file is named
    SharedDirectory dir;
    std::unique_ptr<StreamedOutput> output;  // destroyed before `dir`, which it writes into
    std::optional<std::uint64_t> source_record;
    std::vector<safe_writer::MissingRange> missing;
  };

  // A stopped run leaves its pending files unnamed and unrecorded: the
  // report lists exactly the files present.
  void drop_pending() {
    totals_.cancelled = true;
    pending_.clear();
    reserved_.clear();
  }

  [[nodiscard]] std::expected<void, std::string> settle_oldest() {
    if (!pending_.front().output->hashed()) {
      if (auto ok = report_.flush(totals_); !ok) return ok;
    }
    Written file = std::move(pending_.front());
    pending_.pop_front();
    reserved_.erase(file.record.output_path);
    return complete(file);
  }

  // Names the written file (after its digest) and records it.
  [[nodiscard]] std::expected<void, std::string> complete(Written& file) {
    FileRecord& record = file.record;
    if (file.output != nullptr) {
      // A file the stop interrupted is never named: it is not in the report.
      if (job_.stop_requested()) {
        drop_pending();
        return {};
      }
      auto manifest = file.output->commit(file.source_record, std::move(file.missing));
      file.output.reset();
      if (!manifest) {
        record.output_path.clear();
        record.error = manifest.error().display();
      } else {
        record.size = manifest->bytes_written;
        record.sha256 = manifest->sha256;
        record.missing = manifest->missing;
        record.status = manifest->partial() ? "partial" : "complete";
      }
    }
    if (job_.stop_requested() && record.status == "failed") {
      drop_pending();
      return {};
    }
    if (record.status == "complete") ++totals_.complete;
    if (record.status == "partial") ++totals_.partial;
    if (record.status == "failed") ++totals_.failed;
    if (record.status != "failed") totals_.bytes_written += record.size;
    return report_.add(record, totals_);
  }

  // Writes the file's bytes under a free name, not named yet.
  Written write(const Candidate& candidate) {
    const vfs::VfsEntry& entry = candidate.entry;
    Written file;
    FileRecord& record = file.record;
    record.id = entry.id;
    record.original_path = std::string(candidate.listed_path);
    record.size = entry.size.value_or(0);
    record.status = "failed";

    std::vector<std::string> names;
    bool unsafe = false;
    if (catalogue_.carved_folder) {
      names = {"carved", catalogue_.carved_folder(entry.id)};
    } else {
      names.emplace_back(state_folder(entry, candidate.orphaned));
      for (const auto& folder : candidate.folders) {
        auto safe = safe_component(folder);
        unsafe = unsafe || safe.changed;
        names.push_back(std::move(safe.name));
      }
    }
    const auto leaf = safe_component(entry.name);
    if (unsafe || leaf.changed) record.notes.push_back(text::kNoteUnsafe);

    auto dir = folders_.at(names);
    if (!dir) {
      record.error = dir.error().display();
      return file;
    }
    auto name = free_name(**dir, names, leaf.name, entry.id);
    if (!name) {
      record.error = name.error().display();
      return file;
    }
    if (*name != leaf.name) record.notes.push_back(text::kNoteTaken);
    if (catalogue_.unvalidated && catalogue_.unvalidated(entry.id)) record.notes.push_back(text::kNoteUnvalidated);

    auto located = catalogue_.locate(entry);
    if (!located) {
      record.error = std::move(located.error());
      return file;
    }
    record.size = located->size;
    auto output = std::make_unique<StreamedOutput>(**dir, *name, &job_);
    output->expect_size(located->size);
    output->share_copy_ahead(copy_ahead_);
    if (const auto when = catalogue_.modified(*catalogue_.tree, entry)) output->set_modified_time(*when);
    CountingSink sink(*output, [this](std::uint64_t n) {
      done_bytes_ += n;
      job_.progress(done_bytes_, std::max(goal_bytes_, done_bytes_), "export");
    });
    auto missing = located->deliver(sink);
    if (!missing) {
      const auto& failed = output->error();
      record.error = failed ? failed->display() : std::move(missing.error());
      return file;
    }
    if (job_.stop_requested()) return file;
    record.output_path = join(names, *name);
    file.dir = std::move(*dir);
    file.output = std::move(output);
    file.source_record = located->source_record;
    file.missing = std::move(*missing);
    return file;
  }

  // `name`, or when something has that name already (or a pending file
  // holds it), a clash name with the id.
  std::expected<std::string, safe_writer::SafeWriterError> free_name(const safe_writer::OutputDirectory& dir,
                                                                     const std::vector<std::string>& folders,
                                                                     const std::string& name, std::uint64_t id) const {
    for (unsigned attempt = 0; attempt < kNameAttempts; ++attempt) {
      std::string candidate = attempt == 0 ? name : clash_name(name, id, attempt);
      if (!reserved_.empty() && reserved_.contains(join(folders, candidate))) continue;
      auto taken = dir.has_entry(candidate);
      if (!taken) return std::unexpected(taken.error());
      if (!*taken) return candidate;
    }
    return std::unexpected(safe_writer::SafeWriterError::io(EEXIST));
  }

  const core::JobContext& job_;
  const bulk::Catalogue& catalogue_;
  FolderChain folders_;
  Report& report_;
  ExportTotals totals_;
  std::uint64_t goal_bytes_ = 0;
  std::uint64_t done_bytes_ = 0;
  CopyAhead copy_ahead_{kCopyAhead};
  // Oldest first; the output paths they hold.
  std::deque<Written> pending_;
  std::unordered_set<std::string> reserved_;
};

std::string_view states_name(ExportStates states) {
  switch (states) {
    case ExportStates::Deleted:
      return "deleted";
    case ExportStates::Live:
      return "live";
    case ExportStates::All:
      return "all";
  }
  return "all";
}

nlohmann::ordered_json report_header(const ExportArgs& args) {
  nlohmann::ordered_json header;
  header["source"] = args.file_path;
  header["mode"] = args.mode;
  header["offset"] = args.offset;
  header["output_directory"] = args.output_dir;
  nlohmann::ordered_json selection;
  selection["states"] = std::string(states_name(args.states));
  if (!args.path.empty()) selection["path"] = args.path;
  if (!args.ids.empty()) selection["ids"] = args.ids;
  header["selection"] = std::move(selection);
  return header;
}

// The model the run recovers from: the one kept from a scan of the unchanged
// source when it lists the whole volume, or a scan made now (and kept for
// the commands after it).
std::expected<std::shared_ptr<const ScanModel>, std::string> session_model(const ExportArgs& args,
                                                                           const SourceStack& stack,
                                                                           const core::BadSectorMap& map,
                                                                           const core::JobContext& job) {
  if (auto kept = kept_session(stack, args.mode, args.offset); kept && kept->whole_volume) return kept;
  const ProgressFn progress = [&](std::uint64_t done, std::uint64_t total) { job.progress(done, total, args.mode); };
  ScanArgs scan;
  scan.file_path = args.file_path;
  scan.mode = args.mode;
  scan.offset = args.offset;
  scan.count = kWholeMft;
  auto model = scan_model(stack.source(), scan, progress);
  if (!model) return std::unexpected(std::move(model.error()));
  model->unreadable = map.bad_ranges();
  auto shared = std::make_shared<const ScanModel>(std::move(*model));
  if (!job.stop_requested()) keep_session(stack, shared);
  return shared;
}

}  // namespace

SafeName safe_component(std::string_view name) {
  SafeName out;
  out.name.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool c1 = c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(name[i + 1]) <= 0x9f;
    if (c < 0x20 || c == 0x7f || c == '/' || c1) {
      out.name += '_';
      out.changed = true;
      if (c1) ++i;
      continue;
    }
    out.name += static_cast<char>(c);
  }
  if (out.name.empty() || out.name == "." || out.name == "..") {
    out.name.insert(0, "_");
    out.changed = true;
  }
  if (out.name.size() > kNameMax) {
    std::size_t cut = kNameMax;
    // Back to the first byte of a UTF-8 character.
    while (cut > 0 && (static_cast<unsigned char>(out.name[cut]) & 0xc0) == 0x80) --cut;
    out.name.resize(cut);
    out.changed = true;
  }
  return out;
}

std::string clash_name(std::string_view name, std::uint64_t id, unsigned attempt) {
  const std::string mark = attempt <= 1 ? fmt::format("~{}", id) : fmt::format("~{}-{}", id, attempt);
  // The extension is what follows the last dot, unless the dot leads the name.
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  std::string_view stem = has_extension ? name.substr(0, dot) : name;
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view{};
  if (stem.size() + mark.size() + extension.size() > kNameMax) {
    std::size_t keep = kNameMax > mark.size() + extension.size() ? kNameMax - mark.size() - extension.size() : 0;
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xc0) == 0x80) --keep;
    stem = stem.substr(0, keep);
  }
  return std::string(stem) + mark + std::string(extension);
}

std::optional<std::int64_t> ntfs_time_to_unix(std::uint64_t filetime) {
  // 100 ns units from 1601-01-01 to 1970-01-01.
  constexpr std::uint64_t kEpochDelta = 116'444'736'000'000'000ULL;
  if (filetime < kEpochDelta) return std::nullopt;
  return static_cast<std::int64_t>((filetime - kEpochDelta) / 10'000'000ULL);
}

std::optional<std::int64_t> exfat_time_to_unix(std::uint64_t packed) {
  // Bits 0-4 two-second count, 5-10 minute, 11-15 hour, 16-20 day, 21-24
  // month, 25-31 years since 1980; local time, taken as UTC (the zone is not
  // in the entry model).
  const auto seconds = static_cast<unsigned>(packed & 0x1fU) * 2;
  const auto minute = static_cast<unsigned>((packed >> 5U) & 0x3fU);
  const auto hour = static_cast<unsigned>((packed >> 11U) & 0x1fU);
  const auto day = static_cast<unsigned>((packed >> 16U) & 0x1fU);
  const auto month = static_cast<unsigned>((packed >> 21U) & 0x0fU);
  const int year = 1980 + static_cast<int>((packed >> 25U) & 0x7fU);
  if (packed > 0xffff'ffffULL || seconds > 59 || minute > 59 || hour > 23 || day == 0 || month == 0 || month > 12) {
    return std::nullopt;
  }
  // Days from 1970-01-01 to the date (the civil-from-days inverse).
  const int y = static_cast<int>(month) <= 2 ? year - 1 : year;
  const int era = y / 400;
  const int yoe = y - era * 400;
  const int mp = (static_cast<int>(month) + 9) % 12;
  const int doy = (153 * mp + 2) / 5 + static_cast<int>(day) - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = std::int64_t{era} * 146097 + doe - 719468;
  return days * 86400 + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + std::int64_t{seconds};
}

std::expected<ExportSummary, std::string> run_recovery_export(const ExportArgs& args, const core::JobContext& job) {
  if (!source_path_exists(args.file_path)) {
    return std::unexpected(fmt::format(fmt::runtime(text::kSourceMissing), core::lossy_utf8(args.file_path)));
  }
  const ModeRow* mode = find_mode(args.mode);
  if (mode == nullptr)
    return std::unexpected(fmt::format(fmt::runtime(text::kModeUnknown), core::lossy_utf8(args.mode)));
  if (mode->locate == nullptr) return std::unexpected(std::string(mode->refusal));
  if (auto disk = safe_writer::check_not_on_source_disk(args.file_path, args.output_dir); !disk) {
    return std::unexpected(disk.error().display());
  }
  auto root = safe_writer::OutputDirectory::open(args.file_path, args.output_dir);
  if (!root) return std::unexpected(root.error().display());

  core::BadSectorMap map;
  auto stack = SourceStack::open(args.file_path, job, map);
  if (!stack) return std::unexpected(std::move(stack.error()));
  auto model = session_model(args, **stack, map, job);
  if (job.stop_requested()) return std::unexpected(std::string(text::kCancelledBeforeWriting));
  if (!model) return std::unexpected(std::move(model.error()));
  auto catalogue = bulk::catalogue_of(*model, (*stack)->source());
  if (!catalogue) return std::unexpected(std::move(catalogue.error()));

  Selection selection;
  selection.states = args.states;
  selection.path = args.path;
  selection.ids.insert(args.ids.begin(), args.ids.end());
  selection.strip_volume_root = catalogue->volume_root.has_value();
  // Carved files have no state of their own: every one is taken.
  if (catalogue->carved_folder) selection.states = ExportStates::All;

  auto report = Report::create(*root, report_header(args));
  if (!report) return std::unexpected(std::move(report.error()));
  ExportRun run(job, *catalogue, *root, *report);
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  for_each_selected(*catalogue, selection, [&](const Candidate& c) {
    ++files;
    bytes += c.entry.size.value_or(0);
  });
  run.set_goal(files, bytes);
  std::optional<std::string> failure;
  for_each_selected(*catalogue, selection, [&](const Candidate& c) {
    if (failure) return;
    if (auto ok = run.recover(c); !ok) failure = std::move(ok.error());
  });
  if (!failure) {
    if (auto ok = run.drain(); !ok) failure = std::move(ok.error());
  }
  if (failure) return std::unexpected(std::move(*failure));
  if (auto ok = report->finish(run.totals()); !ok) return std::unexpected(std::move(ok.error()));
  return ExportSummary{report->json_path(), report->csv_path(), run.totals()};
}

}  // namespace data_recovery::app
