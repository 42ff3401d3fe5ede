/*
 * Turns what the WebView2 backend observed into its decisions and texts without calling the SDK.
 * The log-line builders pass every text part through field, so no content can add columns or line
 * breaks to a TAB-separated line.
 */
#include "platform/webview2_logic.h"

#include "support/url.h"

namespace tarvel::platform {
namespace {

constexpr std::string_view kUnservedLocalHost = "tarvel.localhost";

// One field of a log line: no TAB, CR or LF of its own.
std::string field(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

}  // namespace

std::optional<RuntimeProblem> runtime_problem(const RuntimeFound& found, std::string_view target) {
  // The checks run in this order: a loader failure wins even when a version was found, then a
  // missing version, then an old one.
  if (found.loader_error)
    return RuntimeProblem{"WebView2Loader.dll was not found beside Tarvel, so it cannot show its window.\n\n"
                          "Install Tarvel again to restore it. Tarvel also needs the Evergreen WebView2 Runtime "
                          "from " + std::string(kRuntimeUrl) + ".",
                          "WebView2Loader.dll could not be loaded from beside the program: " + *found.loader_error};
  if (!found.version) return RuntimeProblem{std::string(kRuntimeMissingText), std::string(kRuntimeMissingError)};
  if (found.older_than_target)
    return RuntimeProblem{"The WebView2 Runtime on this computer (" + *found.version + ") is older than Tarvel needs (" +
                              std::string(target) + " or later).\n\nGet the Evergreen WebView2 Runtime from " +
                              std::string(kRuntimeUrl) + " and start Tarvel again.",
                          "the WebView2 runtime " + *found.version + " is older than " + std::string(target) + " (" +
                              std::string(kRuntimeUrl) + ")"};
  return std::nullopt;
}

bool runtime_gone(long hresult) {
  // Both failure codes have the high bit set and are negative as a long, so the comparison is made
  // as unsigned to match their hex forms.
  const auto code = static_cast<unsigned long>(hresult);
  return code == 0x80070002ul /* ERROR_FILE_NOT_FOUND */ || code == 0x80070665ul /* ERROR_PRODUCT_UNINSTALLED */;
}

std::string top_frame_only(std::string_view script) {
  if (script.empty()) return {};
  // An empty script yields no guard at all. The newlines keep a script that ends in a // comment
  // from hiding the closing brace.
  return "if (window === window.top) {\n" + std::string(script) + "\n}\n";
}

bool names_unserved_local_host(std::string_view uri) {
  auto url = support::url_parse(uri);
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) return false;
  return url->hostname() == kUnservedLocalHost;
}

bool from_top_document(const std::optional<SourceFrame>& frame) {
  if (!frame) return false;
  // Ids decide only when both are nonzero: id 5 with top 5 is the top document, and 5 with 7 is a
  // child frame.
  if (frame->id != 0 && frame->top_id != 0) return frame->id == frame->top_id;
  if (frame->kind != SourceFrameKind::Unknown) return frame->kind == SourceFrameKind::Top;
  return !frame->source.empty() && frame->source == frame->top_source;
}

int scale_to_dpi(int logical, unsigned dpi) {
  // Adding 48, half of 96, rounds to the nearest pixel: 101 logical pixels at 144 DPI give (14544
  // + 48) / 96 = 152, where the exact size is 151.5.
  return static_cast<int>((static_cast<long long>(logical) * dpi + 48) / 96);
}

std::string request_log_line(const RequestLogEntry& e) {
  return field(e.method) + "\t" + field(e.uri) + "\t" + (e.origin ? "origin=" + field(*e.origin) : "origin-absent") +
         "\tsource=" + field(e.source_kind) + (e.invoke_key ? "\tkey=present\t" : "\tkey=absent\t") + field(e.outcome);
}

std::string_view source_kind_name(int kind) {
  // Only the single values 1, 2 and 4 have names; a combination such as 3 gives "unknown".
  switch (kind) {
    case 1: return "document";
    case 2: return "shared-worker";
    case 4: return "service-worker";
    default: return "unknown";
  }
}

std::string dialog_log_line(std::string_view title, std::string_view text) {
  // Every line end (CR LF, LF or CR) is one "\n".
  std::string lines;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A CR before an LF is skipped and a lone CR becomes an LF, so "a\r\nb\rc" becomes "a\nb\nc"
    // before field escapes each LF.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lines += text[i] == '\r' ? '\n' : text[i];
  }
  return field(title) + "\t" + field(lines);
}

std::string opener_log_line(std::string_view url) { return field(url); }

}  // namespace tarvel::platform
