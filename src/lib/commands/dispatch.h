#pragma once
// The one command handler: the platform's bridge hands it every call that passed the
// permission check, on the main thread.
#include "platform/invoke.h"

namespace tarvel::commands {

// Takes the call when its command is one of the twelve (names compared byte for byte) and
// answers it exactly once: the three inline commands before returning, the nine task
// commands later from another thread. JSON arguments that came as text are parsed where the
// command runs (a task's on the blocking pool); a text that does not parse is answered with
// its parse error. Returns false, leaving the call unanswered, for any other name whose
// arguments parse; the caller then rejects it with "Command {} not found".
bool dispatch_command(platform::Call call);

}  // namespace tarvel::commands
