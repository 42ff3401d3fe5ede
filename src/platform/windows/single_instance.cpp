// The Windows half of platform/single_instance.h: a named mutex, and a hidden window of the
// running instance that takes a later start's WM_COPYDATA.
#include "platform/single_instance.h"

#include <windows.h>

#include "platform/os/windows/wide.h"

namespace tarvel::platform {

namespace {

// Both sides build the class and title from the same identifier: listen registers and creates the
// window with them, and send_to_running_instance searches for exactly this pair.
std::wstring window_class(std::string_view identifier) { return win::to_wide(std::string(identifier) + "-sic"); }
std::wstring window_title(std::string_view identifier) { return win::to_wide(std::string(identifier) + "-siw"); }

HINSTANCE this_module() { return GetModuleHandleW(nullptr); }

}  // namespace

// Per-server state that the window procedure reaches through GWLP_USERDATA. WM_DESTROY clears the
// handler, so no message that arrives after teardown reaches it.
struct InstanceServer::Impl {
  Handler handler;
  HWND window = nullptr;
  std::wstring class_name;

  static LRESULT CALLBACK procedure(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // The Impl handed to CreateWindowExW arrives with WM_NCCREATE and is stored in the window.
    // Messages before that point find a null pointer, hence the self checks below.
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
      case WM_COPYDATA: {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lp);
        // A null record is still answered 1. An oversized one is answered 0, which the sender
        // counts as failure because it requires an answer of 1.
        if (!data) return 1;
        if (data->cbData > kSecondStartMaxPayload) return 0;
        std::string_view payload;
        if (data->lpData) payload = std::string_view(static_cast<const char*>(data->lpData), data->cbData);
        // A payload that fails to decode is dropped, but the sender still gets 1.
        auto message = decode_second_start(static_cast<std::uint64_t>(data->dwData), payload);
        if (message && self && self->handler) {
          try {
            self->handler(std::move(*message));
          } catch (...) {
            // The callback's failure is its own; the sender still gets its answer.
          }
        }
        return 1;
      }
      case WM_DESTROY:
        if (self) self->handler = nullptr;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        return 0;
      default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
  }
};

InstanceServer::InstanceServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// DestroyWindow runs WM_DESTROY, which clears the handler. The class can only be unregistered once
// its window is gone.
InstanceServer::~InstanceServer() {
  if (impl_->window) DestroyWindow(impl_->window);
  UnregisterClassW(impl_->class_name.c_str(), this_module());
}

Result<std::unique_ptr<InstanceServer>> InstanceServer::listen(const std::string& identifier, Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->class_name = window_class(identifier);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &Impl::procedure;
  wc.hInstance = this_module();
  wc.lpszClassName = impl->class_name.c_str();
  // A class left registered by an earlier server of the same identifier in this process is reused
  // rather than treated as a failure.
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return fail(last_os_error());
  const std::wstring title = window_title(identifier);
  // No visible area and never the focus, yet found by a search of the top-level windows.
  HWND hwnd = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT,
                              impl->class_name.c_str(), title.c_str(), WS_POPUP | WS_VISIBLE, 0, 0, 0, 0, nullptr,
                              nullptr, this_module(), impl.get());
  if (!hwnd) {
    auto error = last_os_error();
    UnregisterClassW(impl->class_name.c_str(), this_module());
    return fail(error);
  }
  impl->window = hwnd;
  return std::unique_ptr<InstanceServer>(new InstanceServer(std::move(impl)));
}

bool take_instance_lock(const std::string& mutex_name) {
  HANDLE mutex = CreateMutexW(nullptr, TRUE, win::to_wide(mutex_name).c_str());
  // Only ERROR_ALREADY_EXISTS marks this start as the second one. Any other outcome, a failed
  // create included, counts as the lock being taken.
  const DWORD error = GetLastError();
  // Kept open for the life of the process; the system releases it at the end.
  if (error != ERROR_ALREADY_EXISTS) return true;
  if (mutex) CloseHandle(mutex);
  return false;
}

bool send_to_running_instance(const std::string& identifier, std::uint64_t dw_data, std::string_view payload,
                              const SendLimits& limits) {
  if (payload.size() > kSecondStartMaxPayload) return false;
  const std::wstring cls = window_class(identifier);
  const std::wstring title = window_title(identifier);
  HWND target = nullptr;
  // The retries give a first instance that is still starting time to create its window. With tries
  // at 0, no search is made and false is returned.
  for (int attempt = 0; attempt < limits.tries; ++attempt) {
    target = FindWindowW(cls.c_str(), title.c_str());
    if (target) break;
    Sleep(static_cast<DWORD>(limits.pause.count()));
  }
  if (!target) return false;
  DWORD pid = 0;
  GetWindowThreadProcessId(target, &pid);
  // The running instance may then bring its window to the front.
  if (pid != 0) AllowSetForegroundWindow(pid);
  COPYDATASTRUCT data{};
  data.dwData = static_cast<ULONG_PTR>(dw_data);
  data.cbData = static_cast<DWORD>(payload.size());
  data.lpData = const_cast<char*>(payload.data());
  DWORD_PTR answer = 0;
  LRESULT sent = SendMessageTimeoutW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_NORMAL,
                                     static_cast<UINT>(limits.send_timeout.count()), &answer);
  // True only when the message was delivered within the timeout and the server answered 1, meaning
  // the payload was within the size limit.
  return sent != 0 && answer == 1;
}

// Never fails: both names come from the identifier alone, the first with "-sim" appended and the
// second unchanged.
Result<InstanceNames> instance_names(std::string_view identifier) {
  return InstanceNames{std::string(identifier) + "-sim", std::string(identifier)};
}

}  // namespace tarvel::platform
