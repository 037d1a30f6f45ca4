/*
 * Sets up a rescue run from paths, drives it and turns its outcome into a result. The map is
 * loaded or created first, since whether it exists decides if the image may be reopened or must be
 * new. An Imager then fills the image through one descriptor while an ImageDigest reads it through
 * another, both following the same final limit. Only a finished, unstopped run goes on to the hash
 * and the manifest. Failures return early as display texts, and the Fd destructors close what was
 * opened.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "data_recovery/core/open_source.hpp"
#include "data_recovery/core/read_error.hpp"
#include "data_recovery/imaging/imaging.hpp"
#include "data_recovery/safe_writer/safe_writer.hpp"

namespace data_recovery::imaging {
namespace {

namespace fs = std::filesystem;
namespace sw = safe_writer;

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Swapping hands the old descriptor to the temporary on the right, whose destructor closes it at
  // the end of the statement.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  // Closes now; answers the errno of a failed close, or 0.
  int close() {
    const int fd = fd_;
    // Cleared before the close, so the destructor can't close the same number again after it may
    // have been reused.
    fd_ = -1;
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
  }

 private:
  int fd_;
};

bool is_eexist(const sw::SafeWriterError& error) {
  const auto* io = std::get_if<sw::safe_writer_errors::Io>(&error.kind);
  return io != nullptr && io->code == EEXIST;
}

// lstat looks at the name itself, so a symbolic link counts as existing even when its target is
// gone.
bool exists_no_follow(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

std::expected<ImagingResult, std::string> image_source(const ImagingRequest& request, const core::JobContext& job,
                                                       const ImagingProgressFn& on_progress) {
  auto opened = core::open_source(request.source);
  if (!opened) return std::unexpected(opened.error().display());
  const core::BlockSource& source = **opened;
  const std::uint64_t size = source.size();

  if (request.map.empty() || request.image.empty()) return std::unexpected(std::string("name an image and a map"));
  // Compared after normalising the text, so "./disk.img" and "disk.img" count as one file.
  if (request.map.lexically_normal() == request.image.lexically_normal()) {
    return std::unexpected(std::string("the map and the image must be two different files"));
  }
  // The map is replaced as the run goes, so it must not be able to reach the source.
  if (auto ok = sw::check_replaced_output(request.source, request.map); !ok) {
    return std::unexpected(fmt::format("map {}: {}", core::display_path(request.map), ok.error().display()));
  }

  ImagingResult result;
  result.size = size;
  RescueMap map(size);
  // The presence of the map alone selects resuming; an unreadable or unsuitable map ends the run
  // rather than being replaced by a new one.
  if (exists_no_follow(request.map)) {
    auto file = core::read_mapfile(request.map);
    if (!file) {
      return std::unexpected(
          fmt::format("cannot resume from the map {}: {}", core::display_path(request.map), file.error().display()));
    }
    // Rows that stop short are accepted: a map covering 4096 bytes of an 8192-byte source leaves
    // the last 4096 not tried. Rows reaching past the size are refused.
    auto loaded = RescueMap::from_mapfile(*file, size);
    if (!loaded) {
      return std::unexpected(
          fmt::format("cannot resume from the map {}: {}", core::display_path(request.map), loaded.error().display()));
    }
    map = std::move(*loaded);
    result.resumed = true;
  }

  Fd image;
  // Success also means the image does not exist yet; an existing one comes back as EEXIST and is
  // sorted out by the branches below.
  const auto valid = sw::validate_output_path(request.source, request.image);
  if (valid && !result.resumed) {
    // The map first: a map that cannot be written stops the run before the
    // image exists, and a map claiming nothing is safe without an image.
    auto saved = core::write_mapfile_text(request.map, map.to_mapfile(RunState{}, request.options.command_line));
    if (!saved) return std::unexpected(saved.error().display());
  }
  if (valid) {
    // A new image would hold zeros where this map says rescued, and those areas would not be read
    // again. A resumed map with nothing rescued may still get a new image.
    if (map.bytes(status::kRescued) != 0) {
      return std::unexpected(fmt::format("the map {} records rescued bytes, but the image {} does not exist",
                                         core::display_path(request.map), core::display_path(request.image)));
    }
    // A bare file name has an empty parent path, which stands for the current directory.
    const fs::path parent = request.image.has_parent_path() ? request.image.parent_path() : fs::path(".");
    auto directory = sw::OutputDirectory::open(request.source, parent);
    if (!directory) return std::unexpected(directory.error().display());
    auto fd = directory->create_file(request.image.filename().string());
    if (!fd) return std::unexpected(fd.error().display());
    image = Fd(*fd);
    // Unread areas are holes that read as zeros.
    if (::ftruncate(image.get(), static_cast<off_t>(size)) != 0) {
      return std::unexpected(fmt::format("cannot size the image: {}", core::os_error_text(errno)));
    }
  } else if (is_eexist(valid.error()) && result.resumed) {
    // The image of the map being resumed; every other check has passed.
    if (auto ok = sw::check_not_on_source_disk(request.source, request.image); !ok) {
      return std::unexpected(ok.error().display());
    }
    // Opened without O_TRUNC, so the bytes of earlier runs stay, and with O_NOFOLLOW, so a
    // symbolic link in the image's place makes the open fail.
    image = Fd(::open(request.image.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (image.get() < 0) {
      return std::unexpected(
          fmt::format("cannot open the image {}: {}", core::display_path(request.image), core::os_error_text(errno)));
    }
    struct stat info {};
    // Asked of the open descriptor rather than the path, so the answer is about the very file that
    // will be written.
    if (::fstat(image.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return std::unexpected(fmt::format("the image {} is not a regular file", core::display_path(request.image)));
    }
    // Never shortened: only grown to the source's size when a run stopped early.
    if (static_cast<std::uint64_t>(info.st_size) < size && ::ftruncate(image.get(), static_cast<off_t>(size)) != 0) {
      return std::unexpected(fmt::format("cannot size the image: {}", core::os_error_text(errno)));
    }
  } else if (is_eexist(valid.error())) {
    return std::unexpected(fmt::format("the image {} already exists and is not replaced; to continue it, name its map",
                                       core::display_path(request.image)));
  } else {
    return std::unexpected(valid.error().display());
  }

  const fs::path manifest_path = sw::manifest_path_for(request.image);
  const bool manifest_exists = exists_no_follow(manifest_path);
  // An existing manifest is accepted only when no phase is left to change the image: every byte
  // rescued or bad, and no retries asked for.
  if (manifest_exists && !(map.finished() && request.options.retries == 0)) {
    return std::unexpected(
        fmt::format("manifest {} already exists and is not replaced", core::display_path(manifest_path)));
  }

  // The image's digest, taken from the run's buffers and read back where it
  // must be, when a manifest is to come.
  Fd reader(manifest_exists ? -1 : ::open(request.image.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!manifest_exists && reader.get() < 0) {
    return std::unexpected(fmt::format("cannot read the image back: {}", core::os_error_text(errno)));
  }
  // Declared after the reader, so it is destroyed first: its thread is joined before the
  // descriptor it reads from is closed, on early returns too.
  std::optional<ImageDigest> digest;
  if (!manifest_exists) digest.emplace(reader.get(), size);

  core::CancellableSource cancellable(source, job);
  // The Imager keeps a reference to the map and updates it in place, which is why the totals below
  // are read from the map after the run.
  Imager imager(cancellable, image.get(), map, request.map, job, request.options, on_progress);
  if (digest) {
    imager.publish_final_limit(&digest->limit());
    imager.lend_buffers(&*digest);
  }
  // A map from the start: a run killed at once can still be resumed.
  if (auto saved = imager.save(); !saved) return std::unexpected(saved.error());
  auto ran = imager.run();
  // The close happens whether or not the run succeeded, but its error is reported only after a
  // successful run; otherwise the run's own error is returned next.
  if (const int closed = image.close(); ran && closed != 0) {
    return std::unexpected(fmt::format("cannot close the image: {}", core::os_error_text(closed)));
  }
  if (!ran) return std::unexpected(ran.error());

  result.stopped = imager.stopped();
  result.finished = map.finished();
  result.rescued = map.bytes(status::kRescued);
  result.unreadable = map.failed_bytes();
  result.non_tried = map.bytes(status::kNonTried);
  result.bad_ranges = map.areas(status::kBadSector);
  // Leaving here destroys the digest, which stops its thread without producing a hash; the map
  // already saved lets a later run continue.
  if (!result.finished || result.stopped) return result;
  result.manifest = manifest_path;
  // With a manifest already there, the result names it and leaves sha256 empty.
  if (manifest_exists || !digest) return result;

  // Raises the limit to the full size and waits for the thread, so it must come after the run has
  // made its last write.
  auto sha = digest->finish(job);
  if (!sha) return std::unexpected(sha.error());
  result.sha256 = *sha;
  sw::RecoveryManifest manifest;
  manifest.source = request.source;
  manifest.output = request.image;
  manifest.manifest_path = manifest_path;
  manifest.sha256 = *sha;
  // The full size, unreadable sectors included. The counts below split it: 10000 bytes with one
  // bad sector of 512 give 9488 rescued and 512 unreadable.
  manifest.bytes_written = size;
  for (const auto& range : result.bad_ranges) manifest.missing.push_back({range.begin, range.length()});
  const std::string counts = fmt::format("rescued_bytes={}\nunreadable_bytes={}\n", result.rescued, result.unreadable);
  if (auto wrote = sw::write_manifest(manifest, counts); !wrote) {
    return std::unexpected(
        fmt::format("cannot write the manifest {}: {}", core::display_path(manifest_path), wrote.error().display()));
  }
  return result;
}

}  // namespace data_recovery::imaging
