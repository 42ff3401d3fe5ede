#pragma once
// One installation or pack refresh per module id at a time, across processes: an flock on
// <data folder>/modules/.locks/<id> (".locks" is never a module id, so listings skip it).
#include <string_view>

#include "support/result.h"

namespace tarvel {

class ModuleLock {
 public:
  ModuleLock() = default;
  explicit ModuleLock(int fd) : fd_(fd) {}
  ModuleLock(ModuleLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ModuleLock& operator=(ModuleLock&& o) noexcept;
  ModuleLock(const ModuleLock&) = delete;
  ModuleLock& operator=(const ModuleLock&) = delete;
  ~ModuleLock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Waits for the lock. The id must be a module id.
Result<ModuleLock> lock_module(std::string_view id);
// Does not wait: a lock that is not held() when another holder has it.
Result<ModuleLock> try_lock_module(std::string_view id);

}  // namespace tarvel
