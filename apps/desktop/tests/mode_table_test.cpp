// The mode table: what the router answers the page, and that a mode found in
// it extracts what the command extracts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_recovery/app/mode_table.hpp"
#include "data_recovery/app/router.hpp"
#include "data_recovery/app/streamed_output.hpp"
#include "data_recovery/core/sha256.hpp"
#include "data_recovery/testing/sources.hpp"
#include "temp_dir.hpp"

namespace {

using namespace data_recovery;
namespace drt = data_recovery::testing;

TEST(ModeTable, TheRouterAnswersItInThePagesOrder) {
  const auto answer = app::route_command("list_recovery_modes", nlohmann::json::object());
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->ok);
  ASSERT_TRUE(answer->value.is_array());
  std::vector<std::string> names;
  for (const auto& mode : answer->value) {
    names.push_back(mode.at("name").get<std::string>());
    EXPECT_FALSE(mode.at("idMeaning").get<std::string>().empty());
    EXPECT_EQ(mode.at("extracts").get<bool>(), mode.at("name") != "apfs");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ntfs", "exfat", "apfs", "carver"}));
  EXPECT_TRUE(app::is_routed_command("list_recovery_modes"));
  EXPECT_EQ(app::find_mode("Carver"), nullptr);  // compared exactly
  ASSERT_NE(app::find_mode("apfs"), nullptr);
  EXPECT_EQ(app::find_mode("apfs")->locate, nullptr);
}

// A carved file known by its offset and size (as a carve already made lists
// it) is read from there alone: the same bytes as the command finds by
// carving the source again, and no read outside the file.
TEST(ModeTable, ACarvedFileFromItsOffsetAndSizeIsNotCarvedAgain) {
  const auto image = test::png_jpeg_image();
  drt::ScriptedSource source(image);
  auto carved = app::carve_whole_source(source, {});
  ASSERT_TRUE(carved);
  ASSERT_FALSE(carved->empty());
  const file_carver::CarvedFile file = carved->front();

  test::TempDir dir, out;
  const std::string image_path = dir / "disk.img";
  test::write_file(image_path, image);
  const auto by_command = app::run_recovery_extract(
      app::ExtractArgs{image_path, "carver", 0, std::to_string(file.offset), out / "by_command"});
  ASSERT_TRUE(by_command) << by_command.error();

  source.log.calls.clear();
  const auto located = app::located_carved_file(source, file);
  EXPECT_EQ(located.size, file.size);
  app::StreamedOutput output(image_path, out / "direct");
  ASSERT_TRUE(located.deliver(output));
  ASSERT_TRUE(output.commit(std::nullopt, {}));
  EXPECT_EQ(test::read_file(out / "direct"), test::read_file(out / "by_command"));
  EXPECT_EQ(core::sha256_hex(test::read_file(out / "direct")), file.sha256);
  ASSERT_FALSE(source.log.calls.empty());
  for (const auto& call : source.log.calls) {
    EXPECT_GE(call.offset, file.offset);
    EXPECT_LE(call.offset + call.length, file.offset + file.size);
  }
}

}  // namespace
