#pragma once
// The navigation rule of every window the application builds.
#include <string>

namespace tarvel::shell {

// True: the window loads the address. False: refused; an http, https, mailto or tel address
// is then handed to the system's default handler (platform/opener.h), whose result is dropped.
// Main thread (any thread is safe: no shared state).
bool navigation_policy(const std::string& url);

}  // namespace tarvel::shell
