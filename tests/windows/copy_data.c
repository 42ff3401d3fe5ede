/* Sends the running instance's window one WM_COPYDATA of a given size, as a later start
   does: copy_data <bytes> [dwData] [time-out in ms, 10000]. Prints the send's result and answer; exit code 0 when
   the window answered, 1 when the send failed or timed out, 2 when no window was found. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc < 2) return 3;
  const DWORD size = (DWORD)strtoul(argv[1], NULL, 10);
  const ULONG_PTR kind = argc > 2 ? (ULONG_PTR)strtoul(argv[2], NULL, 10) : 1543;
  const UINT timeout = argc > 3 ? (UINT)strtoul(argv[3], NULL, 10) : 10000;
  HWND target = FindWindowW(L"app.tarvel-sic", L"app.tarvel-siw");
  if (!target) {
    puts("no window");
    return 2;
  }
  char* payload = malloc(size ? size : 1);
  if (!payload) return 3;
  memset(payload, 'a', size);
  COPYDATASTRUCT data = {kind, size, payload};
  DWORD_PTR answer = 0;
  LRESULT sent = SendMessageTimeoutW(target, WM_COPYDATA, 0, (LPARAM)&data, SMTO_NORMAL, timeout, &answer);
  printf("sent %ld answer %lu error %lu\n", (long)sent, (unsigned long)answer, sent ? 0ul : GetLastError());
  free(payload);
  return sent ? 0 : 1;
}
