// The OS layer's own promises: atomic writes and their temporary names, locks between
// holders, folder listings spread over the blocking pool, reads of streams.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <sstream>

#include "platform/os/file_lock.h"
#include "common/portable.h"
#include "platform/os/files.h"
#include "platform/os/system.h"
#include "platform/os/utf8_path.h"
#include "platform/process.h"
#include "support/runtime.h"

#ifdef _WIN32
#include <windows.h>

#include <thread>
#endif

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;

// The system's code for a path whose folder is missing; its text is the system's own.
#ifdef _WIN32
constexpr int kNoFolder = ERROR_PATH_NOT_FOUND;
#else
constexpr int kNoFolder = ENOENT;
#endif

// Windows files carry no group or other bits: only POSIX shows what a mode kept out.
void expect_private(const fs::path& path) {
#ifndef _WIN32
  EXPECT_EQ(fs::status(path).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
#endif
}

class OsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tarvel::testing::make_temp_folder("tarvel-os");
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static std::size_t count_entries(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }
  fs::path root_;
};

TEST_F(OsTest, AtomicWriteReplacesWholeWithTheAskedModeAndLeavesNothingBeside) {
  // Flushed, it is renamed over the old file; unflushed, the two are swapped and the old one goes.
  for (bool sync : {true, false}) {
    const fs::path target = root_ / (sync ? "module.json" : "meta.json");
    ASSERT_TRUE(write_file_atomically(target, "first, the longer one", {.sync = sync, .permissions = 0600}));
    ASSERT_TRUE(write_file_atomically(target, "second", {.sync = sync, .permissions = 0600}));
    EXPECT_EQ(slurp(target), "second");
    expect_private(target);
  }
  EXPECT_EQ(count_entries(root_), 2u);
}

TEST_F(OsTest, AFailedAtomicWriteRemovesItsTemporaryFile) {
  // The rename fails: a non-empty folder holds the target's name.
  const fs::path target = root_ / "module.json";
  fs::create_directories(target / "inside");
  const fs::path temp = root_ / ("module.tmp" + std::to_string(current_process_id()));
  auto r = write_file_atomically(target, "new");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  // The folder must exist; nothing makes it.
  EXPECT_EQ(write_file_atomically(root_ / "no" / "f", "x").error(), os_error_text(kNoFolder));
  EXPECT_FALSE(fs::exists(root_ / "no"));
}

TEST_F(OsTest, AFreshFileNeverWritesThroughALinkUnderItsName) {
  // A link to a file outside, a link to nothing, and a plain leftover: create_new refuses each
  // name (a link is never followed), create_fresh and an atomic write put a file of their own there.
  const fs::path outside = root_ / "outside";
  ASSERT_TRUE(write_file(outside, "mine"));
  std::error_code ec;
  fs::create_symlink(outside, root_ / "to-outside", ec);
  // Wine 8's CreateSymbolicLinkW reports success and makes nothing.
  if (ec || !fs::is_symlink(root_ / "to-outside")) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  fs::create_symlink(root_ / "nowhere", root_ / "to-nowhere");
  ASSERT_TRUE(write_file(root_ / "leftover", "old"));
  for (const char* name : {"to-outside", "to-nowhere", "leftover"}) {
    const fs::path path = root_ / name;
    EXPECT_FALSE(File::create_new(path)) << name;
    auto made = File::create_fresh(path, 0600);
    ASSERT_TRUE(made) << name << ": " << made.error();
    ASSERT_TRUE(made->write_all("new"));
    ASSERT_TRUE(made->close());
    EXPECT_FALSE(fs::is_symlink(path)) << name;
    EXPECT_EQ(slurp(path), "new") << name;
  }
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
  // The temporary name of an atomic write, planted as a link.
  const fs::path target = root_ / "module.json";
  fs::create_symlink(outside, root_ / ("module.tmp" + std::to_string(current_process_id())));
  ASSERT_TRUE(write_file_atomically(target, "record"));
  EXPECT_EQ(slurp(target), "record");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(slurp(outside), "mine");
}

TEST_F(OsTest, ABoundedReadStopsAtItsLimit) {
  ASSERT_TRUE(write_file(root_ / "ten", "0123456789"));
  EXPECT_EQ(read_file_up_to(root_ / "ten", 10).value(), "0123456789");
  EXPECT_EQ(read_file_up_to(root_ / "ten", 9).error(), "the file holds more than 9 bytes");
#ifndef _WIN32
  // A device that never ends.
  EXPECT_EQ(read_file_up_to("/dev/zero", 1 << 20, OpenRead::NeverWait).error(), "the file holds more than 1048576 bytes");
#endif
}

TEST_F(OsTest, ALockHasOneHolderUntilItGoes) {
  const fs::path path = root_ / "lock";
  {
    auto first = FileLock::take(path);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->held());
    // A second open in this process contends like another process.
    auto second = FileLock::try_take(path);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->held());
    EXPECT_FALSE(FileLock().held());
  }
  EXPECT_TRUE(FileLock::try_take(path)->held());
  expect_private(path);
  EXPECT_EQ(FileLock::try_take(root_ / "no" / "lock").error(), os_error_text(kNoFolder));
}

