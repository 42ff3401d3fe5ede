/*
 * Unit tests for the desktop shell's startup path: version parsing, the built-in configuration,
 * the brotli-compressed placeholder page, the scripts injected into windows, the setup hook,
 * second-instance handling and how run assembles the application. FakeApp implements platform::App
 * by recording each window it builds, each focus request and the exit code, and by running
 * main-thread work inline, so the shell functions can be driven synchronously. brotli_decode lets
 * the page test read the compressed asset. The data folder is fixed once per process, so every
 * check that depends on it sits in the single SetupHook test.
 */
#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "lib/context/app_context.h"
#include "lib/shell/main_window.h"
#include "lib/shell/startup.h"
#include "platform/bridge_script.h"
#include "support/build_config.h"
#include "platform/os/folders.h"
#include "common/portable.h"

using namespace tarvel;

namespace {

// Records what the shell asks of the application instead of opening real windows; open tracks the
// labels it has built, so focus_window succeeds only for those, which is what drives the
// restore-or-build choice tested in SecondInstance.
class FakeApp : public platform::App {
 public:
  bool focus_window(const std::string& label) override {
    // Focusing a label that was never built fails, which tells the caller it must build the window
    // instead.
    if (!open.count(label)) return false;
    focused.push_back(label);
    return true;
  }
  Result<void> build_window(const platform::WindowSpec& spec) override {
    // With fail_builds set, every build returns this error and records nothing, so the setup
    // hook's failure path can be exercised.
    if (fail_builds) return fail("the window could not be built");
    built.push_back(spec);
    open.insert(spec.label);
    return ok();
  }
  void exit(int code) override { exit_code = code; }
  // Runs the work at once on the calling thread, so anything the shell posts to the main thread
  // has happened by the time the posting call returns.
  void run_on_main(std::function<void()> fn) override { fn(); }

  std::set<std::string> open;
  std::vector<std::string> focused;
  std::vector<platform::WindowSpec> built;
  bool fail_builds = false;
  // Empty until exit is called, so a test can tell "never exited" apart from "exited with 0".
  std::optional<int> exit_code;
};

// Decompresses into a fixed 65536-byte buffer; n goes in as the buffer's capacity and comes back
// as the decoded length, so a page larger than the buffer fails the EXPECT rather than growing it.
std::string brotli_decode(std::string_view in) {
  std::string out(1 << 16, '\0');
  size_t n = out.size();
  EXPECT_EQ(BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &n,
                                    reinterpret_cast<uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  // Trims the unused tail of the buffer so only the decoded bytes remain.
  out.resize(n);
  return out;
}

}  // namespace

// Exactly three numeric fields are accepted, with an optional pre-release after '-' and build
// after '+'; the bad list covers four fields, two fields, a leading zero in a number or in a
// numeric pre-release, an empty pre-release or build, letters, an empty field and the empty
// string.
TEST(SemanticVersion, ParsesTheRules) {
  auto v = context::parse_semantic_version("26.11.2208");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (context::SemanticVersion{26, 11, 2208, "", ""}));
  auto pre = context::parse_semantic_version("1.0.0-rc.1+build.7");
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->pre, "rc.1");
  EXPECT_EQ(pre->build, "build.7");
  for (const char* bad : {"26.11.22.08", "26.11", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "a.b.c", "1..3", ""})
    EXPECT_FALSE(context::parse_semantic_version(bad)) << bad;
  // A failure carries a message that names the rejected text.
  EXPECT_EQ(context::parse_semantic_version("1.2").error(), "not a semantic version: 1.2");
}

TEST(AppContext, HoldsTheBuiltInConfiguration) {
  auto ctx = context::app_context(context::embedded_assets());
  ASSERT_TRUE(ctx) << ctx.error();
  const auto& c = ctx->config;
  EXPECT_EQ(c.product_name, "Tarvel");
  // The configured version string must equal kAppVersion from the build configuration, while
  // package.version below is checked in its parsed semantic form.
  EXPECT_EQ(c.version, kAppVersion);
  EXPECT_EQ(c.identifier, "app.tarvel");
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                      "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(c.declared_windows, 0u);
  EXPECT_TRUE(c.global_page_object);
  EXPECT_FALSE(c.csp);
  EXPECT_EQ(c.capabilities, 0u);
  EXPECT_EQ(c.plugin_settings, 0u);
  EXPECT_EQ(ctx->package.version, (context::SemanticVersion{26, 11, 2208, "", ""}));
  EXPECT_EQ(ctx->package.description, "Tarvel: the whole site as one app");
  EXPECT_EQ(ctx->package.package_name, "tarvel");
  EXPECT_FALSE(ctx->default_window_icon_png.empty());
  // A PNG file starts with one byte followed by the letters "PNG", so bytes 1 to 3 confirm the
  // icon is PNG data.
  EXPECT_EQ(ctx->default_window_icon_png.substr(1, 3), "PNG");
}

