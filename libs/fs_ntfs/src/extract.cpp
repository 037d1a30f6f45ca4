#include "data_recovery/fs_ntfs/extract.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/core/checked.hpp"
#include "data_recovery/fs_ntfs/lznt1.hpp"

namespace data_recovery::fs_ntfs {
namespace {

using core::checked_add;
using core::checked_mul;
using core::checked_mul_add;

template <typename E>
std::unexpected<NtfsError> fail(E error) {
  return std::unexpected(NtfsError{std::move(error)});
}

// Fills `buffer` from `offset`, asking again after a short read so that a read
// the operating system splits (pread stops near 2 GiB) still arrives whole;
// bytes the source never delivers stay zero.
std::expected<void, NtfsError> read_fully(const core::BlockSource& source, std::uint64_t offset,
                                          std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  do {
    const auto got = source.read_at(offset + done, buffer.subspan(done));
    if (!got) return fail(ntfs_errors::Read{got.error()});
    if (got->bytes_read == 0) break;
    done += std::min(got->bytes_read, buffer.size() - done);
  } while (done < buffer.size());
  return {};
}

// One stretch of the plain procedure's output: read from the source, or zeros.
struct Piece {
  std::uint64_t source_offset = 0;
  std::uint64_t length = 0;
  bool sparse = false;
};

// Walks the runs as the plain procedure reads them and checks every read it
// will make (in that order, with the same errors), so that a damaged run list
// is refused before the output is allocated.
std::expected<std::vector<Piece>, NtfsError> plan_plain(const core::BlockSource& source,
                                                        const std::vector<DataRun>& runs, std::uint64_t cluster,
                                                        std::uint64_t data_size, std::uint64_t volume_offset) {
  std::vector<Piece> pieces;
  std::uint64_t remaining = data_size;
  for (const DataRun& run : runs) {
    if (remaining == 0) break;
    const auto run_bytes = checked_mul(run.length, cluster);
    if (!run_bytes) return fail(ntfs_errors::OffsetOverflow{});
    const std::uint64_t n = std::min(remaining, *run_bytes);
    if (n == 0) continue;  // a run of no clusters holds nothing to read
    if (run.lcn) {
      if (*run.lcn < 0) return fail(ntfs_errors::InvalidDataRun{0});
      const auto offset = checked_mul_add(static_cast<std::uint64_t>(*run.lcn), cluster, volume_offset);
      if (!offset) return fail(ntfs_errors::OffsetOverflow{});
      const auto length = core::to_size(n);
      if (!length) return fail(ntfs_errors::DataBeyondSource{n, source.size()});
      // The same range test read_at applies (an empty range included), before the buffer exists.
      if (auto range = core::check_read_range(*offset, *length, source.size()); !range) {
        return fail(ntfs_errors::Read{range.error()});
      }
      pieces.push_back({*offset, n, false});
    } else {
      pieces.push_back({0, n, true});
    }
    remaining -= n;
  }
  return pieces;
}

// Plain reads are made a block at a time, so that whoever follows the output
// (a digest computed while the file is read) can start on the first block.
constexpr std::size_t kFillBlock = std::size_t{4} << 20;

std::expected<void, NtfsError> extract_plain(const core::BlockSource& source, const std::vector<DataRun>& runs,
                                             std::uint64_t cluster, std::uint64_t data_size,
                                             std::uint64_t volume_offset, std::vector<std::uint8_t>& out,
                                             const DataFillFn& filled) {
  out.clear();
  if (runs.empty()) return {};
  auto pieces = plan_plain(source, runs, cluster, data_size, volume_offset);
  if (!pieces) return std::unexpected(pieces.error());
  // The output is the runs' bytes up to the data size; it is never zero-filled
  // past what the runs cover.
  std::uint64_t total = 0;
  for (const Piece& piece : *pieces) total += piece.length;  // at most data_size
  // Sparse runs are the only bytes not read from the source; without this cap a
  // damaged run list could ask for an exabyte of zeros.
  if (total > source.size()) return fail(ntfs_errors::DataBeyondSource{total, source.size()});
  const auto size = static_cast<std::size_t>(total);
  // Room for the whole output first, so that it never moves; it grows a block
  // at a time, each block zeroed and then read, so bytes the source does not
  // deliver stay zero.
  out.reserve(size);
  const std::span<const std::uint8_t> whole(out.data(), size);
  for (const Piece& piece : *pieces) {
    const auto length = static_cast<std::size_t>(piece.length);
    if (piece.sparse) {
      out.resize(out.size() + length, 0);
      continue;
    }
    for (std::size_t done = 0; done < length;) {
      const std::size_t block = std::min(kFillBlock, length - done);
      const std::size_t at = out.size();
      out.resize(at + block, 0);
      // Inside the piece's range, which the plan checked against the source.
      auto read = read_fully(source, piece.source_offset + done, std::span(out).subspan(at, block));
      if (!read) return std::unexpected(read.error());
      done += block;
      if (filled) filled(whole, out.size());
    }
  }
  if (filled) filled(whole, out.size());
  return {};
}

// Length of the run of well-formed LZNT1 chunk headers at the start of `unit`:
// the part of a compression unit that holds chunks, the rest being slack.
std::size_t chunked_prefix(std::span<const std::uint8_t> unit) {
  const core::ByteView view(unit);
  std::size_t i = 0;
  while (const auto header = view.u16(i)) {
    if ((*header & 0x7000) != 0x3000) break;
    const std::size_t next = i + (*header & 0x0FFFu) + 3;
    if (next > unit.size()) break;
    i = next;
  }
  return i;
}

std::expected<void, NtfsError> extract_compressed(const core::BlockSource& source, const std::vector<DataRun>& runs,
                                                  std::uint64_t cluster, std::uint64_t data_size,
                                                  std::uint16_t unit_exponent, std::uint64_t volume_offset,
                                                  std::vector<std::uint8_t>& output, const DataFillFn& filled) {
  output.clear();
  // A unit is 2^exponent clusters. Exponents of 64 and above do not describe a
  // count at all; a unit larger than the source cannot be backed by it, and
  // refusing it bounds the per-unit buffer by the source size.
  if (unit_exponent >= 64) return fail(ntfs_errors::UnsupportedCompressionUnit{unit_exponent});
  const std::uint64_t unit_clusters = std::uint64_t{1} << unit_exponent;
  const auto unit_bytes = checked_mul(cluster, unit_clusters);
  if (!unit_bytes || *unit_bytes > source.size()) {
    return fail(ntfs_errors::UnsupportedCompressionUnit{unit_exponent});
  }
  // The output always has the data size (zero-filled); it must fit the source.
  if (data_size > source.size()) return fail(ntfs_errors::DataBeyondSource{data_size, source.size()});

  std::uint64_t total_clusters = 0;
  for (const DataRun& run : runs) {
    const auto sum = checked_add(total_clusters, run.length);
    if (!sum) return fail(ntfs_errors::OffsetOverflow{});
    total_clusters = *sum;
  }

  output.reserve(static_cast<std::size_t>(data_size));
  if (!runs.empty() && data_size != 0 && total_clusters != 0) {
    std::uint64_t remaining = data_size;
    std::vector<std::uint8_t> unit;
    for (std::uint64_t u = 0;;) {
      const std::uint64_t wanted = std::min(*unit_bytes, remaining);
      const std::uint64_t unit_end = checked_add(u, unit_clusters).value_or(std::numeric_limits<std::uint64_t>::max());
      unit.clear();
      std::uint64_t gathered = 0;
      for (const DataRun& run : runs) {
        if (!run.lcn) continue;
        const std::uint64_t run_end =
            checked_add(run.vcn, run.length).value_or(std::numeric_limits<std::uint64_t>::max());
        const std::uint64_t a = std::max(u, run.vcn);
        const std::uint64_t b = std::min(unit_end, run_end);
        if (a >= b) continue;
        // Unsigned on purpose: a negative cluster number wraps high and the
        // product below overflows.
        const std::uint64_t cluster_number = static_cast<std::uint64_t>(*run.lcn) + (a - run.vcn);
        const auto offset = checked_mul_add(cluster_number, cluster, volume_offset);
        if (!offset) return fail(ntfs_errors::OffsetOverflow{});
        // (b - a) clusters of one unit: at most the unit size, which fits the source.
        const auto length = static_cast<std::size_t>((b - a) * cluster);
        if (auto range = core::check_read_range(*offset, length, source.size()); !range) {
          return fail(ntfs_errors::Read{range.error()});
        }
        const std::size_t at = unit.size();
        unit.resize(at + length, 0);
        auto read = read_fully(source, *offset, std::span(unit).subspan(at, length));
        if (!read) return std::unexpected(read.error());
        gathered += b - a;
      }

      const std::size_t start = output.size();
      const auto want = static_cast<std::size_t>(wanted);
      if (gathered == unit_clusters) {
        // Every cluster allocated: the unit is stored as it is.
        output.insert(output.end(), unit.begin(), unit.begin() + static_cast<std::ptrdiff_t>(want));
      } else if (gathered != 0) {
        const std::size_t chunks = chunked_prefix(unit);
        auto decoded = lznt1_decompress(std::span<const std::uint8_t>(unit.data(), chunks), output, want);
        if (!decoded) return fail(ntfs_errors::DecompressionFailed{});
      }
      // A wholly sparse unit, and a compressed one that decoded short, read as zeros.
      output.resize(start + want, 0);

      remaining -= wanted;
      if (remaining == 0) break;
      const auto next = checked_add(u, unit_clusters);
      if (!next || *next >= total_clusters) break;
      u = *next;
    }
  }
  output.resize(static_cast<std::size_t>(data_size), 0);
  if (filled) filled(output, output.size());
  return {};
}

}  // namespace

std::expected<void, NtfsError> extract_file_data_into(const core::BlockSource& source, const NtfsBootSector& boot,
                                                      std::uint64_t volume_offset, const MftRecord& record,
                                                      std::vector<std::uint8_t>& out, const DataFillFn& filled) {
  out.clear();
  const auto stream = std::find_if(record.attributes.begin(), record.attributes.end(), [](const NtfsAttribute& a) {
    return a.attribute_type == AttributeType::Data && !a.name.has_value();
  });
  if (stream == record.attributes.end()) return {};
  if ((stream->flags & kAttributeEncrypted) != 0) return fail(ntfs_errors::EncryptedUnsupported{});
  const auto* form = std::get_if<attribute_forms::NonResident>(&stream->form);
  if (form == nullptr) {
    if (const auto* value = std::get_if<attribute_values::Resident>(&stream->value)) {
      out.assign(value->bytes.begin(), value->bytes.end());
      if (filled) filled(out, out.size());
    }
    return {};
  }
  const auto* runs = std::get_if<attribute_values::DataRuns>(&stream->value);
  if (runs == nullptr) return {};
  const std::uint64_t cluster = boot.cluster_size();
  if ((stream->flags & kAttributeCompressed) != 0 && form->compression_unit != 0) {
    return extract_compressed(source, runs->runs, cluster, form->data_size, form->compression_unit, volume_offset, out,
                              filled);
  }
  return extract_plain(source, runs->runs, cluster, form->data_size, volume_offset, out, filled);
}

std::expected<void, NtfsError> extract_stream_into(const core::BlockSource& source, const NtfsBootSector& boot,
                                                   std::uint64_t volume_offset, const DataStream& stream,
                                                   std::vector<std::uint8_t>& out, std::vector<MissingBytes>& missing,
                                                   const DataFillFn& filled) {
  out.clear();
  missing.clear();
  if (!stream.present) return {};
  if ((stream.flags & kAttributeEncrypted) != 0) return fail(ntfs_errors::EncryptedUnsupported{});
  if (stream.resident) {
    out.assign(stream.resident_bytes.begin(), stream.resident_bytes.end());
    if (filled) filled(out, out.size());
    return {};
  }
  const std::uint64_t size = stream.data_size;
  // The output always has the data size, zeros where nothing could be read.
  if (size > source.size()) return fail(ntfs_errors::DataBeyondSource{size, source.size()});
  const std::uint64_t cluster = boot.cluster_size();
  const bool compressed = (stream.flags & kAttributeCompressed) != 0 && stream.compression_unit != 0;
  out.reserve(static_cast<std::size_t>(size));
  // Reported only once the output is whole, so that it never moves under a follower.
  std::size_t reported = 0;
  const DataFillFn inner = [&](std::span<const std::uint8_t> output, std::size_t ready) {
    if (filled && output.size() == size) {
      filled(output, ready);
      reported = ready;
    }
  };
  auto done = compressed ? extract_compressed(source, stream.runs, cluster, size, stream.compression_unit,
                                              volume_offset, out, inner)
                         : extract_plain(source, stream.runs, cluster, size, volume_offset, out, inner);
  if (!done) return done;
  if (out.size() < size) out.resize(static_cast<std::size_t>(size), 0);
  if (filled && reported != out.size()) filled(out, out.size());

  // The missing clusters as bytes inside the data size, then what no run covers.
  std::uint64_t covered = 0;
  for (const DataRun& run : stream.runs) {
    const auto end = checked_add(run.vcn, run.length);
    if (end && *end > covered) covered = *end;
  }
  const auto add = [&missing, size](std::uint64_t from, std::uint64_t to) {
    to = std::min(to, size);
    if (from >= to) return;
    if (!missing.empty() && missing.back().offset + missing.back().length == from) {
      missing.back().length += to - from;
    } else {
      missing.push_back({from, to - from});
    }
  };
  const auto bytes_at = [cluster](std::uint64_t vcn) {
    return checked_mul(vcn, cluster).value_or(std::numeric_limits<std::uint64_t>::max());
  };
  for (const ClusterRange& range : stream.missing) {
    add(bytes_at(range.first),
        bytes_at(checked_add(range.first, range.count).value_or(std::numeric_limits<std::uint64_t>::max())));
  }
  add(bytes_at(covered), size);
  return {};
}

std::expected<std::vector<std::uint8_t>, NtfsError> extract_file_data(const core::BlockSource& source,
                                                                      const NtfsBootSector& boot,
                                                                      std::uint64_t volume_offset,
                                                                      const MftRecord& record) {
  std::vector<std::uint8_t> out;
  auto done = extract_file_data_into(source, boot, volume_offset, record, out);
  if (!done) return std::unexpected(done.error());
  return out;
}

}  // namespace data_recovery::fs_ntfs
