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
// at 300, each as short as its structure allows: the PNG's IHDR, one IDAT of
// 51 bytes and IEND, each with its CRC; the JPEG's start, frame and scan
// headers, 45 bytes of entropy-coded data and its end.
inline std::vector<std::uint8_t> png_jpeg_image(std::size_t size = 1'048'576) {
  std::vector<std::uint8_t> image(size, 0);
  const auto crc32 = [](const std::vector<std::uint8_t>& bytes) {
    std::uint32_t crc = 0xFFFFFFFFU;
    for (const std::uint8_t b : bytes) {
      crc ^= b;
      for (int k = 0; k < 8; ++k) crc = (crc & 1U) != 0 ? (crc >> 1) ^ 0xEDB88320U : crc >> 1;
    }
    return ~crc;
  };
  std::vector<std::uint8_t> png{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  const auto chunk = [&](const char* type, std::vector<std::uint8_t> data) {
    const auto length = static_cast<std::uint32_t>(data.size());
    data.insert(data.begin(), type, type + 4);
    const std::uint32_t crc = crc32(data);
    for (int i = 3; i >= 0; --i) png.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    png.insert(png.end(), data.begin(), data.end());
    for (int i = 3; i >= 0; --i) png.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  };
  chunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0});
  chunk("IDAT", std::vector<std::uint8_t>(51, 0x11));
  chunk("IEND", {});
  std::copy(png.begin(), png.end(), image.begin() + 100);  // ends at 208 = 100 + 108
  const std::vector<std::uint8_t> jpeg_head{0xFF, 0xD8,    // start
                                            0xFF, 0xC0, 0, 11, 8, 0, 1, 0, 1,    1, 1, 0x11, 0,  // frame
                                            0xFF, 0xDA, 0, 8,  1, 1, 0, 0, 0x3F, 0};             // scan
  std::copy(jpeg_head.begin(), jpeg_head.end(), image.begin() + 300);
  std::fill(image.begin() + 325, image.begin() + 370, 0x22);
  image[370] = 0xFF;
  image[371] = 0xD9;  // ends at 372 = 300 + 72
  return image;
}

}  // namespace data_recovery::test
