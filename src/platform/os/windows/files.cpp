// The Windows half of platform/files.h: wide paths throughout; a rename replaces its target.
#include "platform/os/files.h"

#include <windows.h>

#include <vector>

#include "platform/os/windows/listing_entry.h"
#include "platform/os/windows/wide.h"

namespace tarvel::platform {
namespace {

// Below this count converting the names costs less than spreading the work over threads.
constexpr std::size_t kSlicedListing = 4096;
constexpr std::size_t kSlicedRemoval = 1024;

void run_sliced(std::size_t n, std::size_t min_sliced, const SliceRunner& slices,
                const std::function<void(std::size_t, std::size_t)>& fn) {
  if (slices && n >= min_sliced) slices(n, fn);
  else fn(0, n);
}

// A handle for metadata only; links are followed and folders open too.
HANDLE open_meta(const std::filesystem::path& path, DWORD access) {
  return CreateFileW(path.c_str(), access, win::kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                     nullptr);
}

bool is_dot(const wchar_t* name) { return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0)); }

// Calls each(entry) for every entry of the folder but "." and ".."; false when it cannot be opened.
template <class Each>
bool each_entry(const std::filesystem::path& folder, Each each) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                 FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return false;
  do {
    if (!is_dot(data.cFileName)) each(data);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return true;
}

bool is_folder(const std::filesystem::path& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// std::filesystem reports the C runtime's errno here, which is no system error code: the
// folder calls are made directly, and give the system's own code (0 when done).
DWORD create_folders_code(const std::filesystem::path& path) {
  if (path.empty() || CreateDirectoryW(path.c_str(), nullptr)) return 0;
  DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS) return is_folder(path) ? 0 : err;
  const std::filesystem::path parent = path.parent_path();
  if (err != ERROR_PATH_NOT_FOUND || parent.empty() || parent == path) return err;
  if (const DWORD up = create_folders_code(parent)) {
    // A file on the way: the path cannot be found, as the system says for it.
    return up == ERROR_ALREADY_EXISTS ? ERROR_PATH_NOT_FOUND : up;
  }
  if (CreateDirectoryW(path.c_str(), nullptr)) return 0;
  err = GetLastError();
  return err == ERROR_ALREADY_EXISTS && is_folder(path) ? 0 : err;
}

// Clears the read-only attribute of the entry itself (a link's own, never its target's); the
// others stay. False when it had none or it could not be cleared.
bool clear_read_only(const std::filesystem::path& path, DWORD attrs) {
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_READONLY)) return false;
  HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, win::kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  constexpr DWORD kSettable = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                              FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  FILE_BASIC_INFO info{};  // times of 0 stay as they are
  info.FileAttributes = (attrs & kSettable) ? (attrs & kSettable) : FILE_ATTRIBUTE_NORMAL;
  const bool done = SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info);
  CloseHandle(h);
  return done;
}

// A read-only file refuses deletion, which POSIX never asks of a file: the attribute goes first.
DWORD delete_file_code(const std::filesystem::path& path) {
  if (DeleteFileW(path.c_str())) return 0;
  const DWORD err = GetLastError();
  if (err == ERROR_ACCESS_DENIED && clear_read_only(path, GetFileAttributesW(path.c_str())) &&
      DeleteFileW(path.c_str()))
    return 0;
  return err;
}

// A link (reparse point) is removed itself, never what it leads to; a read-only entry loses the
// attribute and goes too. Goes on past a failure and gives the first.
DWORD remove_tree_code(const std::filesystem::path& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? 0 : err;
  }
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return delete_file_code(path);
  DWORD first = 0;
  if (!(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    std::vector<std::wstring> names;
    each_entry(path, [&](const WIN32_FIND_DATAW& d) { names.emplace_back(d.cFileName); });
    for (const auto& name : names)
      if (const DWORD err = remove_tree_code(path / name); err && !first) first = err;
  }
  if (!RemoveDirectoryW(path.c_str())) {
    DWORD err = GetLastError();
    if (err == ERROR_ACCESS_DENIED && clear_read_only(path, attrs) && RemoveDirectoryW(path.c_str())) err = 0;
    if (err && !first) first = err;
  }
  return first;
}

}  // namespace

Result<void> create_folders(const std::filesystem::path& path) {
  if (const DWORD err = create_folders_code(path)) return fail(os_error_text(static_cast<int>(err)));
  return ok();
}

Result<void> remove_tree(const std::filesystem::path& path) {
  if (const DWORD err = remove_tree_code(path)) return fail(os_error_text(static_cast<int>(err)));
  return ok();
}

Result<void> append_file(const std::filesystem::path& path, std::string& out, bool mark_used) {
  auto file = File::open_read(path, OpenRead::NeverWait);
  if (!file) return fail(file.error());
  auto info = file->info();
  if (!info) return fail(info.error());
  if (info->kind != FileKind::Regular)
    return fail(os_error_text(info->kind == FileKind::Folder ? ERROR_ACCESS_DENIED : ERROR_INVALID_FUNCTION));
  if (auto r = file->append_up_to(out, info->size); !r) return r;
  if (mark_used) file->mark_used();
  return ok();
}

