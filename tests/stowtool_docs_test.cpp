// What an installation shows besides the verbs: one version string in
// `stowtool --version`, the man pages' footers and the CMake project, and
// man pages whose sources render without stray dots.
#include <gtest/gtest.h>

#if defined(STOWTOOL_BINARY) && defined(PIXSTOW_BINARY) && defined(PIXSTOW_SOURCE_DIR)

#include <regex>
#include <string>

#include "tests/support/stowtool_fixture.hpp"

namespace {

using test_support::Text;
using DocsTest = test_support::StowtoolFixture;

std::string Source(const std::string& name) {
  return Text(test_support::ReadFileBytes(std::string(PIXSTOW_SOURCE_DIR) + "/" + name));
}

TEST_F(DocsTest, OneVersionEverywhere) {
  std::smatch match;
  const std::string cmake = Source("CMakeLists.txt");
  ASSERT_TRUE(std::regex_search(cmake, match, std::regex(R"(project\(pixstow VERSION ([0-9.]+))")));
  const std::string version = match[1];
  const std::string shown = Ok({"--version"});
  EXPECT_EQ(shown.substr(0, shown.find('\n')), "stowtool " + version + " (pixstow)");
  for (const std::string page : {"doc/pixstow.1", "doc/stowtool.1"})
    EXPECT_NE(Source(page).find("\"pixstow " + version + "\""), std::string::npos) << page;
}

// A macro line of a lone '.' (".B ." or ".BR . .") renders as a dot the
// reader cannot tell from the sentence's own; the backups are named after
// the storage's stem.
TEST_F(DocsTest, ManPagesHaveNoStrayDotsAndNameTheBackups) {
  for (const std::string page : {"doc/pixstow.1", "doc/stowtool.1"}) {
    const std::string text = Source(page);
    EXPECT_FALSE(std::regex_search(text, std::regex(R"(\n\.B[RI]? \.\.? ?[.,]?\n)"))) << page;
  }
  EXPECT_NE(Source("doc/pixstow.1").find(".IB STEM .BK1"), std::string::npos);
  EXPECT_NE(Ok({"get", "--help"}).find("get [-r] [-f] "), std::string::npos);
}

}  // namespace

#endif
