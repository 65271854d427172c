// The recording mode of the preloaded library: with DB2_POWER_TRACE=<file>
// set, every change to the files and folders below the starting folder is
// appended to that file as a power trace (power_trace.h). The interceptors
// of kill_shim.cpp call these hooks around the real calls; when the mode is
// off every hook returns at once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace power_record {

bool Active();
// Reads the environment and, when asked, records the starting tree.
void Start();

// What a rename, unlink, mkdir or rmdir names, resolved before the call
// (afterwards the entry may be gone).
struct Entry {
  bool inside = false;  // below the starting folder
  bool traceable = true;
  std::string path;
  bool isFolder = false;  // the entry existed and was a folder
};
Entry ResolveEntry(int dirfd, const char* path);

// Before an open: whether the file is to be created by it.
bool WillCreate(int dirfd, const char* path, int flags);
void Opened(int fd, int flags, bool created);
void Closed(int fd);

// Where a write() on `fd` lands; nullopt for a descriptor not followed.
std::optional<std::uint64_t> WriteOffset(int fd);
// `offset` is nullopt when it could not be known before the call.
void Wrote(int fd, std::optional<std::uint64_t> offset, const void* data, std::size_t count);
void Truncated(int fd, std::uint64_t length);
void Flushed(int fd);

void Renamed(const Entry& from, const Entry& to);
void Unlinked(const Entry& entry);
void FolderMade(const Entry& entry);
void FolderRemoved(const Entry& entry);
// A call that changes the tree in a way the model does not follow.
void Untraceable(const Entry& entry, const char* what);

}  // namespace power_record
