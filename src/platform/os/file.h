#pragma once
// One open file, closed when it goes out of scope: the only holder of a file descriptor (or
// handle) in this program. Every failure is the system's error text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tarvel::platform {

using FileTime = std::chrono::system_clock::time_point;

enum class FileKind { Regular, Folder, Link, Other };

// Which file a name led to: a file replaced by a rename has another. Zero where unknown.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};

struct FileInfo {
  FileKind kind = FileKind::Other;
  std::uint64_t size = 0;
  FileTime modified;
  FileId id;
};

// How an open for reading treats a named pipe (or device) in the file's place.
enum class OpenRead {
  MayWait,    // waits for a writer, as any reader of a stream would
  NeverWait,  // a pipe cannot hold the caller
};

// How a read of the rest of a file knows it is done.
enum class ReadEnd {
  ZeroRead,   // a read that gives nothing: right for pipes and anything else
  ShortRead,  // a read that gives less than asked: only for a regular file nobody writes
};

class File {
 public:
#ifdef _WIN32
  using Native = void*;
#else
  using Native = int;
#endif

  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  static Result<File> open_read(const std::filesystem::path& path, OpenRead how = OpenRead::MayWait);
  // Created with the permissions (before the umask) when absent, else truncated.
  static Result<File> create(const std::filesystem::path& path, unsigned permissions = 0666);
  // Created only where the name holds nothing: a link there (or a reparse point on Windows)
  // is an error, never followed.
  static Result<File> create_new(const std::filesystem::path& path, unsigned permissions = 0666);
  // As create_new, after removing what the name held: a file that a link planted under the
  // name cannot send the bytes anywhere else.
  static Result<File> create_fresh(const std::filesystem::path& path, unsigned permissions = 0666);
  // For reading and writing, created when absent, never truncated (lock files).
  static Result<File> open_or_create(const std::filesystem::path& path, unsigned permissions);

  bool is_open() const;
  Result<FileInfo> info() const;

  // At most n bytes; 0 at the end of the file.
  Result<std::size_t> read_some(void* buffer, std::size_t n);
  // Appends up to size bytes to out, fewer when the file ends first. On failure out keeps
  // its old size.
  Result<void> append_up_to(std::string& out, std::uint64_t size);
  // Appends the rest of the file to out. On failure out keeps its old size.
  Result<void> append_rest(std::string& out, ReadEnd end = ReadEnd::ZeroRead);
  // As append_rest, failing once the rest holds more than `limit` bytes (a device or a link to
  // one never ends). On failure out keeps its old size.
  Result<void> append_rest_up_to(std::string& out, std::uint64_t limit, ReadEnd end = ReadEnd::ZeroRead);

  Result<void> write_all(std::string_view bytes);
  // Flushed to the disk.
  Result<void> sync();
  // The last-write time becomes now. Not reported: nothing depends on it having worked.
  void mark_used();
  // Closes now and reports the system's failure; going out of scope closes silently.
  Result<void> close();

  // For the OS half's own calls (locks); the file stays owned here.
  Native native() const { return handle_; }

 private:
  explicit File(Native handle) : handle_(handle) {}
#ifdef _WIN32
  Native handle_ = nullptr;
#else
  Native handle_ = -1;
#endif
};

}  // namespace tarvel::platform
