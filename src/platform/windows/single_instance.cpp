// The Windows half of platform/single_instance.h, first form: the lock is a file lock held
// for the life of the process, as on POSIX. The channel to the running instance (a hidden
// window answering WM_COPYDATA) comes with the Windows desktop backend; until then a later
// start finds no instance to hand its arguments to.
#include "platform/single_instance.h"

#include <mutex>

#include "platform/file_lock.h"

namespace tarvel::platform {

struct InstanceServer::Impl {};

InstanceServer::InstanceServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstanceServer::~InstanceServer() = default;

Result<std::unique_ptr<InstanceServer>> InstanceServer::listen(const std::string&, Handler) {
  return fail("the single-instance channel is not built on Windows yet");
}

bool send_to_running_instance(const std::string&, std::uint64_t, std::string_view, const SendLimits&) { return false; }

}  // namespace tarvel::platform
