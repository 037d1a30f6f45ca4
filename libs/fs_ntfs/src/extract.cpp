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
// bytes the source never delivers are zeros.
std::expected<void, NtfsError> read_fully(const core::BlockSource& source, std::uint64_t offset,
                                          std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  do {
    const auto got = source.read_at(offset + done, buffer.subspan(done));
    if (!got) return fail(ntfs_errors::Read{got.error()});
    if (got->bytes_read == 0) break;
    done += std::min(got->bytes_read, buffer.size() - done);
  } while (done < buffer.size());
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(done), buffer.end(), std::uint8_t{0});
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
// is refused before anything is read or allocated.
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
      // The same range test read_at applies (an empty range included), before anything is read.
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

// The plain procedure's output length: the runs' bytes up to the data size.
// Sparse runs are the only bytes not read from the source; without a cap a
// damaged run list could ask for an exabyte of zeros.
std::expected<std::uint64_t, NtfsError> plain_total(const core::BlockSource& source, const std::vector<Piece>& pieces) {
  std::uint64_t total = 0;
  for (const Piece& piece : pieces) total += piece.length;  // at most the data size
  if (total > source.size()) return fail(ntfs_errors::DataBeyondSource{total, source.size()});
  return total;
}

// Delivers the planned pieces to `sink`: what of a piece the sink takes to
// copy by itself, then the rest one sink block at a time, each block read
// straight into the sink's memory.
std::expected<void, NtfsError> stream_plain(const core::BlockSource& source, const std::vector<Piece>& pieces,
                                            core::DataSink& sink) {
  std::uint64_t file_at = 0;
  for (const Piece& piece : pieces) {
    if (piece.sparse) {
      if (!sink.zeros(piece.length)) return fail(ntfs_errors::OutputStopped{});
      file_at += piece.length;
      continue;
    }
    const auto taken = sink.copy_from(source, piece.source_offset, piece.length);
    if (!taken) return fail(ntfs_errors::OutputStopped{});
    const std::uint64_t copied = std::min(*taken, piece.length);
    file_at += copied;
    for (std::uint64_t done = copied; done < piece.length;) {
      const auto block = sink.block();
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), piece.length - done));
      // Inside the piece's range, which the plan checked against the source.
      auto read = read_fully(source, piece.source_offset + done, block.first(n));
      if (!read) return std::unexpected(read.error());
      sink.read_from(file_at, piece.source_offset + done, n);
      if (!sink.put(n)) return fail(ntfs_errors::OutputStopped{});
      done += n;
      file_at += n;
    }
  }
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

// The compressed procedure, unit by unit: one unit's raw and decoded bytes are
// held at a time, and exactly `data_size` bytes reach the sink.
std::expected<void, NtfsError> stream_compressed(const core::BlockSource& source, const std::vector<DataRun>& runs,
                                                 std::uint64_t cluster, std::uint64_t data_size,
                                                 std::uint16_t unit_exponent, std::uint64_t volume_offset,
                                                 core::DataSink& sink) {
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

  std::uint64_t file_at = 0;
  if (!runs.empty() && data_size != 0 && total_clusters != 0) {
    std::uint64_t remaining = data_size;
    std::vector<std::uint8_t> unit;
    std::vector<std::uint8_t> decoded;
    std::vector<Piece> gathered_from;  // where the unit's raw bytes were read, in order
    for (std::uint64_t u = 0;;) {
      const std::uint64_t wanted = std::min(*unit_bytes, remaining);
      const std::uint64_t unit_end = checked_add(u, unit_clusters).value_or(std::numeric_limits<std::uint64_t>::max());
      unit.clear();
      gathered_from.clear();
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
        unit.resize(at + length);
        auto read = read_fully(source, *offset, std::span(unit).subspan(at, length));
        if (!read) return std::unexpected(read.error());
        gathered_from.push_back({*offset, length, false});
        gathered += b - a;
      }

      const auto want = static_cast<std::size_t>(wanted);
      // A compressed unit read partly from unreadable sectors cannot be
      // decoded: it is delivered as zeros.
      bool spoiled = false;
      if (gathered != 0 && gathered != unit_clusters) {
        for (const Piece& piece : gathered_from) {
          spoiled = sink.decoded_from(file_at, want, piece.source_offset, piece.length) || spoiled;
        }
      }
      if (gathered == unit_clusters) {
        // Every cluster allocated: the unit is stored as it is, byte for byte.
        std::uint64_t at = 0;
        for (const Piece& piece : gathered_from) {
          if (at >= want) break;
          sink.read_from(file_at + at, piece.source_offset, std::min<std::uint64_t>(piece.length, want - at));
          at += piece.length;
        }
        if (!sink.write(std::span<const std::uint8_t>(unit).first(want))) return fail(ntfs_errors::OutputStopped{});
      } else if (gathered != 0 && !spoiled) {
        decoded.clear();
        const std::size_t chunks = chunked_prefix(unit);
        auto decompressed = lznt1_decompress(std::span<const std::uint8_t>(unit.data(), chunks), decoded, want);
        if (!decompressed) return fail(ntfs_errors::DecompressionFailed{});
        // A compressed unit that decoded short reads as zeros after its data.
        decoded.resize(want, 0);
        if (!sink.write(decoded)) return fail(ntfs_errors::OutputStopped{});
      } else if (!sink.zeros(want)) {  // a wholly sparse unit, or a spoiled one
        return fail(ntfs_errors::OutputStopped{});
      }
      file_at += want;

      remaining -= wanted;
      if (remaining == 0) break;
      const auto next = checked_add(u, unit_clusters);
      if (!next || *next >= total_clusters) break;
      u = *next;
    }
  }
  if (!sink.zeros(data_size - file_at)) return fail(ntfs_errors::OutputStopped{});
  return {};
}

