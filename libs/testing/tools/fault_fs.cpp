// A FUSE file system for tests that serves one image file read-only and
// answers EIO, optionally after a delay, for reads touching chosen byte ranges,
// as a disk with unreadable sectors does. Reads go straight to this process
// (direct I/O), so the kernel's cache and read-ahead never hide or widen a
// failure.
//
//   fault_fs IMAGE MOUNTPOINT [--bad OFFSET:LENGTH]... [--delay-ms N] [--log FILE]
//
// It runs in the foreground until the mount point is unmounted. --log appends
// "offset length ok|eio" for every read request it answers.

#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Half-open, [begin, end); main refuses a length that would make `end` wrap.
struct Range {
  std::uint64_t begin;
  std::uint64_t end;
};

// Filled by main before fuse_main starts and only read afterwards, so the callbacks, which FUSE
// may run on several threads at once, need a lock for the log alone.
struct State {
  int fd = -1;
  std::string name;  // "/" + the image's file name
  std::vector<Range> bad;
  unsigned delay_ms = 0;
  std::FILE* log = nullptr;
  std::mutex log_lock;
};

State state;

bool touches_bad(std::uint64_t offset, std::uint64_t length) {
  for (const Range& r : state.bad) {
    // Two half-open ranges overlap when each begins before the other ends. With [65536, 66048)
    // bad, a read of 512 at 65024 ends at 65536 and does not touch it.
    if (r.begin < offset + length && offset < r.end) return true;
  }
  return false;
}

void log_read(std::uint64_t offset, std::size_t length, const char* outcome) {
  if (state.log == nullptr) return;
  std::lock_guard guard(state.log_lock);
  std::fprintf(state.log, "%" PRIu64 " %zu %s\n", offset, length, outcome);
  // Flushed per line so that a test can read the log while the injector is still running.
  std::fflush(state.log);
}

int do_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
    return 0;
  }
  // FUSE passes paths from the mount's root with a leading slash, which is why `name` carries one
  // and can be compared as it is.
  if (state.name != path) return -ENOENT;
  struct stat image {};
  if (::fstat(state.fd, &image) != 0) return -errno;
  st->st_mode = S_IFREG | 0444;
  st->st_nlink = 1;
  st->st_size = image.st_size;
  st->st_mtim = image.st_mtim;
  return 0;
}

int do_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
               enum fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  // Directory entries are bare names, so the slash is skipped. The offset 0 in each call tells
  // FUSE that the whole listing is given in one go.
  fill(buf, state.name.c_str() + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int do_open(const char* path, struct fuse_file_info* fi) {
  if (state.name != path) return -ENOENT;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  fi->direct_io = 1;
  return 0;
}

// Fails the whole request when any byte of it is bad, without delivering the good part in front; a
// reader has to ask for smaller pieces to get that. The delay applies only to failing reads and
// comes before both the log line and the answer.
int do_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info*) {
  if (state.name != path) return -ENOENT;
  if (offset < 0) return -EINVAL;
  if (touches_bad(static_cast<std::uint64_t>(offset), size)) {
    if (state.delay_ms != 0) {
      const struct timespec wait {
        // Split because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
        static_cast<time_t>(state.delay_ms / 1000), static_cast<long>(state.delay_ms % 1000) * 1000000L
      };
      ::nanosleep(&wait, nullptr);
    }
    log_read(static_cast<std::uint64_t>(offset), size, "eio");
    return -EIO;
  }
  std::size_t done = 0;
  // A short pread is continued, so fewer than `size` bytes are returned only at the end of the
  // image.
  while (done < size) {
    const ssize_t n = ::pread(state.fd, buf + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Logs the size asked for, not the count delivered, so a request reaching past the end of the
  // image shows its full length.
  log_read(static_cast<std::uint64_t>(offset), size, "ok");
  return static_cast<int>(done);
}

void* do_init(struct fuse_conn_info*, struct fuse_config* cfg) {
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  // The return value would become FUSE's private data; the callbacks use the global state instead.
  return nullptr;
}

bool parse_u64(const char* text, std::uint64_t& out) {
  char* end = nullptr;
  // strtoull reports overflow only through errno and does not clear it on success, so an old value
  // must be reset first. Base 0 also takes hexadecimal, so "0x1000" is 4096. Parsing stops at the
  // first character that is not a digit, which lets main pass "4096:512" and get 4096.
  errno = 0;
  out = std::strtoull(text, &end, 0);
  return errno == 0 && end != text;
}

int usage() {
  std::fprintf(stderr, "usage: fault_fs IMAGE MOUNTPOINT [--bad OFFSET:LENGTH]... [--delay-ms N] [--log FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const char* image = argv[1];
  const char* mountpoint = argv[2];
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    // Every option takes a value, so one standing last is a usage error.
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (arg == "--bad") {
      std::uint64_t offset = 0;
      std::uint64_t length = 0;
      const char* colon = std::strchr(value, ':');
      // The sum is checked by subtraction, since offset + length could itself wrap.
      if (colon == nullptr || !parse_u64(value, offset) || !parse_u64(colon + 1, length) ||
          offset > UINT64_MAX - length) {
        return usage();
      }
      state.bad.push_back(Range{offset, offset + length});
    } else if (arg == "--delay-ms") {
      std::uint64_t ms = 0;
      if (!parse_u64(value, ms) || ms > 60000) return usage();
      state.delay_ms = static_cast<unsigned>(ms);
    } else if (arg == "--log") {
      state.log = std::fopen(value, "a");
      if (state.log == nullptr) {
        std::perror(value);
        return 1;
      }
    } else {
      return usage();
    }
  }
  // Opened once, before mounting; the callbacks use this descriptor and never look the path up
  // again.
  state.fd = ::open(image, O_RDONLY | O_CLOEXEC);
  if (state.fd < 0) {
    std::perror(image);
    return 1;
  }
  const char* slash = std::strrchr(image, '/');
  // Both "/tmp/disk.img" and a bare "disk.img" give "/disk.img".
  state.name = std::string("/") + (slash != nullptr ? slash + 1 : image);

  struct fuse_operations ops {};
  ops.getattr = do_getattr;
  ops.readdir = do_readdir;
  ops.open = do_open;
  ops.read = do_read;
  ops.init = do_init;

  // Without -f, fuse_main would move to the background and the started process would exit, which
  // FaultMount::mount takes as a failed mount.
  std::vector<char*> fuse_argv{argv[0], const_cast<char*>(mountpoint), const_cast<char*>("-f"), const_cast<char*>("-o"),
                               const_cast<char*>("ro,fsname=fault_fs,subtype=fault_fs")};
  return fuse_main(static_cast<int>(fuse_argv.size()), fuse_argv.data(), &ops, nullptr);
}
