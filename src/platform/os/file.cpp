// The portable part of platform/file.h: whole reads built on each half's read_some.
#include "platform/os/file.h"

#include "platform/os/files.h"

#include <limits>

namespace tarvel::platform {

Result<File> File::create_fresh(const std::filesystem::path& path, unsigned permissions) {
  auto made = create_new(path, permissions);
  if (made) return made;
  // Usually a leftover of an earlier run; removing a link removes the link alone.
  (void)remove_file(path);
  return create_new(path, permissions);
}

Result<void> File::append_up_to(std::string& out, std::uint64_t size) {
  const std::size_t start = out.size();
  const auto want = static_cast<std::size_t>(size);
  out.resize(start + want);
  std::size_t have = 0;
  while (have < want) {
    auto n = read_some(out.data() + start + have, want - have);
    if (!n) {
      out.resize(start);
      return fail(n.error());
    }
    if (*n == 0) break;
    have += *n;
  }
  out.resize(start + have);
  return ok();
}

Result<void> File::append_rest(std::string& out, ReadEnd end) {
  return append_rest_up_to(out, std::numeric_limits<std::uint64_t>::max(), end);
}

Result<void> File::append_rest_up_to(std::string& out, std::uint64_t limit, ReadEnd end) {
  const std::size_t start = out.size();
  // Most files read here are small: one read into a stack buffer often holds the whole file,
  // which saves the zero-filled buffer (and with short_read, the size query and a last read).
  char buf[8192];
  for (bool first = true;; first = false) {
    auto n = read_some(buf, sizeof buf);
    if (!n) {
      out.resize(start);
      return fail(n.error());
    }
    if (*n == 0) return ok();
    if (out.size() - start + *n > limit) {
      out.resize(start);
      return fail("the file holds more than " + std::to_string(limit) + " bytes");
    }
    out.append(buf, *n);
    if (first && end == ReadEnd::ShortRead && *n < sizeof buf) return ok();
  }
}

}  // namespace tarvel::platform
