/*
 * Reads the partition table of a disk or image and renders it as JSON, as a text table, or as the
 * byte offset of one numbered partition. All three entry points go through read_listing, which
 * opens the source, reads the table, runs the deep search if asked and returns everything in one
 * Listing, so both listings work from the same data. The renderers do no reading of their own.
 * Failures travel up as plain strings in std::expected and leave no partial output.
 */
#include "data_recovery/app/partitions.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/open_source.hpp"
#include "data_recovery/core/resilient_source.hpp"
#include "data_recovery/partitions/lost_volumes.hpp"
#include "data_recovery/partitions/partition_table.hpp"

namespace data_recovery::app {

namespace {

namespace pt = partitions;

// Formatted through fmt::runtime, so a placeholder that does not match its argument shows up only
// when the message is built, not at compile time.
constexpr std::string_view kSourceMissing = "找不到指定的來源映像檔或設備：{}";

// An empty `found` means no deep search was asked for; a search that ran and found nothing holds a
// value with no volumes. The renderers depend on that difference.
struct Listing {
  pt::PartitionTable table;
  std::optional<pt::LostVolumeSearch> found;
  std::uint64_t source_size = 0;
  std::uint64_t unreadable_bytes = 0;
  std::size_t unreadable_ranges = 0;
};

std::expected<Listing, std::string> read_listing(const PartitionsArgs& args, const core::JobContext& job) {
  // Checked before opening, so that a missing path gets this message and not the error text of
  // open_source.
  if (!source_path_exists(args.file_path)) {
    return std::unexpected(fmt::format(fmt::runtime(kSourceMissing), core::lossy_utf8(args.file_path)));
  }
  auto opened = core::open_source(args.file_path);
  if (!opened) return std::unexpected(opened.error().display());
  // Unreadable sectors read as zeros and are counted, so that a failing disk
  // is searched past its bad areas instead of ending at the first.
  core::BadSectorMap map;
  // Reads made through this source fill `map`, so both the table read and the deep search must use
  // it and not `*opened`, or their bad sectors go uncounted.
  const core::ResilientSource source(**opened, map);
  // A device that reports 4096-byte logical blocks is read with them.
  const std::uint32_t hint = source.logical_sector_size() == 4096 ? 4096 : 0;
  auto table = pt::read_partition_table(source, hint);
  if (!table) return std::unexpected(table.error().display());
  Listing listing{std::move(*table), std::nullopt, source.size()};
  if (args.deep) {
    // The search uses the sector size found with the table, not the hint, which may be 0. The
    // lambdas hold `job` by reference and are used only during the call below.
    pt::DeepSearchOptions options{args.every_sector, listing.table.sector_size,
                                  [&job] { return job.stop_requested(); }};
    auto found = pt::find_lost_volumes(source, listing.table, options, [&job](std::uint64_t done, std::uint64_t total) {
      job.progress(done, total, "deep_search");
    });
    if (!found) return std::unexpected(found.error().display());
    listing.found = std::move(*found);
  }
  // Taken last, so that the counts cover the deep search as well as the table read.
  listing.unreadable_bytes = map.bad_bytes();
  listing.unreadable_ranges = map.bad_range_count();
  return listing;
}

const char* row_kind(pt::RowKind kind) {
  switch (kind) {
    case pt::RowKind::Meta:
      return "meta";
    case pt::RowKind::Partition:
      return "partition";
    case pt::RowKind::Unallocated:
      return "unallocated";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "meta";
}

// Sizes as people read them: 1024-based, one decimal below 10 units.
std::string human_size(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // The second condition keeps the index inside kUnits. 1536 bytes divide once and give "1.5 KiB";
  // the largest 64-bit value divides six times and gives "16 EiB".
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  if (unit == 0) return fmt::format("{} B", bytes);
  return value < 10.0 ? fmt::format("{:.1f} {}", value, kUnits[unit]) : fmt::format("{:.0f} {}", value, kUnits[unit]);
}

const char* scheme_title(pt::Scheme scheme) {
  switch (scheme) {
    case pt::Scheme::Gpt:
      return "GUID Partition Table (EFI)";
    case pt::Scheme::Mbr:
      return "DOS Partition Table";
    case pt::Scheme::None:
      break;
  }
  return "No partition table";
}

}  // namespace

std::expected<nlohmann::ordered_json, std::string> list_partitions_json(const PartitionsArgs& args,
                                                                        const core::JobContext& job) {
  auto listing = read_listing(args, job);
  if (!listing) return std::unexpected(listing.error());
  const auto& t = listing->table;
  nlohmann::ordered_json out;
  out["scheme"] = std::string(pt::scheme_name(t.scheme));
  out["sector_size"] = t.sector_size;
  out["partitions"] = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < t.partitions.size(); ++i) {
    const auto& p = t.partitions[i];
    nlohmann::ordered_json item;
    // Counted from 1 in table order and separate from `slot`; the text listing shows the same
    // number.
    item["number"] = i + 1;
    item["slot"] = p.slot;
    item["start"] = t.byte_offset(p);
    item["length"] = t.byte_length(p);
    item["type"] = p.type;
    item["name"] = p.name;
    item["filesystem"] = std::string(pt::filesystem_name(p.filesystem));
    out["partitions"].push_back(std::move(item));
  }
  out["unallocated"] = nlohmann::ordered_json::array();
  // The free areas appear twice: here in bytes, and again in "layout" in sectors, in their place
  // among the other rows.
  for (const auto& r : t.layout) {
    if (r.kind != pt::RowKind::Unallocated) continue;
    out["unallocated"].push_back(
        {{"start", r.first_sector * t.sector_size}, {"length", r.sector_count * t.sector_size}});
  }
  out["layout"] = nlohmann::ordered_json::array();
  for (const auto& r : t.layout) {
    nlohmann::ordered_json row;
    row["kind"] = row_kind(r.kind);
    row["start_sector"] = r.first_sector;
    row["sectors"] = r.sector_count;
    row["description"] = r.description;
    out["layout"].push_back(std::move(row));
  }
  out["notes"] = t.notes;
  // These keys are present only when some read failed, so a reader must treat their absence as
  // zero.
  if (listing->unreadable_ranges != 0) {
    out["unreadable_bytes"] = listing->unreadable_bytes;
    out["unreadable_ranges"] = listing->unreadable_ranges;
  }
  // Without a deep search there is no "found" key at all; a search without results gives an empty
  // array.
  if (const auto& found = listing->found) {
    if (found->stopped) {
      out["stopped"] = true;
      out["searched"] = found->searched;
    }
    out["found"] = nlohmann::ordered_json::array();
    for (const auto& v : found->volumes) {
      nlohmann::ordered_json item;
      item["start"] = v.start;
      // An unknown length becomes null, which keeps it apart from a length of 0.
      item["length"] = v.length ? nlohmann::ordered_json(*v.length) : nlohmann::ordered_json(nullptr);
      item["filesystem"] = std::string(pt::filesystem_name(v.filesystem));
      item["evidence"] = v.evidence;
      item["partition"] = v.overlaps ? nlohmann::ordered_json(*v.overlaps) : nlohmann::ordered_json(nullptr);
      item["same_start"] = v.same_start;
      out["found"].push_back(std::move(item));
    }
  }
  return out;
}

std::expected<std::string, std::string> list_partitions_text(const PartitionsArgs& args, const core::JobContext& job) {
  auto listing = read_listing(args, job);
  if (!listing) return std::unexpected(listing.error());
  const auto& t = listing->table;
  std::string text;
  // The iterator appends to `text`, so writes through it and direct appends such as the newline
  // after the notes stay in order.
  auto out = std::back_inserter(text);
  fmt::format_to(out, "{}\nUnits are in {}-byte sectors\n\n", scheme_title(t.scheme), t.sector_size);
  fmt::format_to(out, "      {:<9} {:<12} {:<12} {:<12} {:<10} {:<12} {}\n", "Slot", "Start", "End", "Length", "Size",
                 "File system", "Description");
  std::size_t line = 0;
  for (const auto& r : t.layout) {
    std::string slot = "Meta";
    std::string fs = "-";
    if (r.kind == pt::RowKind::Unallocated) slot = "-------";
    // The row's index into t.partitions counts from 0, so index 0 is printed as partition 1. A row
    // without an index keeps the defaults above.
    if (r.kind == pt::RowKind::Partition && r.partition) {
      const auto& p = t.partitions[*r.partition];
      slot = fmt::format("{}", *r.partition + 1);
      fs = std::string(pt::filesystem_name(p.filesystem));
    }
    // The end is the last sector included: start 2048 with 204800 sectors ends at 206847. An empty
    // row shows its start, since subtracting 1 from a count of 0 would wrap around.
    const std::uint64_t end = r.sector_count == 0 ? r.first_sector : r.first_sector + (r.sector_count - 1);
    // A byte size too large for 64 bits is replaced by the largest value and shows as "16 EiB"
    // instead of a small wrapped number.
    fmt::format_to(out, "{:03}:  {:<9} {:010}   {:010}   {:010}   {:<10} {:<12} {}\n", line++, slot, r.first_sector,
                   end, r.sector_count,
                   human_size(core::checked_mul<std::uint64_t>(r.sector_count, t.sector_size).value_or(UINT64_MAX)), fs,
                   r.description);
  }
  for (const auto& note : t.notes) fmt::format_to(out, "\nNote: {}", note);
  if (!t.notes.empty()) text += '\n';
  if (listing->unreadable_ranges != 0) {
    fmt::format_to(out, "\nUnreadable: {} bytes in {} ranges, read as zeros\n", listing->unreadable_bytes,
                   listing->unreadable_ranges);
  }
  if (const auto& found = listing->found) {
    fmt::format_to(out, "\nLost volume search ({}): {} found\n",
                   args.every_sector ? "every sector" : "1 MiB and cylinder boundaries", found->volumes.size());
    if (found->stopped) {
      fmt::format_to(out, "  stopped after {} of {} bytes: the rest of the source was not searched\n", found->searched,
                     listing->source_size);
    }
    for (const auto& v : found->volumes) {
      std::string where = "outside every partition";
      if (v.overlaps) {
        where = v.same_start ? fmt::format("partition {} starts here", *v.overlaps)
                             : fmt::format("overlaps partition {}", *v.overlaps);
      }
      // Volume starts are in bytes, so they are divided to match the sector units of the table;
      // the division rounds down. An unknown length prints as "?".
      fmt::format_to(out, "  sector {:010}  {:<10} {:<7} {}; {}\n", v.start / t.sector_size,
                     v.length ? human_size(*v.length) : std::string("?"), pt::filesystem_name(v.filesystem), v.evidence,
                     where);
    }
  }
  return text;
}

// Reads the table afresh on each call, without a deep search. A number that partition_number
// refuses comes back as its error text.
std::expected<std::uint64_t, std::string> partition_offset(const std::string& file_path, std::uint64_t number) {
  const core::JobContext job;
  auto listing = read_listing(PartitionsArgs{file_path, false, false}, job);
  if (!listing) return std::unexpected(listing.error());
  auto partition = pt::partition_number(listing->table, number);
  if (!partition) return std::unexpected(partition.error().display());
  return listing->table.byte_offset(*partition);
}

}  // namespace data_recovery::app
