#pragma once
// An exclusive lock between processes, named by a file (made 0600 when absent). The lock
// belongs to the open file: a second lock of the same path in this process contends like
// another process would. It is let go when the FileLock goes out of scope.
#include <filesystem>

#include "platform/os/file.h"
#include "support/result.h"

namespace tarvel::platform {

class FileLock {
 public:
  FileLock() = default;
  // Waits for the lock.
  static Result<FileLock> take(const std::filesystem::path& path);
  // Does not wait: a lock that is not held() when another holder has it.
  static Result<FileLock> try_take(const std::filesystem::path& path);

  bool held() const { return file_.is_open(); }

  // Removes the lock's file when nobody holds the lock: true when it is gone (or was absent),
  // false when it is held. A taker that opened the file before it went takes the lock again
  // on the path's new file, so removing never lets two holders in.
  static Result<bool> remove_if_free(const std::filesystem::path& path);

 private:
  explicit FileLock(File file) : file_(std::move(file)) {}
  static Result<FileLock> lock(const std::filesystem::path& path, bool wait);
  File file_;
};

}  // namespace tarvel::platform