// A sink over a vector that has room for the whole result from the start, so
// that it never moves while `filled` follows it.
class VectorSink final : public core::DataSink {
 public:
  // Plain reads are made a block at a time, so that whoever follows the output
  // (a digest computed while the file is read) can start on the first block.
  static constexpr std::size_t kBlock = std::size_t{4} << 20;

  VectorSink(std::vector<std::uint8_t>& out, std::size_t size, const DataFillFn& filled)
      : out_(out), size_(size), filled_(filled) {
    out_.clear();
    out_.reserve(size_);
  }

  std::span<std::uint8_t> block() override {
    at_ = out_.size();
    // Past the announced size only when a caller miscounted; the vector may
    // then move, which `filled` is never told about.
    const std::size_t n = size_ > at_ ? std::min(kBlock, size_ - at_) : kBlock;
    out_.resize(at_ + n);
    return std::span(out_).subspan(at_, n);
  }
  bool put(std::size_t n) override {
    out_.resize(at_ + n);
    if (filled_ && out_.size() <= size_) filled_(std::span<const std::uint8_t>(out_.data(), size_), out_.size());
    return true;
  }

 private:
  std::vector<std::uint8_t>& out_;
  std::size_t size_;
  const DataFillFn& filled_;
  std::size_t at_ = 0;
};

// The unnamed $DATA attribute of a record, or null.
const NtfsAttribute* unnamed_data(const MftRecord& record) {
  const auto stream = std::find_if(record.attributes.begin(), record.attributes.end(), [](const NtfsAttribute& a) {
    return a.attribute_type == AttributeType::Data && !a.name.has_value();
  });
  return stream == record.attributes.end() ? nullptr : &*stream;
}

}  // namespace

std::expected<void, NtfsError> extract_file_data_into(const core::BlockSource& source, const NtfsBootSector& boot,
                                                      std::uint64_t volume_offset, const MftRecord& record,
                                                      std::vector<std::uint8_t>& out, const DataFillFn& filled) {
  out.clear();
  const NtfsAttribute* stream = unnamed_data(record);
  if (stream == nullptr) return {};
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
    // Refused by stream_compressed before the sink is asked for anything.
    const std::size_t size = form->data_size <= source.size() ? static_cast<std::size_t>(form->data_size) : 0;
    VectorSink sink(out, size, filled);
    return stream_compressed(source, runs->runs, cluster, form->data_size, form->compression_unit, volume_offset, sink);
  }
  if (runs->runs.empty()) return {};
  auto pieces = plan_plain(source, runs->runs, cluster, form->data_size, volume_offset);
  if (!pieces) return std::unexpected(pieces.error());
  const auto total = plain_total(source, *pieces);
  if (!total) return std::unexpected(total.error());
  VectorSink sink(out, static_cast<std::size_t>(*total), filled);
  auto done = stream_plain(source, *pieces, sink);
  if (!done) return done;
  if (filled) filled(out, out.size());
  return {};
}

