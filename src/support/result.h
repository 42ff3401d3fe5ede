#pragma once
// Every failure in this program is a one-line text.
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace tarvel {

template <class T>
using Result = tl::expected<T, std::string>;

// Result<void> success value: `return ok();`
inline Result<void> ok() { return {}; }

// `return fail("text");` works for any Result<T>.
inline tl::unexpected<std::string> fail(std::string text) { return tl::unexpected<std::string>(std::move(text)); }

// "<system message> (os error <code>)", as the operating system reports a failure.
std::string os_error_text(int code);

// os_error_text(errno) at the point of the call.
std::string last_os_error();

}  // namespace tarvel