// The only embedded asset is /index.html, kept brotli-compressed; once decoded it must be a small
// page that shows a waiting message and immediately replaces its location with SITE.
TEST(AppContext, PlaceholderPageIsStoredCompressedAndSendsToTheSite) {
  auto assets = context::embedded_assets();
  ASSERT_EQ(assets.size(), 1u);
  const auto& page = assets.at("/index.html");
  EXPECT_TRUE(page.brotli);
  std::string want =
      "<!doctype html>\n<meta charset=\"utf-8\">\n<title>Tarvel</title>\n";
  std::string text = brotli_decode(page.bytes);
  EXPECT_EQ(text.substr(0, want.size()), want);
  EXPECT_NE(text.find("<p style=\"font-family: system-ui, sans-serif; padding: 2rem\">Opening Tarvel&hellip;</p>\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("<script>location.replace('" + std::string(SITE) + "')</script>\n"));
  // The exact count of line breaks pins the page to these lines, so any extra content makes the
  // test fail.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
}

TEST(ConfigText, BadConfigurationFailsTheBuild) {
  // Both an empty object and text that is not JSON must be rejected.
  EXPECT_FALSE(context::parse_config("{}"));
  EXPECT_FALSE(context::parse_config("not json"));
}

// The header's second line has no trailing semicolon or line break; init_script starts with ";\n",
// which ends that statement when the two texts are joined into window_init_script.
TEST(PageScriptHeader, TwoLinesThenTheScript) {
  EXPECT_EQ(shell::page_script_header(),
            "window.TarvelApp = Object.freeze({ platform: 'windows', version: '26.11.22.08' });\n"
            "window.__TARVEL_SITE_HOST__ = \"localhost\"");
  std::string full = shell::window_init_script();
  EXPECT_EQ(full, shell::page_script_header() + std::string(shell::init_script()));
  EXPECT_TRUE(shell::init_script().starts_with(";\n"));
}

TEST(BridgeScript, CarriesTheKeyAndDefinesAFrozenObject) {
  // Invoke keys are 64 characters long and differ from call to call.
  std::string key = platform::make_invoke_key();
  EXPECT_EQ(key.size(), 64u);
  EXPECT_NE(key, platform::make_invoke_key());
  std::string s = platform::page_object_script(key, {platform::opener_page_extension()});
  EXPECT_NE(s.find("KEY = '" + key + "';"), std::string::npos);
  EXPECT_NE(s.find("tarvel-ipc://localhost/"), std::string::npos);
  EXPECT_NE(s.find("Object.defineProperty(window, '__TARVEL__'"), std::string::npos);
  EXPECT_NE(s.find("plugin:opener|open_url"), std::string::npos);
  // The document's origin is taken before any page script and written over the page's headers.
  const auto taken = s.find("var ORIGIN = String(window.origin);");
  // copied has no ASSERT of its own; if it is absent it equals npos, the largest value, and the
  // ordering check below fails on its own.
  const auto copied = s.find("copyHeaders(options && options.headers, headers);");
  const auto written = s.find("headers['tarvel-document-origin'] = ORIGIN;");
  ASSERT_NE(taken, std::string::npos);
  ASSERT_NE(written, std::string::npos);
  // The origin must be captured before __TARVEL__ is defined, and the header must be written after
  // the page's headers are copied, so a page-supplied tarvel-document-origin is overwritten rather
  // than kept.
  EXPECT_LT(taken, s.find("Object.defineProperty(window, '__TARVEL__'"));
  EXPECT_LT(copied, written);
}

// The data folder cell is write-once per process: everything about the setup hook is here.
TEST(SetupHook, FixesTheDataFolderAndOpensTheMainWindow) {
  // Points the data home at a fresh temporary folder before setup_app runs, because the data
  // folder is fixed the first time it is resolved.
  tarvel::testing::TempFolder dir("tarvel-setup");
  tarvel::testing::set_data_home(dir.path());
  // The framework's folder: on Windows the roaming known folder, whatever APPDATA says.
  const auto framework_folder = platform::roaming_app_folder();
  ASSERT_TRUE(framework_folder) << framework_folder.error();
  auto app = std::make_shared<FakeApp>();
  shell::install_window_extras();
  // A module that cannot be opened falls back to the main window without a word.
  ::testing::internal::CaptureStderr();
  // --module naming a module that is not installed still succeeds and opens the main window, and
  // nothing is written to stderr.
  ASSERT_TRUE(shell::setup_app(app, {"tarvel", "--module", "not-installed"}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Moving the data home after setup must not move the data folder; both checks compare against
  // values resolved earlier.
  tarvel::testing::set_data_home("/elsewhere");
  EXPECT_EQ(platform::data_folder().value(), *framework_folder);
#ifndef _WIN32
  // Outside Windows, the folder is the temporary data home joined with the identifier app.tarvel.
  EXPECT_EQ(platform::data_folder().value(), dir.path() / "app.tarvel");
#endif
  ASSERT_EQ(app->built.size(), 1u);
  const auto& w = app->built[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, SITE);
  EXPECT_EQ(w.title, "Tarvel");
  // The main window is 1280 by 820, with a minimum of 400 wide and 600 high.
  EXPECT_EQ(std::tie(w.width, w.height, w.min_width, w.min_height), std::make_tuple(1280, 820, 400, 600));
  EXPECT_EQ(w.init_script, shell::window_init_script());
  ASSERT_TRUE(w.navigation);

  // A main window that cannot be built stops the program with 101.
  auto broken = std::make_shared<FakeApp>();
  broken->fail_builds = true;
  ::testing::internal::CaptureStderr();
  // run_setup_hook is expected to print the hook's error after the prefix shown and exit with 101,
  // rather than return the error.
  platform::run_setup_hook([](const platform::AppHandle& a) { return shell::setup_app(a, {"tarvel"}); }, broken);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to setup app: the window could not be built\n");
  EXPECT_EQ(broken->exit_code, 101);
}

TEST(SecondInstance, RestoresTheMainWindowOrBuildsIt) {
  auto app = std::make_shared<FakeApp>();
  // No main window is open yet, so focusing fails and the window is built; the second call then
  // finds it and only focuses it.
  shell::on_second_instance(app, {"tarvel"}, "/cwd");
  ASSERT_EQ(app->built.size(), 1u);
  shell::on_second_instance(app, {}, "");
  EXPECT_EQ(app->built.size(), 1u);
  EXPECT_EQ(app->focused, std::vector<std::string>{"main"});

  ::testing::internal::CaptureStderr();
  // A second instance that asks for a missing module prints a notice and builds nothing more.
  shell::on_second_instance(app, {"tarvel", "--module", "nope"}, "/cwd");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Tarvel: nope is not installed\n");
  EXPECT_EQ(app->built.size(), 1u);
}

TEST(Run, AssemblesTheApplicationFromItsContext) {
  platform::AppBuilder seen;
  platform::AppConfig config;
  // run hands the assembled builder and config to the supplied launcher instead of starting a
  // webview, so the test can inspect both.
  int code = shell::run({"tarvel"}, [&](platform::AppBuilder b, platform::AppConfig c) -> Result<int> {
    seen = std::move(b);
    config = std::move(c);
    return 0;
  });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(seen.plugins.size(), 2u);
  EXPECT_EQ(seen.plugins[0].name, "opener");
  EXPECT_EQ(seen.plugins[1].name, "tarvel");
  EXPECT_TRUE(seen.plugins[1].page_script.empty());
  EXPECT_TRUE(seen.second_instance);
  EXPECT_TRUE(seen.setup_hook);
  EXPECT_EQ(seen.args, std::vector<std::string>{"tarvel"});
  EXPECT_EQ(config.identifier, "app.tarvel");
  EXPECT_TRUE(config.global_page_object);
  EXPECT_EQ(config.assets.count("/index.html"), 1u);

  ::testing::internal::CaptureStderr();
  // A launcher error becomes exit code 101, with the message written to stderr after the app's
  // prefix.
  code = shell::run({"tarvel"}, [](platform::AppBuilder, platform::AppConfig) -> Result<int> {
    return fail("failed to initialize GTK: cannot open display");
  });
  EXPECT_EQ(code, 101);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "the Tarvel app could not start: failed to initialize GTK: cannot open display\n");
}
