// Replays a fuzz target's seed corpus under the ordinary compiler, so that every
// test run feeds each target the inputs it has already been seen to handle.
// Each input is copied into an allocation of exactly its size, as libFuzzer does,
// so that an over-read shows up under the sanitizers.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path corpus = argv[1];
  std::error_code ec;
  if (!std::filesystem::is_directory(corpus, ec)) {
    std::fprintf(stderr, "corpus directory missing: %s\n", corpus.c_str());
    return 1;
  }
  std::vector<std::filesystem::path> inputs;
  for (const auto& item : std::filesystem::directory_iterator(corpus)) {
    if (item.is_regular_file()) inputs.push_back(item.path());
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "corpus directory is empty: %s\n", corpus.c_str());
    return 1;
  }
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    const auto copy = std::make_unique<std::uint8_t[]>(bytes.size() + (bytes.empty() ? 1 : 0));
    std::copy(bytes.begin(), bytes.end(), copy.get());
    LLVMFuzzerTestOneInput(copy.get(), bytes.size());
  }
  std::printf("replayed %zu inputs from %s\n", inputs.size(), corpus.c_str());
  return 0;
}
