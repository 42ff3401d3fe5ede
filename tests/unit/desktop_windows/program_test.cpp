// tarvel.exe itself: two real processes hand over a later start, and a start without the
// WebView2 runtime shows its dialog and ends with 101. These take the session's one named
// mutex and instance window, so CTest runs them one at a time (unit.cmake).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/os/folders.h"
#include "platform/single_instance.h"

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path program() { return program_folder()->parent_path() / "tarvel.exe"; }

// A started tarvel.exe with its standard output and error in pipes.
class Child {
 public:
  Child(const std::wstring& args, const fs::path& folder) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out_w = nullptr, err_w = nullptr;
    CreatePipe(&out_, &out_w, &sa, 1 << 16);
    CreatePipe(&err_, &err_w, &sa, 1 << 16);
    SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out_w;
    si.hStdError = err_w;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::wstring line = L"\"" + program().wstring() + L"\" " + args;
    const std::wstring cwd = folder.wstring();
    started_ = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, cwd.c_str(), &si, &pi_);
    CloseHandle(out_w);
    CloseHandle(err_w);
  }
  ~Child() {
    if (started_) {
      if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi_.hProcess, 9);
      WaitForSingleObject(pi_.hProcess, 10000);
      CloseHandle(pi_.hProcess);
      CloseHandle(pi_.hThread);
    }
    CloseHandle(out_);
    CloseHandle(err_);
  }
  bool started() const { return started_; }
  DWORD pid() const { return pi_.dwProcessId; }
  // The exit code, or none when it runs on past the wait.
  std::optional<DWORD> wait(std::chrono::milliseconds limit) {
    if (WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(pi_.hProcess, &code);
    return code;
  }
  // Read once the child has ended.
  std::string out() { return drain(out_); }
  std::string err() { return drain(err_); }

 private:
  // What the pipe holds now, without waiting for its end: a helper process the system starts
  // for the child (Wine's explorer) may hold the write end open long after the child is gone.
  static std::string drain(HANDLE h) {
    std::string s;
    char buf[4096];
    DWORD avail = 0, n = 0;
    while (PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr) && avail > 0 &&
           ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0)
      s.append(buf, n);
    return s;
  }
  HANDLE out_ = nullptr, err_ = nullptr;
  PROCESS_INFORMATION pi_{};
  BOOL started_ = FALSE;
};

// Polls for a top-level window until the limit.
HWND wait_for_window(const wchar_t* cls, const wchar_t* title, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (HWND w = FindWindowW(cls, title)) return w;
    std::this_thread::sleep_for(50ms);
  }
  return nullptr;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(program()) || !fs::exists(program().parent_path() / "WebView2Loader.dll"))
      GTEST_SKIP() << "no desktop build of tarvel.exe beside the tests";
    dir_ = fs::temp_directory_path() / ("tarvel-desktop-test-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(dir_);
    // The program's own data lands in a folder of the test.
    SetEnvironmentVariableW(L"APPDATA", (dir_ / "appdata").wstring().c_str());
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"TARVEL_TEST_SECOND_START_LOG", nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

#ifdef TARVEL_WINDOWS_TEST_START
TEST_F(Program, LaterStartsHandOverToTheRunningInstance) {
  const fs::path log = dir_ / "second-starts.log";
  SetEnvironmentVariableW(L"TARVEL_TEST_SECOND_START_LOG", log.wstring().c_str());
  Child first(L"", dir_);
  ASSERT_TRUE(first.started());
  HWND window = wait_for_window(L"app.tarvel-sic", L"app.tarvel-siw", 120s);
  ASSERT_NE(window, nullptr) << "the first instance's window did not appear";
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  EXPECT_EQ(owner, first.pid());

  const fs::path work = dir_ / "later start's folder";
  fs::create_directories(work);
  Child later(L"--module chess.club", work);
  ASSERT_TRUE(later.started());
  auto code = later.wait(120s);
  ASSERT_TRUE(code.has_value()) << "the later start did not end";
  EXPECT_EQ(*code, 0u);
  EXPECT_EQ(later.out(), "");
  EXPECT_EQ(later.err(), "");
  EXPECT_FALSE(first.wait(0ms).has_value()) << "the first instance ended";

  // The older form, and a dwData of no second start, sent the way a later start does.
  EXPECT_TRUE(send_to_running_instance("app.tarvel", kSecondStartDataOld,
                                       std::string("C:\\old|old.exe|--module|m.old\0ignored", 37)));
  EXPECT_TRUE(send_to_running_instance("app.tarvel", 4242, encode_second_start("C:\\no", {"no.exe"})));
  EXPECT_TRUE(send_to_running_instance("app.tarvel", kSecondStartData, encode_second_start("C:\\last", {"l.exe"})));

  std::istringstream lines(read_text(log));
  std::string handed, old, last, extra;
  std::getline(lines, handed);
  std::getline(lines, old);
  std::getline(lines, last);
  EXPECT_FALSE(std::getline(lines, extra)) << extra;
  // The working folder, then the arguments, program first, TAB between them.
  const std::string folder = work.string();
  ASSERT_EQ(handed.substr(0, folder.size() + 1), folder + "\t") << handed;
  EXPECT_NE(handed.find("tarvel.exe\t--module\tchess.club"), std::string::npos) << handed;
  EXPECT_EQ(handed.substr(handed.size() - 20), "\t--module\tchess.club");
  EXPECT_EQ(old, "C:\\old\told.exe\t--module\tm.old");
  EXPECT_EQ(last, "C:\\last\tl.exe");
}
#endif

TEST_F(Program, StartWithoutTheRuntimeShowsTheErrorDialogAndEnds101) {
  Child start(L"", dir_);
  ASSERT_TRUE(start.started());
  HWND dialog = nullptr;
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (!dialog && std::chrono::steady_clock::now() < end) {
    HWND w = FindWindowW(nullptr, L"Error");
    DWORD owner = 0;
    if (w) GetWindowThreadProcessId(w, &owner);
    if (w && owner == start.pid()) dialog = w;
    else if (start.wait(50ms)) break;
  }
  if (!dialog) {
    const bool ended = start.wait(0ms).has_value();
    FAIL() << "no dialog titled Error; " << (ended ? "stderr: " + start.err() : "the program still runs");
  }
  // The dialog stays until it is closed: the program has not ended meanwhile.
  EXPECT_FALSE(start.wait(500ms).has_value());
  std::wstring text;
  for (HWND child = FindWindowExW(dialog, nullptr, L"Static", nullptr); child;
       child = FindWindowExW(dialog, child, L"Static", nullptr)) {
    wchar_t buf[1024] = {};
    GetWindowTextW(child, buf, 1024);
    text += buf;
  }
  EXPECT_NE(text.find(L"WebView2 Runtime was not found"), std::wstring::npos);
  EXPECT_NE(text.find(L"https://developer.microsoft.com/microsoft-edge/webview2/"), std::wstring::npos);
  PostMessageW(dialog, WM_CLOSE, 0, 0);
  auto code = start.wait(60s);
  ASSERT_TRUE(code.has_value()) << "the program did not end after its dialog closed";
  EXPECT_EQ(*code, 101u);
  EXPECT_EQ(start.out(), "");
  std::string err = start.err();
  EXPECT_EQ(err, "Failed to setup app: the WebView2 runtime was not found "
                 "(https://developer.microsoft.com/microsoft-edge/webview2/)\n");
}

}  // namespace
}  // namespace tarvel::platform
