#pragma once
// The WebView2 backend's own decisions and texts, apart from the SDK and the OS, so that they
// are tested on every system: the runtime check's outcome, the page script's frame guard, the
// host no backend serves, sizes at a DPI, and the lines of its request and test logs.
#include <optional>
#include <string>
#include <string_view>

namespace tarvel::platform {

inline constexpr std::string_view kRuntimeDialogTitle = "Error";
inline constexpr std::string_view kRuntimeUrl = "https://developer.microsoft.com/microsoft-edge/webview2/";

// What the error dialog says when the window cannot be made, and the error after it.
struct RuntimeProblem {
  std::string dialog_text;
  std::string error;
  bool operator==(const RuntimeProblem&) const = default;
};

inline constexpr std::string_view kRuntimeMissingText =
    "The WebView2 Runtime was not found on this computer.\n\n"
    "Tarvel needs it to show its window. Get the Evergreen WebView2 Runtime from "
    "https://developer.microsoft.com/microsoft-edge/webview2/ and start Tarvel again.";
inline constexpr std::string_view kRuntimeMissingError =
    "the WebView2 runtime was not found (https://developer.microsoft.com/microsoft-edge/webview2/)";

// What the runtime check found. loader_error: WebView2Loader.dll could not be loaded from
// beside the program (the system's text). version: the runtime the environment options would
// pick, none when there is none. older_than_target: it is older than the SDK's target.
struct RuntimeFound {
  std::optional<std::string> loader_error;
  std::optional<std::string> version;
  bool older_than_target = false;
};
// None when the window can be made; target is the version the SDK was made for.
std::optional<RuntimeProblem> runtime_problem(const RuntimeFound& found, std::string_view target);
// The environment's creation failed with this HRESULT: the runtime's absence (not found,
// uninstalled meanwhile) gives the runtime dialog, anything else the plain error.
bool runtime_gone(long hresult);

// The page script for the top frame only: AddScriptToExecuteOnDocumentCreated runs a script
// in every frame. The block keeps the script's var and function declarations global.
std::string top_frame_only(std::string_view script);

// Nothing serves our local host name over http(s) on Windows (the embedded pages are
// tarvel://localhost/), and Chromium sends *.localhost to the loopback: a top document's
// address on that host is refused there and handed to nobody.
bool names_unserved_local_host(std::string_view uri);

// The frame a new-window request came from, as the runtime's snapshot of it describes it
// (OriginalSourceFrameInfo), beside the webview's own top frame. Ids of 0 and an unknown kind
// are what a runtime gives where it does not fill them in.
enum class SourceFrameKind { Unknown, Top, Child };
struct SourceFrame {
  unsigned id = 0;
  unsigned top_id = 0;  // the webview's top frame
  SourceFrameKind kind = SourceFrameKind::Unknown;
  std::string source;      // the frame's address
  std::string top_source;  // the webview's address
};
// True when the request came from the top document: the frame's id where both ids are given,
// else its kind where the runtime names it, else its address being the webview's own. A runtime
// that names no frame at all (null) gives no SourceFrame: the request counts as a frame's.
bool from_top_document(const std::optional<SourceFrame>& frame);

// Outer window size for an inner size in logical pixels at a DPI (96 = 100 %).
int scale_to_dpi(int logical, unsigned dpi);

// One line of the request log (TARVEL_WEBVIEW_LOG), without its line end: what a first run on
// a real runtime needs to see of each request of our schemes. The Linux backend writes it too.
struct RequestLogEntry {
  std::string method;
  std::string uri;
  std::optional<std::string> origin;  // the Origin header as the webview showed it
  std::string source_kind;            // "document", "shared-worker", "service-worker", "unknown"
  std::string outcome;                // "asset", "preflight", "call", "refused: <text>"
  bool invoke_key = false;            // the request carried the invoke key's header (never its value)
};
std::string request_log_line(const RequestLogEntry& entry);
std::string_view source_kind_name(int kind);  // COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS

// Test builds' logs of what would have been shown: "title<TAB>text" with the text's line ends
// written as \n, and one address a line.
std::string dialog_log_line(std::string_view title, std::string_view text);
std::string opener_log_line(std::string_view url);

}  // namespace tarvel::platform
