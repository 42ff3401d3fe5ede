#include <gtest/gtest.h>

#include <cerrno>

#include "support/result.h"

using namespace tarvel;

// The text is the system's own (it differs between systems and languages): one line, then the code.
TEST(OsErrorText, MessageThenCode) {
  for (int code : {ENOENT, EACCES}) {
    const std::string text = os_error_text(code);
    const std::string tail = " (os error " + std::to_string(code) + ")";
    ASSERT_TRUE(text.ends_with(tail)) << text;
    const std::string message = text.substr(0, text.size() - tail.size());
    EXPECT_FALSE(message.empty()) << text;
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(message.back(), ' ') << text;
  }
  EXPECT_NE(os_error_text(ENOENT), os_error_text(EACCES));
}

TEST(ResultType, FailCarriesText) {
  Result<int> r = fail("no home folder");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no home folder");
  Result<void> v = ok();
  EXPECT_TRUE(v);
}
