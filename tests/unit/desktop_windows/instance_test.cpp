// The single-instance channel inside one process: the mutex, the hidden window, the message.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/single_instance.h"

namespace tarvel::platform {
namespace {

// Each call gives a new name from this process id and a counter, so tests in one run, and runs in
// other processes, do not meet each other's mutex or window.
std::string unique_identifier() {
  static int n = 0;
  return "tarvel-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++n);
}

// Runs this thread's messages until the sender is done, as the running instance's loop would.
template <class F>
bool send_while_pumping(F send) {
  // result is written before done is set, and it is read only after the join below, so the plain
  // bool is not raced.
  std::atomic<bool> done{false};
  bool result = false;
  // The send runs on its own thread, as a later start would, while this thread dispatches the
  // messages sent to the window it owns.
  std::thread sender([&] {
    result = send();
    done = true;
  });
  while (!done) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    // Sleep(1) keeps the loop from spinning between checks of done.
    Sleep(1);
  }
  sender.join();
  return result;
}

TEST(InstanceLock, FirstTakesItLaterStartsFindItHeld) {
  const std::string name = unique_identifier() + "-sim";
  EXPECT_TRUE(take_instance_lock(name));
  // The first take keeps the lock, so every later take with the same name in this process fails
  // too.
  EXPECT_FALSE(take_instance_lock(name));
  EXPECT_FALSE(take_instance_lock(name));
}

TEST(InstanceWindow, HiddenTopLevelWindowByClassAndTitle) {
  const std::string id = unique_identifier();
  auto server = InstanceServer::listen(id, [](SecondStart) {});
  ASSERT_TRUE(server) << server.error();
  // The window's class and title are the identifier with -sic and -siw appended; the ASCII
  // identifier is widened one char at a time for FindWindowW.
  HWND w = FindWindowW(std::wstring(id.begin(), id.end()).append(L"-sic").c_str(),
                       std::wstring(id.begin(), id.end()).append(L"-siw").c_str());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(GetParent(w), nullptr);
  EXPECT_EQ(GetMenu(w), nullptr);
  const auto ex = static_cast<DWORD>(GetWindowLongPtrW(w, GWL_EXSTYLE));
  const DWORD want_ex = WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT;
  EXPECT_EQ(ex & want_ex, want_ex);
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE));
  // WS_VISIBLE is expected even though the window is zero by zero, and the extended styles keep it
  // off the taskbar and from taking focus or clicks.
  EXPECT_EQ(style & (WS_POPUP | WS_VISIBLE), static_cast<DWORD>(WS_POPUP | WS_VISIBLE));
  RECT r{};
  GetWindowRect(w, &r);
  EXPECT_EQ(r.right - r.left, 0);
  EXPECT_EQ(r.bottom - r.top, 0);
  // Resetting the server destroys the window, so a search by class alone then finds nothing.
  server->reset();
  EXPECT_EQ(FindWindowW(std::wstring(id.begin(), id.end()).append(L"-sic").c_str(), nullptr), nullptr);
}

TEST(InstanceWindow, MessagesReachTheHandlerOnTheWindowsThread) {
  const std::string id = unique_identifier();
  std::vector<SecondStart> got;
  std::vector<DWORD> threads;
  auto server = InstanceServer::listen(id, [&](SecondStart m) {
    got.push_back(std::move(m));
    threads.push_back(GetCurrentThreadId());
  });
  ASSERT_TRUE(server) << server.error();
  const std::string current = encode_second_start("C:\\work", {"tarvel.exe", "--module", "chess.club"});
  EXPECT_TRUE(send_while_pumping([&] { return send_to_running_instance(id, kSecondStartData, current); }));
  EXPECT_TRUE(send_while_pumping(
      [&] { return send_to_running_instance(id, kSecondStartDataOld, std::string("C:\\old|a.exe|x\0junk", 19)); }));
  // Another dwData is answered and ignored.
  EXPECT_TRUE(send_while_pumping([&] { return send_to_running_instance(id, 7, current); }));
  // An empty payload still reaches the handler, as an empty folder and no arguments.
  EXPECT_TRUE(send_while_pumping([&] { return send_to_running_instance(id, kSecondStartData, ""); }));
  // Three, not four: the message with dwData 7 is answered but not handed on.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (SecondStart{"C:\\work", {"tarvel.exe", "--module", "chess.club"}}));
  EXPECT_EQ(got[1], (SecondStart{"C:\\old", {"a.exe", "x"}}));
  EXPECT_EQ(got[2], (SecondStart{"", {}}));
  // The handler runs on the thread that created the server, never on a sender's thread.
  for (DWORD t : threads) EXPECT_EQ(t, GetCurrentThreadId());
}

TEST(InstanceWindow, OversizedPayloadIsNeitherSentNorDecoded) {
  const std::string id = unique_identifier();
  int calls = 0;
  auto server = InstanceServer::listen(id, [&](SecondStart) { ++calls; });
  ASSERT_TRUE(server) << server.error();
  // One byte over the cap: the sender refuses it before sending, so the handler is not called.
  std::string big(kSecondStartMaxPayload + 1, 'a');
  EXPECT_FALSE(send_to_running_instance(id, kSecondStartData, big));
  // Announced larger than the cap (same process: the record is not copied, nothing is read).
  HWND w = FindWindowW(std::wstring(id.begin(), id.end()).append(L"-sic").c_str(), nullptr);
  ASSERT_NE(w, nullptr);
  char small[4] = {'a', 0, 'b', 0};
  COPYDATASTRUCT cds{kSecondStartData, kSecondStartMaxPayload + 1, small};
  // The window answers 0 for a refused record and 1 for an accepted one.
  EXPECT_EQ(SendMessageW(w, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)), 0);
  EXPECT_EQ(calls, 0);
  // A null data pointer is an empty payload.
  COPYDATASTRUCT none{kSecondStartData, 0, nullptr};
  EXPECT_EQ(SendMessageW(w, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&none)), 1);
  EXPECT_EQ(calls, 1);
}

TEST(InstanceWindow, NoRunningWindowGivesUpAfterItsTries) {
  SendLimits quick;
  quick.tries = 3;
  quick.pause = std::chrono::milliseconds(5);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(send_to_running_instance(unique_identifier(), kSecondStartData, "x", quick));
  // The test expects at least tries times pause, 3 × 5 ms = 15 ms, to pass before the call gives
  // up on an identifier no window has.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15));
}

}  // namespace
}  // namespace tarvel::platform
