#pragma once
// The program's built-in values, fixed at build time.
#include <string_view>

#include "tarvel/build_config.h"

namespace tarvel {

inline constexpr std::string_view SITE = TARVEL_SITE_TEXT;
inline constexpr std::string_view PAYMENT_DOMAIN = TARVEL_PAYMENT_DOMAIN_TEXT;
inline constexpr std::string_view kProductName = TARVEL_PRODUCT_NAME_TEXT;
inline constexpr std::string_view kAppVersion = TARVEL_VERSION_TEXT;
inline constexpr std::string_view kAppIdentifier = TARVEL_IDENTIFIER_TEXT;
inline constexpr std::string_view kUserAgent = "TarvelApp/" TARVEL_VERSION_TEXT;
// Empty in a release build.
inline constexpr std::string_view kTestCaPath = TARVEL_TEST_CA_PATH;

}  // namespace tarvel
