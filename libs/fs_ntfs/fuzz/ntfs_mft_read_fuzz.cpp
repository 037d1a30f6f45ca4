// read_boot_sector, read_mft_records and the walk past damaged records over an arbitrary in-memory volume; the
// last input byte is the number of records asked for (×4096 when its top bit
// is set, so that counts the source cannot hold are asked for too).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "data_recovery/fs_ntfs/mft_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace data_recovery;
  if (size < 1) return 0;
  const std::uint8_t last = data[size - 1];
  const std::size_t count = (last & 0x80) ? static_cast<std::size_t>(last & 0x7F) << 12 : last;
  const core::MemoryBlockSource source(std::vector<std::uint8_t>(data, data + size - 1));
  const auto boot = fs_ntfs::read_boot_sector(source, 0);
  if (!boot) return 0;
  const auto records = fs_ntfs::read_mft_records(source, *boot, 0, count);
  if (records && records->size() != count) std::abort();
  // The walk that goes on past damaged records: every record asked for is
  // either visited or named as damaged, once each and in order, and on a
  // volume read whole nothing is damaged.
  std::size_t next = 0;
  bool in_order = true;
  const auto walked = fs_ntfs::for_each_mft_record(
      source, *boot, 0, count, [&](std::size_t index, fs_ntfs::MftRecord&) { in_order &= index == next++; }, {},
      [&](const fs_ntfs::NtfsError& error) {
        in_order &= error.place.has_value() && error.place->record == next++;
        return true;
      });
  if (!in_order) std::abort();
  if (walked && next != count) std::abort();
  if (records && !walked) std::abort();
  return 0;
}
