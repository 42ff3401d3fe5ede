#pragma once
// Opens an address in the system's default handler (Linux: GIO). The result is not reported.
#include <functional>
#include <string>

namespace tarvel::platform {

using Opener = std::function<void(const std::string& url)>;

// The process-wide opener; the desktop backend installs the real one, tests a recorder.
void set_opener(Opener opener);
void open_in_default_handler(const std::string& url);

}  // namespace tarvel::platform
