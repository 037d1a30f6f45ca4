#pragma once
// A fresh directory under the system's temporary directory, removed with
// everything in it when the test ends.

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace data_recovery::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dr-app-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Modification time in nanoseconds, to show that a source was never written.
inline std::int64_t mtime_ns(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// An image of `size` zero bytes with a 108-byte PNG at 100 and a 72-byte JPEG
// at 300: signature, filler that holds no footer, footer.
inline std::vector<std::uint8_t> png_jpeg_image(std::size_t size = 1'048'576) {
  std::vector<std::uint8_t> image(size, 0);
  const std::vector<std::uint8_t> png_sig{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  const std::vector<std::uint8_t> png_end{0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  std::copy(png_sig.begin(), png_sig.end(), image.begin() + 100);
  std::fill(image.begin() + 108, image.begin() + 200, 0x11);
  std::copy(png_end.begin(), png_end.end(), image.begin() + 200);  // ends at 208 = 100 + 108
  image[300] = 0xFF;
  image[301] = 0xD8;
  image[302] = 0xFF;
  std::fill(image.begin() + 303, image.begin() + 370, 0x22);
  image[370] = 0xFF;
  image[371] = 0xD9;  // ends at 372 = 300 + 72
  return image;
}

}  // namespace data_recovery::test
