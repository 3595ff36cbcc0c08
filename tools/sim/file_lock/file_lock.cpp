// file_lock [--wait] PATH: opens PATH sharing nothing, so that no other process may read, write,
// move or delete it; prints "locked" and holds it until its standard input ends. With --wait it
// tries again and again (up to 120 s) until PATH exists and nobody else holds it, and so takes it
// the moment its holder lets go. Exit code 0, 1 when PATH could not be taken, 2 for a bad command
// line.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  const bool wait = argc == 3 && std::wcscmp(argv[1], L"--wait") == 0;
  if (argc != 2 && !wait) return 2;
  const wchar_t* path = argv[argc - 1];
  const ULONGLONG give_up = GetTickCount64() + 120'000;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (;;) {
    // Waiting, the file's existence is asked of the file system alone; an open goes through
    // Wine's server, which every program of the prefix shares, and is tried only once it exists.
    if (!wait || GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) {
      file = CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
    }
    if (file != INVALID_HANDLE_VALUE || !wait || GetTickCount64() > give_up) break;
    Sleep(0);  // no pause: whoever waits for the file once a second never comes first
  }
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("cannot open: error %lu\n", GetLastError());
    return 1;
  }
  std::puts("locked");
  std::fflush(stdout);
  char buffer[64];
  DWORD read = 0;
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(input, buffer, sizeof buffer, &read, nullptr) && read > 0) {
  }
  CloseHandle(file);
  return 0;
}