namespace {

// The missing clusters of a stream as bytes inside its data size, then what no run covers.
std::vector<MissingBytes> stream_missing(const DataStream& stream, std::uint64_t cluster) {
  std::vector<MissingBytes> missing;
  if (!stream.present || stream.resident) return missing;
  const std::uint64_t size = stream.data_size;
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
  return missing;
}

}  // namespace

std::expected<StreamPlan, NtfsError> plan_stream(const core::BlockSource& source, const NtfsBootSector& boot,
                                                 std::uint64_t volume_offset, const DataStream& stream) {
  StreamPlan plan;
  if (!stream.present) return plan;
  if ((stream.flags & kAttributeEncrypted) != 0) return fail(ntfs_errors::EncryptedUnsupported{});
  if (stream.resident) {
    plan.size = stream.resident_bytes.size();
    return plan;
  }
  // The output always has the data size, zeros where nothing could be read.
  if (stream.data_size > source.size()) return fail(ntfs_errors::DataBeyondSource{stream.data_size, source.size()});
  plan.size = stream.data_size;
  const std::uint64_t cluster = boot.cluster_size();
  plan.missing = stream_missing(stream, cluster);
  plan.compressed = (stream.flags & kAttributeCompressed) != 0 && stream.compression_unit != 0;
  if (plan.compressed) {
    // The unit size checks of the compressed procedure, made before anything is read.
    const std::uint16_t exponent = stream.compression_unit;
    const auto unit_bytes = exponent < 64 ? checked_mul(cluster, std::uint64_t{1} << exponent) : std::nullopt;
    if (!unit_bytes || *unit_bytes > source.size()) return fail(ntfs_errors::UnsupportedCompressionUnit{exponent});
    return plan;
  }
  auto pieces = plan_plain(source, stream.runs, cluster, stream.data_size, volume_offset);
  if (!pieces) return std::unexpected(pieces.error());
  return plan;
}

std::expected<void, NtfsError> extract_stream_to(const core::BlockSource& source, const NtfsBootSector& boot,
                                                 std::uint64_t volume_offset, const DataStream& stream,
                                                 core::DataSink& sink) {
  if (!stream.present) return {};
  if ((stream.flags & kAttributeEncrypted) != 0) return fail(ntfs_errors::EncryptedUnsupported{});
  if (stream.resident) {
    if (!sink.write(stream.resident_bytes)) return fail(ntfs_errors::OutputStopped{});
    return {};
  }
  const std::uint64_t size = stream.data_size;
  if (size > source.size()) return fail(ntfs_errors::DataBeyondSource{size, source.size()});
  const std::uint64_t cluster = boot.cluster_size();
  if ((stream.flags & kAttributeCompressed) != 0 && stream.compression_unit != 0) {
    return stream_compressed(source, stream.runs, cluster, size, stream.compression_unit, volume_offset, sink);
  }
  auto pieces = plan_plain(source, stream.runs, cluster, size, volume_offset);
  if (!pieces) return std::unexpected(pieces.error());
  auto done = stream_plain(source, *pieces, sink);
  if (!done) return done;
  // The end of a stream whose runs stop short of its data size is zeros.
  std::uint64_t written = 0;
  for (const Piece& piece : *pieces) written += piece.length;
  if (!sink.zeros(size - written)) return fail(ntfs_errors::OutputStopped{});
  return {};
}

std::expected<void, NtfsError> extract_stream_into(const core::BlockSource& source, const NtfsBootSector& boot,
                                                   std::uint64_t volume_offset, const DataStream& stream,
                                                   std::vector<std::uint8_t>& out, std::vector<MissingBytes>& missing,
                                                   const DataFillFn& filled) {
  out.clear();
  missing.clear();
  auto plan = plan_stream(source, boot, volume_offset, stream);
  if (!plan) return std::unexpected(plan.error());
  VectorSink sink(out, static_cast<std::size_t>(plan->size), filled);
  auto done = extract_stream_to(source, boot, volume_offset, stream, sink);
  if (!done) return done;
  missing = std::move(plan->missing);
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
