// Reads tarvel.exe's resources back the way Windows and the window loader use them, and starts
// the program the way a script does: with pipes for its standard streams, or with none.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The build's path is a Unix one; Wine shows the Unix root as drive Z:.
std::wstring program_path() {
  // TARVEL_EXE is a build-time macro holding the path; "/build/tarvel.exe" becomes
  // "Z:\build\tarvel.exe".
  std::string p = TARVEL_EXE;
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
  std::wstring w(p.begin(), p.end());
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  return w;
}

struct Module {
  // Loads the executable as data and as an image resource, so its resources can be read without
  // running it; h stays null on failure, and the tests assert on it.
  HMODULE h = LoadLibraryExW(program_path().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ~Module() {
    if (h) FreeLibrary(h);
  }
};

// An empty string means no resource with that type, name and exact language; the bytes are copied
// out because LockResource points into the module, which Module frees.
std::string resource_bytes(HMODULE h, LPCWSTR type, LPCWSTR name, WORD lang) {
  HRSRC r = FindResourceExW(h, type, name, lang);
  if (!r) return {};
  HGLOBAL g = LoadResource(h, r);
  const char* p = static_cast<const char*>(LockResource(g));
  return p ? std::string(p, SizeofResource(h, r)) : std::string();
}

// Enumeration callback: the LONG_PTR carries the address of the counter, and returning TRUE keeps
// the enumeration going.
BOOL CALLBACK count_name(HMODULE, LPCWSTR, LPWSTR, LONG_PTR n) {
  ++*reinterpret_cast<int*>(n);
  return TRUE;
}

int resources_of_type(HMODULE h, LPCWSTR type) {
  int n = 0;
  EnumResourceNamesW(h, type, count_name, reinterpret_cast<LONG_PTR>(&n));
  return n;
}

// Every lookup asks for US English exactly, so a resource stored under another language is not
// found.
const WORD kUsEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
// Image sizes in resource order; a group entry stores the size in one byte, so 256 appears as 0,
// hence the % 256 below.
const int kSizes[] = {16, 24, 32, 48, 64, 256};

#pragma pack(push, 2)
// Two-byte packing gives the 14-byte group entry layout: four bytes, two WORDs, a DWORD and a WORD
// id; natural alignment would pad the struct to 16 and shift every entry.
struct GroupEntry {
  BYTE width, height, colors, reserved;
  WORD planes, bit_count;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

TEST(Resources, IconGroupHoldsSixPngImagesInUsEnglish) {
  Module m;
  ASSERT_NE(m.h, nullptr) << GetLastError();
  EXPECT_EQ(resources_of_type(m.h, RT_GROUP_ICON), 1);
  std::string group = resource_bytes(m.h, RT_GROUP_ICON, MAKEINTRESOURCEW(32512), kUsEnglish);
  // A 6-byte header of three WORDs (reserved, type, count) followed by six 14-byte entries: 6 + 84
  // = 90 bytes.
  ASSERT_EQ(group.size(), 6u + 6 * sizeof(GroupEntry));
  WORD head[3];
  std::memcpy(head, group.data(), sizeof head);
  EXPECT_EQ(head[1], 1);  // icons, not cursors
  ASSERT_EQ(head[2], 6);
  for (int i = 0; i < 6; ++i) {
    GroupEntry e;
    std::memcpy(&e, group.data() + 6 + i * sizeof e, sizeof e);
    SCOPED_TRACE("image " + std::to_string(i + 1));
    EXPECT_EQ(e.id, i + 1);
    EXPECT_EQ(e.width, kSizes[i] % 256);
    EXPECT_EQ(e.height, kSizes[i] % 256);
    EXPECT_EQ(e.bit_count, 32);
    std::string image = resource_bytes(m.h, RT_ICON, MAKEINTRESOURCEW(e.id), kUsEnglish);
    ASSERT_EQ(image.size(), e.bytes);
    EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // After the 8-byte signature, IHDR begins with a 4-byte length and a 4-byte type, so width is
    // at bytes 16–19, height at 20–23, bit depth at 24 and colour type at 25.
    std::uint32_t w = 0, h = 0;  // IHDR: big-endian width and height
    for (int k = 0; k < 4; ++k) {
      w = w << 8 | static_cast<unsigned char>(image[16 + k]);
      h = h << 8 | static_cast<unsigned char>(image[20 + k]);
    }
    EXPECT_EQ(w, static_cast<std::uint32_t>(kSizes[i]));
    EXPECT_EQ(h, static_cast<std::uint32_t>(kSizes[i]));
    EXPECT_EQ(image[24], 8);  // bits a channel
    EXPECT_EQ(image[25], 6);  // RGBA
  }
}

TEST(Resources, LoadImageGivesEverySizeOfIcon32512) {
  Module m;
  ASSERT_NE(m.h, nullptr);
  for (int size : kSizes) {
    SCOPED_TRACE(size);
    // With flags 0 the icon is loaded from m.h, choosing the image that matches the requested
    // size.
    HICON icon = static_cast<HICON>(LoadImageW(m.h, MAKEINTRESOURCEW(32512), IMAGE_ICON, size, size, 0));
    ASSERT_NE(icon, nullptr) << GetLastError();
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bm{};
    ASSERT_TRUE(GetObjectW(info.hbmColor, sizeof bm, &bm));
    EXPECT_EQ(bm.bmWidth, size);
    EXPECT_EQ(bm.bmHeight, size);
    EXPECT_EQ(bm.bmBitsPixel, 32);
    // GetIconInfo creates both bitmaps for the caller, so they are deleted along with the icon on
    // each pass.
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  }
}

struct Version {
  std::vector<char> data;
  // The size is queried first and the data read second; on either failure data is emptied, which
  // the tests check with empty().
  Version() {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(program_path().c_str(), &ignored);
    data.resize(size);
    if (size == 0 || !GetFileVersionInfoW(program_path().c_str(), 0, size, data.data())) data.clear();
  }
  void* value(const wchar_t* path, UINT* len) {
    void* p = nullptr;
    // The returned pointer points into data and stays valid only while this Version lives.
    return VerQueryValueW(data.data(), path, &p, len) ? p : nullptr;
  }
};

TEST(Resources, FixedVersionIs26_11_2208_0) {
  Version v;
  ASSERT_FALSE(v.data.empty()) << GetLastError();
  UINT len = 0;
  auto* fixed = static_cast<VS_FIXEDFILEINFO*>(v.value(L"\\", &len));
  ASSERT_NE(fixed, nullptr);
  ASSERT_EQ(len, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // MAKELONG(low, high): ms has 26 in the high word and 11 in the low, and ls has 2208 high and 0
  // low, giving 26.11.2208.0.
  const DWORD ms = MAKELONG(11, 26), ls = MAKELONG(0, 2208);
  EXPECT_EQ(fixed->dwFileVersionMS, ms);
  EXPECT_EQ(fixed->dwFileVersionLS, ls);
  EXPECT_EQ(fixed->dwProductVersionMS, ms);
  EXPECT_EQ(fixed->dwProductVersionLS, ls);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST(Resources, OneNeutralTranslationWithItsTexts) {
  Version v;
  ASSERT_FALSE(v.data.empty());
  UINT len = 0;
  auto* translation = static_cast<WORD*>(v.value(L"\\VarFileInfo\\Translation", &len));
  ASSERT_NE(translation, nullptr);
  // len counts bytes here: one WORD language plus one WORD code page.
  ASSERT_EQ(len, 4u);  // one language/code-page pair
  // Language 0 and code page 1200 written as hex, 0000 and 04b0, form the StringFileInfo key used
  // below.
  EXPECT_EQ(translation[0], 0);
  EXPECT_EQ(translation[1], 1200);
  const std::wstring version(TARVEL_VERSION_TEXT, TARVEL_VERSION_TEXT + std::strlen(TARVEL_VERSION_TEXT));
  EXPECT_EQ(version, L"26.11.2208");
  const struct {
    const wchar_t* field;
    std::wstring text;
  } cases[] = {
      {L"ProductName", L"Tarvel"},
      {L"FileDescription", L"Tarvel"},
      {L"FileVersion", version},
      {L"ProductVersion", version},
      {L"CompanyName", L"The Tarvel makers"},
      {L"LegalCopyright", L"The Tarvel makers"},
  };
  for (const auto& c : cases) {
    std::wstring path = std::wstring(L"\\StringFileInfo\\000004b0\\") + c.field;
    auto* text = static_cast<const wchar_t*>(v.value(path.c_str(), &len));
    // The wide field name is narrowed byte by byte for the failure message.
    ASSERT_NE(text, nullptr) << std::string(c.field, c.field + wcslen(c.field));
    EXPECT_EQ(std::wstring(text), c.text);
  }
}

TEST(Resources, ManifestDeclaresCommonControls6Only) {
  Module m;
  ASSERT_NE(m.h, nullptr);
  EXPECT_EQ(resources_of_type(m.h, RT_MANIFEST), 1);
  std::string manifest = resource_bytes(m.h, RT_MANIFEST, MAKEINTRESOURCEW(1), kUsEnglish);
  ASSERT_FALSE(manifest.empty());
  EXPECT_NE(manifest.find(R"(name="Microsoft.Windows.Common-Controls")"), std::string::npos);
  EXPECT_NE(manifest.find(R"(version="6.0.0.0")"), std::string::npos);
  EXPECT_NE(manifest.find(R"(processorArchitecture="*")"), std::string::npos);
  EXPECT_NE(manifest.find(R"(language="*")"), std::string::npos);
  std::size_t dependencies = 0;
  // Each search restarts one byte past the previous match, so every "<dependency>" is counted
  // once.
  for (auto at = manifest.find("<dependency>"); at != std::string::npos; at = manifest.find("<dependency>", at + 1))
    ++dependencies;
  EXPECT_EQ(dependencies, 1u);
  EXPECT_EQ(manifest.find("trustInfo"), std::string::npos);  // the tool chain's default manifest is gone
}

TEST(Resources, ProgramUsesTheGuiSubsystem) {
  std::ifstream in(std::string(TARVEL_EXE), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // The file must be long enough for the DOS header and the PE header fields read below.
  ASSERT_GT(bytes.size(), 0x200u);
  std::int32_t pe = 0;
  // Offset 0x3c of the DOS header holds the offset of the PE signature.
  std::memcpy(&pe, bytes.data() + 0x3c, 4);
  ASSERT_EQ(bytes.substr(pe, 4), std::string("PE\0\0", 4));
  // Optional header after the 4-byte signature and the 20-byte file header; Subsystem at 68.
  WORD subsystem = 0;
  // 4 + 20 = 24 bytes reach the optional header, where Subsystem sits at offset 68 in both the
  // 32-bit and 64-bit layouts.
  std::memcpy(&subsystem, bytes.data() + pe + 24 + 68, 2);
  EXPECT_EQ(subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

struct Launch {
  // Starts at 0xFFFFFFFF, so a launch that failed never reads as exit code 0 or 1.
  DWORD code = 0xFFFFFFFF;
  std::string out, err;
};

std::string drain(HANDLE h) {
  std::string all;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) all.append(buf, got);
  return all;
}

// Starts tarvel.exe with the arguments; with pipes, its standard output and error are read.
Launch start(const std::wstring& args, bool pipes) {
  Launch run;
  // Inheritable, so the child receives the pipes' write ends.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (pipes) {
    if (!CreatePipe(&out_r, &out_w, &inherit, 1 << 16) || !CreatePipe(&err_r, &err_w, &inherit, 1 << 16)) return run;
    // The read ends are made non-inheritable so the child does not hold them as well.
    SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
    si.dwFlags = STARTF_USESTDHANDLES;
    // The child is given no standard input.
    si.hStdInput = nullptr;
    si.hStdOutput = out_w;
    si.hStdError = err_w;
  }
  std::wstring line = L"\"" + program_path() + L"\" " + args;
  PROCESS_INFORMATION pi{};
  // Handles are inherited only when pipes are used; DETACHED_PROCESS starts the child without a
  // console.
  BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, pipes, DETACHED_PROCESS, nullptr, nullptr, &si, &pi);
  if (pipes) {
    // The parent's copies of the write ends are closed straight away; otherwise drain would never
    // see end of file after the child exits, and would block.
    CloseHandle(out_w);
    CloseHandle(err_w);
  }
  if (ok) {
    if (pipes) {
      // Small outputs: one pipe after the other cannot block the writer.
      run.out = drain(out_r);
      run.err = drain(err_r);
    }
    // Waits at most 60 seconds; a child that is still running reports STILL_ACTIVE as its code.
    WaitForSingleObject(pi.hProcess, 60000);
    GetExitCodeProcess(pi.hProcess, &run.code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  if (pipes) {
    CloseHandle(out_r);
    CloseHandle(err_r);
  }
  return run;
}

// Points to a folder that does not exist, so the request fails.
const wchar_t kMissingRequest[] = L"--install-json Z:\\no\\such\\folder\\request.json";

TEST(StandardStreams, ReplyReachesAPipedStandardOutput) {
  Launch r = start(L"--uninstall no-such-module-xyz", true);
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
  EXPECT_EQ(r.err, "");
}

TEST(StandardStreams, FailureReachesAPipedStandardError) {
  Launch r = start(kMissingRequest, true);
  EXPECT_EQ(r.code, 1u);
  EXPECT_EQ(r.out, "");
  // At least the 8-byte prefix, one message character and the newline.
  ASSERT_GT(r.err.size(), 9u);
  EXPECT_EQ(r.err.substr(0, 8), "Tarvel: ");
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_EQ(r.err.find('\r'), std::string::npos);
  // The first newline is the last character, so the message is exactly one line.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);  // one line
}

TEST(StandardStreams, WithoutStreamsLinesAreDroppedAndTheCodeStays) {
  // Without pipes the output has nowhere to go, but the exit codes must match the piped runs.
  EXPECT_EQ(start(L"--uninstall no-such-module-xyz", false).code, 0u);
  EXPECT_EQ(start(kMissingRequest, false).code, 1u);
}

}  // namespace
