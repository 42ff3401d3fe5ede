#include "platform/folders.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "cache_env.h"

namespace tarvel {
namespace {

using platform::data_folder;
using platform::set_data_folder_cell;

class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
  }
};

TEST_F(DataFolderTest, FallsBackToXdgThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string want;
  };
  const Case cases[] = {
      {"/x/data", "/h", "/x/data/app.tarvel"},
      {nullptr, "/h", "/h/.local/share/app.tarvel"},
      {"", "/h", "/h/.local/share/app.tarvel"},  // an empty XDG_DATA_HOME counts as unset
  };
  for (const auto& c : cases) {
    if (c.xdg) ::setenv("XDG_DATA_HOME", c.xdg, 1); else ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", c.home, 1);
    auto got = data_folder();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(DataFolderTest, NoHomeFolderWithoutEitherVariable) {
  auto got = data_folder();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "no home folder");
}

TEST_F(DataFolderTest, ReadsTheEnvironmentAfreshAndCreatesNothing) {
  const std::string root = testing::make_temp_root();
  ::setenv("XDG_DATA_HOME", (root + "/a").c_str(), 1);
  EXPECT_EQ(*data_folder(), root + "/a/app.tarvel");
  ::setenv("XDG_DATA_HOME", (root + "/b").c_str(), 1);
  EXPECT_EQ(*data_folder(), root + "/b/app.tarvel");
  EXPECT_FALSE(std::filesystem::exists(root + "/b"));
  std::filesystem::remove_all(root);
}

// The cell is process-wide and write-once, so it is set in a child process.
TEST_F(DataFolderTest, CellIsWriteOnceAndWinsOverTheEnvironment) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int bad = 0;
    if (!set_data_folder_cell("/first/app.tarvel")) bad |= 1;
    if (set_data_folder_cell("/second/app.tarvel")) bad |= 2;
    auto a = data_folder();  // no variables at all: the cell alone answers
    ::setenv("XDG_DATA_HOME", "/elsewhere", 1);
    auto b = data_folder();
    if (!a || *a != "/first/app.tarvel") bad |= 4;
    if (!b || *b != "/first/app.tarvel") bad |= 8;
    ::_exit(bad);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tarvel
