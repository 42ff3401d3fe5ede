// The default window icon's size, apart from any window.
#include <gtest/gtest.h>

#include "platform/windows/window_icon.h"

namespace tarvel::platform::win {
namespace {

TEST(Sizes, IconEdge) {
  EXPECT_EQ(default_icon_edge(48), 48);
  EXPECT_EQ(default_icon_edge(32), 32);
  EXPECT_EQ(default_icon_edge(0), 32);
  EXPECT_EQ(default_icon_edge(-5), 32);
}

}  // namespace
}  // namespace tarvel::platform::win
