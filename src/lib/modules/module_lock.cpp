#include "lib/modules/module_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "lib/modules/files.h"
#include "lib/modules/registry.h"
#include "support/data_folder.h"

namespace tarvel {
namespace {
Result<ModuleLock> take(std::string_view id, bool wait) {
  auto data = data_folder();
  if (!data) return fail(data.error());
  if (!is_module_id(id)) return fail("not a module id: " + std::string(id));
  std::string folder = *data + "/modules/.locks";
  if (auto r = modules_files::create_folders(folder); !r) return fail(r.error());
  std::string path = folder + "/" + std::string(id);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(last_os_error());
  for (;;) {
    if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return ModuleLock(fd);
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return ModuleLock();
    return fail(os_error_text(e));
  }
}
}  // namespace

ModuleLock& ModuleLock::operator=(ModuleLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

ModuleLock::~ModuleLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ModuleLock> lock_module(std::string_view id) { return take(id, true); }
Result<ModuleLock> try_lock_module(std::string_view id) { return take(id, false); }

}  // namespace tarvel
