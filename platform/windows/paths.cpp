#include "platform/windows/paths.h"

namespace platform_windows {

namespace {

// The thread's own current directory: the state Windows itself keeps per
// process, kept here per thread for the threads that asked for one.
thread_local std::string threadFolder;

bool IsAbsolute(std::string_view p) {
  if (p.size() >= 2 && (p[0] == '/' || p[0] == '\\') && (p[1] == '/' || p[1] == '\\')) return true;
  if (p.size() >= 3 && p[1] == ':' && (p[2] == '/' || p[2] == '\\')) return true;
  return false;
}

}  // namespace

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                    nullptr, 0);
  if (n <= 0) {
    // Not UTF-8: take the bytes as text of the system's code page.
    const int m = MultiByteToWideChar(CP_ACP, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(m > 0 ? m : 0), L'\0');
    if (m > 0) MultiByteToWideChar(CP_ACP, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), m);
    return wide;
  }
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n, nullptr,
                        nullptr);
  }
  return utf8;
}

std::wstring SystemPath(const std::string& path) {
  if (threadFolder.empty() || path.empty() || IsAbsolute(path)) return Widen(path);
  if (path[0] == '/' || path[0] == '\\') return Widen(threadFolder.substr(0, 2) + path);  // drive-relative
  return Widen(threadFolder + "\\" + path);
}

const std::string& ThreadFolder() { return threadFolder; }
void SetThreadFolder(std::string folder) { threadFolder = std::move(folder); }

}  // namespace platform_windows

// The destructors of thread_local objects (libstdc++ runs them from a thread
// key of its own) must run before the emulated thread-local storage that
// holds those objects is freed (freed from a thread key as well): the keys'
// destructors run in the order the keys were made, so libstdc++'s key is made
// first, before any thread-local storage is used.
extern "C" int __cxa_thread_atexit(void (*destructor)(void*), void* object, void* dso);
extern "C" char __dso_handle;

namespace {

void Nothing(void*) {}

struct ThreadExitOrder {
  ThreadExitOrder() {
    static char anchor;
    __cxa_thread_atexit(&Nothing, &anchor, &__dso_handle);
  }
};

__attribute__((init_priority(101))) const ThreadExitOrder threadExitOrder;

}  // namespace
