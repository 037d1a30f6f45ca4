// MftLayout over an arbitrary in-memory volume, and the streamed extraction of
// every record it finds: the last input byte is the number of records tried.
// A layout that does not follow runs reads exactly what read_mft_record reads,
// a walk over the records hands over (or names as damage) each record exactly
// as read_record reads it, and a stream delivers exactly the size its plan
// announces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "data_recovery/core/data_sink.hpp"
#include "data_recovery/fs_ntfs/attribute_list.hpp"
#include "data_recovery/fs_ntfs/extract.hpp"

namespace {

class CountingSink final : public data_recovery::core::DataSink {
 public:
  std::span<std::uint8_t> block() override { return block_; }
  bool put(std::size_t n) override {
    if (n > block_.size()) std::abort();
    bytes += n;
    return true;
  }
  std::uint64_t bytes = 0;

 private:
  std::vector<std::uint8_t> block_ = std::vector<std::uint8_t>(4096);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace data_recovery;
  if (size < 1) return 0;
  const std::size_t count = data[size - 1];
  const core::MemoryBlockSource source(std::vector<std::uint8_t>(data, data + size - 1));
  const auto boot = fs_ntfs::read_boot_sector(source, 0);
  if (!boot) return 0;
  const auto layout = fs_ntfs::MftLayout::read(source, *boot, 0);
  for (std::uint64_t n = 0; n < count; ++n) {
    auto record = layout.read_record(source, n);
    if (!layout.follows_runs()) {
      const auto plain = fs_ntfs::read_mft_record(source, *boot, 0, n);
      if (record.has_value() != plain.has_value() || (record && !(*record == *plain))) std::abort();
    }
    if (!record) continue;
    const auto stream = fs_ntfs::gather_unnamed_data(source, *boot, 0, *record, n,
                                                     [&](std::uint64_t m) { return layout.read_record(source, m); });
    if (!stream) continue;
    const auto plan = fs_ntfs::plan_stream(source, *boot, 0, *stream);
    if (!plan) continue;
    CountingSink sink;
    if (fs_ntfs::extract_stream_to(source, *boot, 0, *stream, sink) && sink.bytes != plan->size) std::abort();
  }
  if (layout.follows_runs()) {
    std::uint64_t next = 0;
    const auto walked = layout.for_each_record(
        source, count,
        [&](std::size_t index, fs_ntfs::MftRecord& record) {
          const auto alone = layout.read_record(source, index);
          if (index != next++ || !alone || !(*alone == record)) std::abort();
        },
        {},
        [&](const fs_ntfs::NtfsError& error) {
          if (!error.place || error.place->record != next++) std::abort();
          if (layout.read_record(source, error.place->record)) std::abort();
          return true;
        });
    if (walked && next != count) std::abort();
  }
  return 0;
}
