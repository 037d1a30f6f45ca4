#pragma once
// A read-only loop device over an image file for the length of a test, detached
// by its own name afterwards. Attaching needs root and a free loop device; where
// the machine refuses, `reason()` says why and the test skips with it.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace data_recovery::testing {

class LoopDevice {
 public:
  // `sector_size` 0 keeps the loop driver's default (512).
  explicit LoopDevice(const std::filesystem::path& image, unsigned sector_size = 0) {
    std::string command = "losetup -f --show -r";
    if (sector_size != 0) command += " --sector-size " + std::to_string(sector_size);
    command += " '" + std::filesystem::absolute(image).string() + "' 2>&1";
    std::string out;
    const int status = run(command, out);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    if (status == 0 && out.rfind("/dev/", 0) == 0 && out.find('\n') == std::string::npos) {
      device_ = out;
    } else {
      reason_ = "cannot attach a loop device (" + command + "): " + (out.empty() ? "no output" : out);
    }
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  ~LoopDevice() {
    if (device_.empty()) return;
    std::string ignored;
    (void)run("losetup -d '" + device_ + "' 2>&1", ignored);
  }

  [[nodiscard]] bool attached() const { return !device_.empty(); }
  [[nodiscard]] const std::string& device() const { return device_; }
  [[nodiscard]] const std::string& reason() const { return reason_; }

 private:
  static int run(const std::string& command, std::string& out) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe) != nullptr) out += buffer.data();
    const int status = ::pclose(pipe);
    return (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  }

  std::string device_;
  std::string reason_;
};

}  // namespace data_recovery::testing