namespace {

// Windows 10's value; the SDK headers here hide it behind a version test that never passes.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// The rename of POSIX systems: the name moves over the target even while someone holds the
// target open (shared for deletion); the holder keeps reading the old file.
bool posix_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  const std::wstring target = std::filesystem::absolute(to, ec).native();
  if (ec) return false;
  HANDLE h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, win::kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::copy(target.begin(), target.end(), info->FileName);
  const bool done = SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size()));
  CloseHandle(h);
  return done;
}

}  // namespace

Result<void> replace_file_unflushed(const std::filesystem::path& from, const std::filesystem::path& to) {
  return rename_file(from, to);
}

Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The C runtime's rename fails when the target exists; the program relies on replacing it.
  constexpr ULONGLONG kBriefHold = 500, kReadersHold = 30000;
  const ULONGLONG start = GetTickCount64();
  ULONGLONG patience = kBriefHold;
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return ok();
    const DWORD err = GetLastError();
    // A target held open refuses the plain replacement.
    if (err == ERROR_ACCESS_DENIED && posix_rename(from, to)) return ok();
    if (err != ERROR_ACCESS_DENIED || is_folder(to)) return fail(os_error_text(static_cast<int>(err)));
    // Where the system has no POSIX rename, any handle on the target refuses it. Holders that
    // share deletion are readers such as a cache get, each gone soon; but a steady stream of
    // them on a loaded machine (Wine) kept the name taken for seconds, so they get a long
    // while. Any other holder (a game with its pack open) may keep it for good. Asked once:
    // the question is an open of the target too, and renames into one name asking it at every
    // try held each other off.
    if (GetTickCount64() - start >= patience) {
      if (patience == kBriefHold && check_replaceable(to)) patience = kReadersHold;
      else return fail(os_error_text(static_cast<int>(err)));
    }
    Sleep(attempt < 10 ? 1 : 10);
  }
}

Result<void> check_replaceable(const std::filesystem::path& path) {
  // What a replacing rename needs of the target: an open for deletion, which a holder that
  // does not share deletion refuses. A link is looked at itself.
  HANDLE h = CreateFileW(path.c_str(), DELETE, win::kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return ok();
    return fail(os_error_text(static_cast<int>(err)));
  }
  CloseHandle(h);
  return ok();
}

Result<void> remove_file(const std::filesystem::path& path) {
  if (const DWORD err = delete_file_code(path)) return fail(os_error_text(static_cast<int>(err)));
  return ok();
}

bool exists(const std::filesystem::path& path) {
  HANDLE h = open_meta(path, FILE_READ_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

Result<FileInfo> file_info(const std::filesystem::path& path) {
  HANDLE h = open_meta(path, FILE_READ_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) return fail(last_os_error());
  auto info = win::handle_info(h);
  CloseHandle(h);
  return info;
}

bool set_modified(const std::filesystem::path& path, FileTime t) {
  HANDLE h = open_meta(path, FILE_WRITE_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) return false;
  const FILETIME ft = win::to_filetime(t);
  const bool done = SetFileTime(h, nullptr, nullptr, &ft);
  CloseHandle(h);
  return done;
}

// Whether a file may run is not a bit of the file on Windows.
Result<void> make_executable(const std::filesystem::path&) { return ok(); }

bool list_files(const std::filesystem::path& folder, const std::function<void(FolderEntry&&)>& each,
                const SliceRunner& slices) {
  // The folder listing itself carries size and time; only the names' conversion is left.
  struct Raw {
    std::wstring name;
    std::uint64_t size;
    FILETIME modified;
  };
  std::vector<Raw> raw;
  const bool opened = each_entry(folder, [&](const WIN32_FIND_DATAW& d) {
    if (!win::is_listed_file(d.dwFileAttributes, d.dwReserved0)) return;
    raw.push_back(Raw{d.cFileName, static_cast<std::uint64_t>(d.nFileSizeHigh) << 32 | d.nFileSizeLow, d.ftLastWriteTime});
  });
  if (!opened) return false;
  std::vector<FolderEntry> entries(raw.size());
  run_sliced(raw.size(), kSlicedListing, slices, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      entries[i] = FolderEntry{win::to_utf8(raw[i].name), raw[i].size, win::from_filetime(raw[i].modified)};
  });
  for (auto& e : entries) each(std::move(e));
  return true;
}

std::optional<std::vector<std::string>> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  if (!each_entry(folder, [&](const WIN32_FIND_DATAW& d) { names.push_back(win::to_utf8(d.cFileName)); }))
    return std::nullopt;
  return names;
}

std::vector<bool> remove_files(const std::vector<std::filesystem::path>& paths, const SliceRunner& slices) {
  std::vector<char> done(paths.size(), 0);
  run_sliced(paths.size(), kSlicedRemoval, slices, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) done[i] = DeleteFileW(paths[i].c_str()) != 0;
  });
  return std::vector<bool>(done.begin(), done.end());
}

}  // namespace tarvel::platform
