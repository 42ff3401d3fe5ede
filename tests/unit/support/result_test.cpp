#include <gtest/gtest.h>

#include "support/result.h"

using namespace tarvel;

TEST(OsErrorText, MessageThenCode) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
}

TEST(ResultType, FailCarriesText) {
  Result<int> r = fail("no home folder");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no home folder");
  Result<void> v = ok();
  EXPECT_TRUE(v);
}
