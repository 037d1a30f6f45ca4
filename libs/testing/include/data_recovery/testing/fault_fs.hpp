#pragma once
// Mounts the FUSE fault injector (tools/fault_fs.cpp) over an image for the
// length of a test: reads of the served file touching a chosen range fail with
// EIO through the real kernel, optionally after a delay. Unmounted, waited for
// and removed when the mount object goes.
//
//   auto mount = FaultMount::mount({image, {{4096, 512}}, 5});
//   if (!mount) GTEST_SKIP() << mount.error();

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace data_recovery::testing {

class FaultMount {
 public:
  struct Bad {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  struct Options {
    std::filesystem::path image;
    std::vector<Bad> bad;
    unsigned delay_ms = 0;
    bool log = false;  // keep a log of every read request it answers
  };

  // Why FUSE cannot be used on this machine, or nothing when it can. A machine
  // that can mount but fails to is a failure, not a reason to skip.
  static std::optional<std::string> unavailable() {
#ifndef DR_FAULT_FS_PROGRAM
    return "the FUSE fault injector was not built (libfuse3-dev is missing; see scripts/install-deps)";
#else
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return "/dev/fuse cannot be opened here, so FUSE file systems cannot be mounted";
    ::close(fd);
    if (::geteuid() != 0 && std::system("command -v fusermount3 >/dev/null 2>&1") != 0) {
      return "not root and no fusermount3, so FUSE file systems cannot be mounted";
    }
    return std::nullopt;
#endif
  }

  // Mounts the injector over `options.image` in a new temporary directory and
  // waits until the file is served. Fails with the reason.
  static std::expected<std::unique_ptr<FaultMount>, std::string> mount(const Options& options) {
#ifndef DR_FAULT_FS_PROGRAM
    (void)options;
    return std::unexpected(*unavailable());
#else
    std::unique_ptr<FaultMount> m(new FaultMount());
    std::string templ = (std::filesystem::temp_directory_path() / "fault_fs.XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return std::unexpected("cannot create a temporary directory");
    m->dir_ = templ;
    m->mountpoint_ = m->dir_ / "mnt";
    std::filesystem::create_directory(m->mountpoint_);
    m->file_ = m->mountpoint_ / options.image.filename();
    m->log_ = m->dir_ / "reads.log";

    std::vector<std::string> args{DR_FAULT_FS_PROGRAM, options.image.string(), m->mountpoint_.string()};
    for (const Bad& b : options.bad) {
      args.push_back("--bad");
      args.push_back(std::to_string(b.offset) + ":" + std::to_string(b.length));
    }
    args.push_back("--delay-ms");
    args.push_back(std::to_string(options.delay_ms));
    if (options.log) {
      args.push_back("--log");
      args.push_back(m->log_.string());
    }
    const std::string err_path = (m->dir_ / "stderr").string();
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected("fork failed");
    if (pid == 0) {
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (err >= 0) ::dup2(err, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    m->pid_ = pid;
    // Served once the file appears on a different device from the directory.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        m->pid_ = -1;
        std::ifstream err(err_path);
        std::stringstream text;
        text << err.rdbuf();
        return std::unexpected("fault_fs exited before mounting: " + text.str());
      }
      struct stat parent {};
      struct stat served {};
      if (::stat(m->dir_.c_str(), &parent) == 0 && ::stat(m->file_.c_str(), &served) == 0 &&
          served.st_dev != parent.st_dev) {
        m->mounted_ = true;
        return m;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::unexpected("fault_fs did not mount within 10 seconds");
#endif
  }

  FaultMount(const FaultMount&) = delete;
  FaultMount& operator=(const FaultMount&) = delete;
  ~FaultMount() {
    if (mounted_) {
      if (::umount2(mountpoint_.c_str(), MNT_DETACH) != 0) {
        const std::string command = "fusermount3 -u -z '" + mountpoint_.string() + "' 2>/dev/null";
        (void)std::system(command.c_str());
      }
    }
    if (pid_ > 0) {
      // The injector leaves on its own once unmounted; it is stopped if not.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
          ::kill(pid_, SIGTERM);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  // The served file: the image, read-only, with the chosen ranges failing.
  [[nodiscard]] const std::filesystem::path& file() const { return file_; }
  // The read requests answered so far, one "offset length ok|eio" per line,
  // when the mount was made with `log`.
  [[nodiscard]] std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  FaultMount() = default;
  std::filesystem::path dir_;
  std::filesystem::path mountpoint_;
  std::filesystem::path file_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  bool mounted_ = false;
};

}  // namespace data_recovery::testing
