/* Stands in for the game engine in the Windows tests: writes what it was started with (its
   arguments after its own name, TARVEL_URL, TARVEL_TOKEN and its working folder) as one JSON
   object in UTF-8 to the file that FAKE_ENGINE_OUT names, under a temporary name renamed into
   place, so a reader never sees half of it. With FAKE_ENGINE_HOLD set it holds its main pack
   open (shared for reading only, as an engine may) from before that until the file that
   FAKE_ENGINE_HOLD names is gone. */
#include <windows.h>
#include <shellapi.h>

#include <stdio.h>
#include <stdlib.h>

static void put_text(FILE* f, const wchar_t* s) {
  if (!s) {
    fputs("null", f);
    return;
  }
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, NULL, 0, NULL, NULL);
  char* u = malloc(n > 0 ? (size_t)n : 1);
  if (!u || n <= 0) exit(3);
  WideCharToMultiByte(CP_UTF8, 0, s, -1, u, n, NULL, NULL);
  fputc('"', f);
  for (const unsigned char* p = (const unsigned char*)u; *p; ++p) {
    if (*p == '"' || *p == '\\') fprintf(f, "\\%c", *p);
    else if (*p < 0x20) fprintf(f, "\\u%04x", *p);
    else fputc(*p, f);
  }
  fputc('"', f);
  free(u);
}

static wchar_t* env(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, NULL, 0);
  if (n == 0) return NULL;
  wchar_t* v = malloc(n * sizeof(wchar_t));
  if (!v) exit(3);
  GetEnvironmentVariableW(name, v, n);
  return v;
}

int main(void) {
  wchar_t* out = env(L"FAKE_ENGINE_OUT");
  if (!out) return 2;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  wchar_t cwd[32768];
  if (!argv || !GetCurrentDirectoryW(32768, cwd)) return 3;

  /* The pack follows "--main-pack". */
  wchar_t* hold = env(L"FAKE_ENGINE_HOLD");
  HANDLE pack = INVALID_HANDLE_VALUE;
  if (hold && argc > 2) {
    pack = CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (pack == INVALID_HANDLE_VALUE) return 6;
  }

  size_t len = wcslen(out);
  wchar_t* part = malloc((len + 6) * sizeof(wchar_t));
  if (!part) return 3;
  wcscpy(part, out);
  wcscat(part, L".part");
  FILE* f = _wfopen(part, L"wb");
  if (!f) return 4;
  fputs("{\"args\": [", f);
  for (int i = 1; i < argc; ++i) {
    if (i > 1) fputs(", ", f);
    put_text(f, argv[i]);
  }
  fputs("], \"url\": ", f);
  put_text(f, env(L"TARVEL_URL"));
  fputs(", \"token\": ", f);
  put_text(f, env(L"TARVEL_TOKEN"));
  fputs(", \"cwd\": ", f);
  put_text(f, cwd);
  fputs("}", f);
  if (fclose(f) != 0) return 4;
  if (!MoveFileExW(part, out, MOVEFILE_REPLACE_EXISTING)) return 5;
  if (pack != INVALID_HANDLE_VALUE) {
    for (int i = 0; i < 1200 && GetFileAttributesW(hold) != INVALID_FILE_ATTRIBUTES; ++i) Sleep(50);
    CloseHandle(pack);
  }
  return 0;
}
