/*
 * Tests how data_folder picks the folder that app.tarvel lives in. On Windows it comes from
 * APPDATA alone; elsewhere it comes from XDG_DATA_HOME, or else from HOME plus .local/share, and
 * it fails with "no home folder" when neither is set. Each fixture test starts with the data-home
 * variables unset, so a case sets only what it needs. The write-once cell set by
 * set_data_folder_cell is process-wide, so its test reruns this program as a child with a filter
 * and a flag variable, then reads the child's gtest output.
 */
#include "platform/os/folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "cache_env.h"

namespace tarvel {
namespace {

namespace fs = std::filesystem;
using platform::data_folder;
using platform::set_data_folder_cell;
using testing::set_env;
using testing::unset_env;

class DataFolderTest : public ::testing::Test {
 protected:
  // Clearing the variables before every test keeps values set by an earlier test from leaking in;
  // NoHomeFolderWithoutEitherVariable depends on starting with nothing set.
  void SetUp() override { testing::unset_data_home(); }
};

TEST_F(DataFolderTest, FallsBackToTheSystemsVariable) {
  // On Windows the xdg field carries the APPDATA value instead.
  struct Case {
    const char* xdg;
    const char* home;
    fs::path want;
  };
#ifdef _WIN32
  // APPDATA alone, as the system gives it; XDG_DATA_HOME and HOME mean nothing here.
  const Case cases[] = {
      {R"(C:\x\data)", R"(C:\h)", R"(C:\x\data\app.tarvel)"},
      {"C:/x/Caf\xc3\xa9", nullptr, platform::utf8_path("C:/x/Caf\xc3\xa9/app.tarvel")},
  };
  for (const auto& c : cases) {
    set_env("APPDATA", c.xdg);
    // XDG_DATA_HOME is set to another folder on purpose, to show that it is ignored on Windows.
    set_env("XDG_DATA_HOME", R"(C:\elsewhere)");
    if (c.home) set_env("HOME", c.home); else unset_env("HOME");
    auto got = data_folder();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
#else
  const Case cases[] = {
      {"/x/data", "/h", "/x/data/app.tarvel"},
      {nullptr, "/h", "/h/.local/share/app.tarvel"},
      {"", "/h", "/h/.local/share/app.tarvel"},  // an empty XDG_DATA_HOME counts as unset
  };
  for (const auto& c : cases) {
    // A null xdg means unset and an empty one means set but empty; both cases must fall back to
    // HOME.
    if (c.xdg) set_env("XDG_DATA_HOME", c.xdg); else unset_env("XDG_DATA_HOME");
    set_env("HOME", c.home);
    auto got = data_folder();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
#endif
}

TEST_F(DataFolderTest, NoHomeFolderWithoutEitherVariable) {
  auto got = data_folder();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "no home folder");
}

TEST_F(DataFolderTest, ReadsTheEnvironmentAfreshAndCreatesNothing) {
  testing::TempFolder root("tarvel-cache");
  testing::set_data_home(root.path() / "a");
  // data_folder is called anew after each change, so the second answer shows nothing from the
  // first call was kept.
  EXPECT_EQ(*data_folder(), root.path() / "a" / "app.tarvel");
  testing::set_data_home(root.path() / "b");
  EXPECT_EQ(*data_folder(), root.path() / "b" / "app.tarvel");
  // Only the path is computed: the folder b is never created.
  EXPECT_FALSE(fs::exists(root.path() / "b"));
}

// Run by CellIsWriteOnceAndWinsOverTheEnvironment in a process of its own: the cell is
// process-wide and write-once.
TEST(DataFolderCell, ChildSetsTheCell) {
  // Without the flag variable this test skips, so an ordinary run never sets the cell for the
  // whole process.
  if (!std::getenv("TARVEL_CELL_CHILD")) GTEST_SKIP() << "only run as a child process";
  testing::unset_data_home();
  EXPECT_TRUE(set_data_folder_cell("/first/app.tarvel"));
  EXPECT_FALSE(set_data_folder_cell("/second/app.tarvel"));
  auto a = data_folder();  // no variables at all: the cell alone answers
  // Changing the variables after the cell is set must not move the answer.
  testing::set_data_home("/elsewhere");
  auto b = data_folder();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, fs::path("/first/app.tarvel"));
  EXPECT_EQ(*b, fs::path("/first/app.tarvel"));
}

TEST_F(DataFolderTest, CellIsWriteOnceAndWinsOverTheEnvironment) {
  // Runs this same program filtered to the child test, with the flag variable that lets it run.
  const auto run = testing::run_child(testing::self_program(), {"--gtest_filter=DataFolderCell.ChildSetsTheCell"},
                                      {{"TARVEL_CELL_CHILD", "1"}});
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // Exit code 0 alone would also come from a skipped child, so the output must show one test
  // passed.
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace tarvel
