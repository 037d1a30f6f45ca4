#pragma once
// Where a reader delivers a file's bytes while it reads them: block by block,
// in file order, so that nothing holds the whole file. The sink lends the
// reader its blocks, so bytes read from the source land where they are hashed
// and written without another copy.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace data_recovery::core {

class BlockSource;

class DataSink {
 public:
  virtual ~DataSink() = default;

  // A block to fill with the next bytes of the file; never empty. It stays the
  // reader's until put().
  [[nodiscard]] virtual std::span<std::uint8_t> block() = 0;
  // The first `n` bytes of the last block() are the file's next bytes. False
  // when the sink cannot take them (its output failed, or the job was
  // stopped); the reader then stops and the sink knows why.
  [[nodiscard]] virtual bool put(std::size_t n) = 0;

  // The file's bytes [file_offset, file_offset + length) were read, byte for
  // byte, from the source's bytes [source_offset, source_offset + length).
  // Told after the read and before put(); a sink that tracks unreadable
  // sectors finds out here which of the bytes were zeros standing for them.
  virtual void read_from(std::uint64_t file_offset, std::uint64_t source_offset, std::uint64_t length) {
    (void)file_offset, (void)source_offset, (void)length;
  }
  // The file's bytes [file_offset, file_offset + file_length) are to be
  // decoded from the source's bytes [source_offset, source_offset +
  // source_length) among others: one unreadable source byte spoils all of
  // them. Told after the read and before decoding; true when the sink knows
  // the source bytes were unreadable, and the reader then delivers zeros for
  // those file bytes instead of decoding zeros that stand for lost data.
  [[nodiscard]] virtual bool decoded_from(std::uint64_t file_offset, std::uint64_t file_length,
                                          std::uint64_t source_offset, std::uint64_t source_length) {
    (void)file_offset, (void)file_length, (void)source_offset, (void)source_length;
    return false;
  }

  // Offers the file's next `length` bytes as `source`'s bytes from
  // `source_offset`, for the sink to copy without the reader reading them (a
  // sink that writes a file can have the kernel copy them out of a plain file
  // source). Answers how many of them, from the first, the sink took; the
  // reader delivers the rest itself, as it would have. Nothing when the sink
  // cannot go on, as put() answering false. A sink that must see the bytes
  // takes none of them, which is what this default does.
  [[nodiscard]] virtual std::optional<std::uint64_t> copy_from(const BlockSource& source, std::uint64_t source_offset,
                                                               std::uint64_t length) {
    (void)source, (void)source_offset, (void)length;
    return 0;
  }

  // Copies `bytes` through the sink's blocks; false as put() is.
  [[nodiscard]] bool write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      const auto to = block();
      const std::size_t n = std::min(to.size(), bytes.size());
      std::memcpy(to.data(), bytes.data(), n);
      if (!put(n)) return false;
      bytes = bytes.subspan(n);
    }
    return true;
  }
  // Puts `count` zero bytes; false as put() is.
  [[nodiscard]] bool zeros(std::uint64_t count) {
    while (count != 0) {
      const auto to = block();
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(to.size(), count));
      std::memset(to.data(), 0, n);
      if (!put(n)) return false;
      count -= n;
    }
    return true;
  }
};

}  // namespace data_recovery::core
