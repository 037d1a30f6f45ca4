/*
 * One table of paths goes through the component, file name and parent functions together, so each
 * row pins how the three answers fit each other. A second test compares pairs of paths by their
 * components: doubled slashes, a trailing slash and an inner "." make no difference, while a
 * leading "/", a leading "." and a ".." do.
 */
#include "data_recovery/core/path_parts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace dr = data_recovery::core;

namespace {

struct Row {
  const char* path;
  std::vector<std::string> components;
  std::optional<std::string> file_name;
  // nullopt means there is no parent at all, as for "/"; an empty string is a parent without text,
  // as for "disk.img".
  std::optional<std::string> parent;
};

TEST(PathParts, ComponentsNameAndParent) {
  const Row rows[] = {
      {"/cases/disk.img", {"/", "cases", "disk.img"}, "disk.img", "/cases"},
      {"/cases//disk.img", {"/", "cases", "disk.img"}, "disk.img", "/cases"},
      {"/cases/disk.img/", {"/", "cases", "disk.img"}, "disk.img", "/cases"},
      {"/cases/./disk.img", {"/", "cases", "disk.img"}, "disk.img", "/cases"},
      {"/a//b//c", {"/", "a", "b", "c"}, "c", "/a//b"},  // the parent keeps its bytes
      {"./disk.img", {".", "disk.img"}, "disk.img", "."},
      {"disk.img", {"disk.img"}, "disk.img", ""},
      {"/disk.img", {"/", "disk.img"}, "disk.img", "/"},
      {"cases/..", {"cases", ".."}, std::nullopt, "cases"},
      {"/", {"/"}, std::nullopt, std::nullopt},
      {"//", {"/"}, std::nullopt, std::nullopt},
      {"", {}, std::nullopt, std::nullopt},
      {".", {"."}, std::nullopt, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(dr::path_components(row.path), row.components);
    EXPECT_EQ(dr::path_file_name(row.path), row.file_name);
    const auto parent = dr::path_parent(row.path);
    ASSERT_EQ(parent.has_value(), row.parent.has_value());
    if (parent) {
      // The raw text is compared, so "/a//b//c" must give "/a//b" and not the tidier "/a/b".
      EXPECT_EQ(parent->native(), *row.parent);
    }
  }
}

TEST(PathParts, SameComponentsIgnoresSpellingButNotMeaning) {
  EXPECT_TRUE(dr::same_components("/x/disk.img", "/x//disk.img/"));
  EXPECT_TRUE(dr::same_components("/x/./disk.img", "/x/disk.img"));
  EXPECT_FALSE(dr::same_components("/x/disk.img", "x/disk.img"));
  EXPECT_FALSE(dr::same_components("./disk.img", "disk.img"));
  EXPECT_FALSE(dr::same_components("/x/y/../disk.img", "/x/disk.img"));  // ".." is not resolved
}

}  // namespace
