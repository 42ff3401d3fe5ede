// The default window icon from icon group 32512 (this test program carries one, test_icon.rc).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/os/folders.h"

#include "platform/windows/window_icon.h"

namespace tarvel::platform::win {
namespace {

// The test program's own module carries the group, so no module is passed here. Both sides of the
// size check go through default_icon_edge, so a zero or negative system metric is compared against
// the edge it falls back to.
TEST(DefaultIcon, TakenFromTheProgramsGroupAtTheSystemsIconSize) {
  HICON icon = load_default_icon();
  ASSERT_NE(icon, nullptr);
  auto image = icon_pixels(icon);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, default_icon_edge(GetSystemMetrics(SM_CXICON)));
  EXPECT_EQ(image->height, default_icon_edge(GetSystemMetrics(SM_CYICON)));
  // Four bytes per pixel; the loop below treats every fourth byte, starting at index 3, as the
  // alpha value.
  ASSERT_EQ(image->pixels.size(), static_cast<std::size_t>(image->width) * image->height * 4);
  bool opaque = false;
  for (std::size_t i = 3; i < image->pixels.size(); i += 4) opaque |= image->pixels[i] != 0;
  EXPECT_TRUE(opaque) << "the image has no visible pixel";
  DestroyIcon(icon);
}

TEST(DefaultIcon, TarvelExeCarriesTheGroup) {
  // program_folder() is dereferenced without a check, and the program is looked for in that
  // folder's parent; a build without it skips rather than fails.
  const std::filesystem::path exe = program_folder()->parent_path() / "tarvel.exe";
  if (!std::filesystem::exists(exe)) GTEST_SKIP() << "no tarvel.exe in this build";
  // Loaded only as data and image resources, so none of its code runs; the icon is read from this
  // handle.
  HMODULE module = LoadLibraryExW(exe.wstring().c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  HICON icon = load_default_icon(module);
  ASSERT_NE(icon, nullptr);
  auto image = icon_pixels(icon);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, default_icon_edge(GetSystemMetrics(SM_CXICON)));
  // The icon is destroyed before the module that carries it is freed.
  DestroyIcon(icon);
  FreeLibrary(module);
}

TEST(DefaultIcon, NoneWithoutTheGroup) {
  // A module without icon group 32512: no icon, and no error.
  EXPECT_EQ(load_default_icon(GetModuleHandleW(L"kernel32.dll")), nullptr);
  // A null icon gives no pixels rather than an error.
  EXPECT_FALSE(icon_pixels(nullptr).has_value());
}

}  // namespace
}  // namespace tarvel::platform::win
