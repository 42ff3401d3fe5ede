#pragma once
// Every failure in this program is a one-line text.
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <utility>

namespace tarvel {

// tl::expected<T, std::string> that may not be dropped: ignoring a returned Result is a
// warning (an error in this tree's build). Say `(void)f();` where dropping it is meant.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, std::string> {
 public:
  using Base = tl::expected<T, std::string>;
  using Base::Base;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

// Result<void> success value: `return ok();`
inline Result<void> ok() { return {}; }

// `return fail("text");` works for any Result<T>.
inline tl::unexpected<std::string> fail(std::string text) { return tl::unexpected<std::string>(std::move(text)); }

// "<system message> (os error <code>)", as the operating system reports a failure.
std::string os_error_text(int code);

// The same for a std::error_code of the standard library (std::filesystem): errno values of
// generic_category and the system's own codes of system_category both read as the system
// words them (on Windows the errno values are taken back to the system's codes).
std::string os_error_text(const std::error_code& code);

// os_error_text(errno) at the point of the call.
std::string last_os_error();

}  // namespace tarvel
