// Installations and uninstallations of one module at once, against the local test site.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "common/test_site.h"
#include "lib/modules/install.h"
#include "lib/modules/listing.h"
#include "lib/modules/registry.h"
#include "lib/modules/shortcut.h"
#include "support/png.h"
#include "test_util.h"

namespace tarvel {
namespace {
namespace fs = std::filesystem;

// Eight threads run six rounds each against one module id, mixing installs and uninstalls, and the
// test expects every call to succeed and to leave no lock file, folder or shortcut half made.
TEST(SideBySide, InstallsAndUninstallsOfOneModuleTakeTurns) {
  test::TempHome home;
  testing::TestSite site(443);
  TARVEL_REQUIRE_SITE(site);
  support::RgbaImage image;
  image.width = image.height = 4;
  // A 4 by 4 RGBA image needs 4 * 4 * 4 = 64 bytes; the one encoded PNG is then served for both
  // icon sizes.
  image.pixels.assign(64, '\x7f');
  const std::string png = support::png_encode_rgba(image).value();
  site.set("/m/icon-512.png", 200, png);
  site.set("/m/icon-192.png", 200, png);
  const std::string u = site.url();
  const modules::InstallRequest request{"side", "Side", "app", "1", u + "/m", u + "/m/play", u + "/m/start",
                                        u + "/m/icon-512.png", "t", std::nullopt};
  const auto folder = home.data() / "modules" / "side";
  const auto lock_file = home.data() / "modules" / ".locks" / "side";
  const auto link = fs::path(modules::shortcut_path("Side").value());

  // A failed installation leaves its lock file behind no more than its module.
  site.set("/m/icon-192.png", 404, "");
  EXPECT_FALSE(modules::install_from_request(request));
  EXPECT_FALSE(fs::exists(lock_file));
  // With the icon served again, the threaded installs below can complete.
  site.set("/m/icon-192.png", 200, png);

  constexpr int kThreads = 8, kRounds = 6;
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // In every round the four threads whose t has the same parity as i install and the other
        // four uninstall; thread 0 starts by installing and thread 1 by uninstalling.
        const bool installs = (t + i) % 2 == 0;
        // An uninstall may run before any install has finished, so removing an absent module must
        // also count as success.
        auto done = installs ? modules::install_from_request(request) : modules::uninstall_module("side");
        if (done) continue;
        // The mutex is taken only on failure, to guard the shared vector.
        std::lock_guard<std::mutex> hold(mutex);
        failures.push_back((installs ? "install: " : "uninstall: ") + done.error());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Comparing against an empty vector prints every collected error text if any call failed.
  EXPECT_EQ(failures, std::vector<std::string>{});
  // Whichever came last, the module is whole or gone.
  if (fs::exists(folder)) {
    EXPECT_TRUE(modules::read_module("side"));
    EXPECT_TRUE(fs::exists(link));
  } else {
    EXPECT_FALSE(fs::exists(link));
  }
  // This last uninstall must succeed whichever state the threads left, and must clear the folder,
  // the shortcut and the lock file alike.
  ASSERT_TRUE(modules::uninstall_module("side"));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(link));
  EXPECT_FALSE(fs::exists(lock_file));
}

}  // namespace
}  // namespace tarvel
