// The WebView2 backend's decisions and texts, apart from the SDK: tested on every system.
#include <gtest/gtest.h>

#include "platform/webview2_logic.h"

namespace tarvel::platform {
namespace {

// runtime_problem returns nothing when a version is found and not flagged older; an empty
// RuntimeFound gives the fixed missing-runtime texts; the older flag gives a dialog and an error
// that name both versions and the runtime address.
TEST(Runtime, ProblemsAndTheirDialogs) {
  const std::string target = "130.0.2849.39";
  EXPECT_EQ(runtime_problem(RuntimeFound{std::nullopt, "131.0.1.2", false}, target), std::nullopt);

  auto missing = runtime_problem(RuntimeFound{}, target);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->dialog_text, kRuntimeMissingText);
  EXPECT_EQ(missing->error, kRuntimeMissingError);

  // An older runtime gets a dialog of its own, not a generic error later.
  auto old = runtime_problem(RuntimeFound{std::nullopt, "86.0.622.38", true}, target);
  ASSERT_TRUE(old);
  EXPECT_NE(old->dialog_text.find("(86.0.622.38) is older than Tarvel needs (130.0.2849.39 or later)"),
            std::string::npos);
  EXPECT_NE(old->dialog_text.find(kRuntimeUrl), std::string::npos);
  EXPECT_EQ(old->error, "the WebView2 runtime 86.0.622.38 is older than 130.0.2849.39 "
                        "(https://developer.microsoft.com/microsoft-edge/webview2/)");

  // Without the loader nothing else was asked.
  auto loader = runtime_problem(RuntimeFound{"The specified module could not be found.", std::nullopt, false}, target);
  ASSERT_TRUE(loader);
  EXPECT_NE(loader->dialog_text.find("WebView2Loader.dll was not found"), std::string::npos);
  EXPECT_NE(loader->dialog_text.find(kRuntimeUrl), std::string::npos);
  EXPECT_EQ(loader->error,
            "WebView2Loader.dll could not be loaded from beside the program: The specified module could not be found.");

  // runtime_gone tells "no runtime present" codes apart from other start-up failures; the first
  // two codes must count and the two commented ones must not.
  EXPECT_TRUE(runtime_gone(static_cast<long>(0x80070002ul)));
  EXPECT_TRUE(runtime_gone(static_cast<long>(0x80070665ul)));
  EXPECT_FALSE(runtime_gone(static_cast<long>(0x80004005ul)));  // E_FAIL: the runtime failed to start
  EXPECT_FALSE(runtime_gone(static_cast<long>(0x80070005ul)));  // access denied to the data folder
}

TEST(PageScript, GuardedToTheTopFrameWithItsDeclarationsGlobal) {
  const std::string script = "var kept = 1;\n(function () { window.x = kept; })();\n// a closing comment";
  // The script is wrapped in an if block rather than a function, so its var declarations stay
  // global; the line break before the closing brace keeps a trailing line comment from swallowing
  // it; an empty script stays empty.
  const std::string guarded = top_frame_only(script);
  EXPECT_EQ(guarded, "if (window === window.top) {\n" + script + "\n}\n");
  EXPECT_EQ(top_frame_only(""), "");
}

// Only http or https addresses whose host is exactly tarvel.localhost count, in any letter case
// and with any port; other schemes, plain localhost, subdomains and unparsable text do not.
TEST(LocalHost, OnlyTheUnservedHostOverTheWeb) {
  struct Case {
    const char* uri;
    bool unserved;
  } cases[] = {
      {"http://tarvel.localhost/index.html", true},
      {"https://TARVEL.localhost:1234/", true},
      {"tarvel://localhost/index.html", false},
      {"https://localhost/", false},  // a test build's site
      {"https://a.tarvel.localhost/", false},
      {"https://site.example/", false},
      {"not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(names_unserved_local_host(c.uri), c.unserved) << c.uri;
}

// As the cases show, a missing frame is false; a nonzero frame id decides alone by matching the
// top frame id; otherwise a kind of Top or Child decides; with kind Unknown, the frame's address
// must be non-empty and equal the top document's.
TEST(NewWindows, OnlyTheTopDocumentsRequestsCount) {
  using K = SourceFrameKind;
  const std::string top = "https://site.example/page";
  struct Case {
    const char* what;
    std::optional<SourceFrame> frame;
    bool top;
  } cases[] = {
      {"no frame named", std::nullopt, false},
      {"the top frame's id", SourceFrame{7, 7, K::Unknown, "", ""}, true},
      {"another id, whatever the rest says", SourceFrame{9, 7, K::Top, top, top}, false},
      {"kind top", SourceFrame{0, 7, K::Top, "", top}, true},
      {"kind child on the same address", SourceFrame{0, 0, K::Child, top, top}, false},
      {"only the address: the top's", SourceFrame{0, 0, K::Unknown, top, top}, true},
      {"only the address: another", SourceFrame{0, 0, K::Unknown, "https://ads.example/f", top}, false},
      {"nothing known", SourceFrame{0, 0, K::Unknown, "", ""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(from_top_document(c.frame), c.top) << c.what;
}

// Sizes are given at 96 dpi and scaled by dpi/96: 820 at 144 dpi is 820 × 1.5 = 1230, and 400 at
// 120 dpi is 400 × 1.25 = 500.
TEST(Sizes, InnerSizeAtADpi) {
  EXPECT_EQ(scale_to_dpi(1280, 96), 1280);
  EXPECT_EQ(scale_to_dpi(820, 144), 1230);
  EXPECT_EQ(scale_to_dpi(400, 120), 500);
}

TEST(Logs, OneLinePerEntryWithoutLineBreaks) {
  // Fields are tab-separated: method, address, origin= or origin-absent, source=, key=present or
  // absent, then the note; source_kind_name maps 0 to unknown and 1 to document.
  EXPECT_EQ(request_log_line({"POST", "tarvel-ipc://localhost/mw_cache_get", "https://site.example",
                              std::string(source_kind_name(1)), "call", true}),
            "POST\ttarvel-ipc://localhost/mw_cache_get\torigin=https://site.example\tsource=document\t"
            "key=present\tcall");
  EXPECT_EQ(request_log_line(
                {"OPTIONS", "tarvel-ipc://localhost/x", std::nullopt, std::string(source_kind_name(0)), "preflight"}),
            "OPTIONS\ttarvel-ipc://localhost/x\torigin-absent\tsource=unknown\tkey=absent\tpreflight");
  // An empty origin still counts as present and prints as a bare origin=; with the key flag left
  // out, the line reads key=absent; tabs and line breaks inside fields are escaped so each entry
  // stays on one line.
  EXPECT_EQ(request_log_line({"POST", "u", "", "service-worker", "refused: Command a\nb not allowed\tby ACL"}),
            "POST\tu\torigin=\tsource=service-worker\tkey=absent\trefused: Command a\\nb not allowed\\tby ACL");
  EXPECT_EQ(source_kind_name(2), "shared-worker");
  EXPECT_EQ(source_kind_name(4), "service-worker");

  // Each of \r\n, \n and \r becomes one escaped \n, so the CR LF followed by LF gives two, and the
  // tab is escaped too.
  EXPECT_EQ(dialog_log_line("Error", "First line.\r\n\nSecond\tpart.\rEnd"),
            "Error\tFirst line.\\n\\nSecond\\tpart.\\nEnd");
  EXPECT_EQ(opener_log_line("mailto:someone@example.com"), "mailto:someone@example.com");
}

}  // namespace
}  // namespace tarvel::platform