TEST_F(OsTest, ALockFileGoesOnlyWhenFreeAndNeverLetsTwoHoldersIn) {
  const fs::path path = root_ / "lock";
  EXPECT_TRUE(FileLock::remove_if_free(path).value());  // nothing there
  auto held = FileLock::take(path);
  ASSERT_TRUE(held && held->held());
  EXPECT_FALSE(FileLock::remove_if_free(path).value());
  EXPECT_TRUE(fs::exists(path));

  // A taker waiting on the file when a remover unlinks it must not end up holding the
  // unlinked file while the path names a new one that others can lock.
  std::promise<void> got, release;
  std::thread waiter([&] {
    auto w = FileLock::take(path);
    got.set_value();
    release.get_future().wait();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it open the file and wait
  fs::remove(path);
  *held = FileLock();
  got.get_future().wait();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(FileLock::try_take(path)->held());
  release.set_value();
  waiter.join();
  EXPECT_TRUE(FileLock::remove_if_free(path).value());
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(OsTest, ABigFolderListsAndIsRemovedThroughThePoolAsOnOneThread) {
  const fs::path folder = root_ / "big";
  fs::create_directories(folder / "sub");
  constexpr int kFiles = 5000;  // past the point where the slices are used
  for (int i = 0; i < kFiles; ++i) std::ofstream(folder / std::to_string(i)) << std::string(i % 7, 'x');
  // A link is left out of the listing; Windows lets only a privileged user make one.
  std::error_code no_link;
  fs::create_symlink(folder / "0", folder / "link", no_link);

  std::atomic<int> sliced_calls{0};
  const SliceRunner on_pool = [&](std::size_t n, const std::function<void(std::size_t, std::size_t)>& fn) {
    ++sliced_calls;
    support::run_in_slices(n, 4, fn);
  };
  std::vector<FolderEntry> plain, sliced;
  ASSERT_TRUE(list_files(folder, [&](FolderEntry&& e) { plain.push_back(std::move(e)); }));
  ASSERT_TRUE(list_files(folder, [&](FolderEntry&& e) { sliced.push_back(std::move(e)); }, on_pool));
  EXPECT_EQ(sliced_calls, 1);
  ASSERT_EQ(sliced.size(), static_cast<std::size_t>(kFiles));  // no folder, no link
  ASSERT_EQ(plain.size(), sliced.size());
  for (std::size_t i = 0; i < sliced.size(); ++i) {
    ASSERT_EQ(sliced[i].name, plain[i].name);
    EXPECT_EQ(sliced[i].size, static_cast<std::uint64_t>(std::stoi(sliced[i].name) % 7)) << sliced[i].name;
    EXPECT_EQ(sliced[i].modified, plain[i].modified);
  }
  EXPECT_FALSE(list_files(root_ / "none", [](FolderEntry&&) {}));

  std::vector<fs::path> paths;
  for (const auto& e : sliced) paths.push_back(folder / e.name);
  paths.push_back(folder / "gone already");
  const std::vector<bool> removed = remove_files(paths, on_pool);
  EXPECT_EQ(sliced_calls, 2);
  EXPECT_EQ(std::count(removed.begin(), removed.end(), true), kFiles);
  EXPECT_FALSE(removed.back());
  EXPECT_EQ(count_entries(folder), no_link ? 1u : 2u);  // sub and link
}

TEST_F(OsTest, AStreamIsReadToItsEndAcrossPauses) {
  // A pipe gives what has been written so far: a short read is not its end.
#ifdef _WIN32
  const std::wstring name = L"\\\\.\\pipe\\" + root_.filename().wstring();
  HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  std::thread writer([server] {
    ConnectNamedPipe(server, nullptr);
    DWORD n;
    WriteFile(server, "first", 5, &n, nullptr);
    Sleep(200);
    WriteFile(server, "second", 6, &n, nullptr);
    CloseHandle(server);  // the reader's end of the stream
  });
  auto got = read_file(fs::path(name));
  writer.join();
#else
  FILE* pipe = ::popen("printf first; sleep 0.2; printf second", "r");
  ASSERT_NE(pipe, nullptr);
  auto got = read_file("/dev/fd/" + std::to_string(::fileno(pipe)));
  ::pclose(pipe);
#endif
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "firstsecond");
}

// The system reads the environment as NUL-ended "name=value" entries: a NUL or '=' where it
// would end one early must stop the start, not set or drop other variables.
TEST(SpawnProcess, RefusesAnEnvironmentThatWouldReadAsOtherVariables) {
  using namespace std::string_literals;
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"TARVEL_URL", "https://x/\0TEMP=C:\\evil"s}, "the value of the environment variable TARVEL_URL holds a NUL"},
      {{"TARVEL_TOKEN", "t\0\0"s}, "the value of the environment variable TARVEL_TOKEN holds a NUL"},
      {{"TEMP=C:\\evil", "x"}, "not an environment variable name: \"TEMP=C:\\\\evil\""},
      {{"A\0B"s, "x"}, "not an environment variable name: \"A\\0B\""},
      {{"", "x"}, "not an environment variable name: \"\""},
  };
  for (const auto& [variable, text] : cases) {
    ProcessSpec spec;
    spec.program = tarvel::testing::self_program();
    spec.args = {"--gtest_filter=None.None"};
    spec.env = {variable};
    auto r = spawn_process(spec);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), text);
  }
}

// Text joins take a short path for a plain name; every case must still read as the path rules
// join it, on this system's separators.
TEST(Utf8PathJoin, AgreesWithThePathRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"/data/mw-cache", "blobs"}, {"/data/mw-cache/", "blobs"}, {"", "blobs"},  {"/data", ""},
      {"/data", "/etc/passwd"},    {"rel", "a/b.json"},          {"C:", "x"},    {"/data", "C:x"},
      {"caf\xC3\xA9", "d\xC3\xA9j\xC3\xA0.json"},
  };
  for (const auto& [folder, name] : cases)
    EXPECT_EQ(utf8_path_join(folder, name), path_utf8(utf8_path(folder) / utf8_path(name))) << folder << " + " << name;
}

}  // namespace
}  // namespace tarvel::platform
