// The power trace: what the preloaded library records of a run with
// DB2_POWER_TRACE=<file> set, so that a test can rebuild what a disk would
// hold had the power gone at any point of it. The recorder
// (power_record.cpp) writes it; the power-loss test reads it.
//
// The file is a sequence of events in the order the calls returned. Each
// event is one line of fields separated by a tab and ended by "\n"; a write's
// bytes follow its line directly:
//
//   D <path>                  a folder present when the run started
//   I <id> <path>             a file present when the run started
//   C <id> <path>             a file created (an entry added to its folder)
//   W <id> <offset> <count>   <count> bytes written at <offset>; the bytes follow
//   T <id> <length>           the file cut (or grown) to <length> bytes
//   F <id>                    the file's data flushed (fsync, fdatasync)
//   G <path>                  the folder's entries flushed (fsync on the folder)
//   R <from> <to>             an entry renamed, replacing <to> if it was there
//   U <path>                  a file's entry removed
//   M <path>                  a folder created
//   X <path>                  a folder removed
//   ? <text>                  a call the model cannot follow (a renamed folder,
//                             a hard or symbolic link, a descriptor the recorder
//                             did not see opened): the trace is not to be trusted
//
// <id> numbers the files (inodes) from 1 in the order the recorder first saw
// them; <offset>, <count> and <length> are decimal. A <path> is relative to
// the folder the process started in (that folder itself is "."), with "/"
// between names; calls on paths outside it are not recorded. Writes through
// stdio streams are not seen (glibc does not route them through the
// interposed calls): the status log "ISAMSTAT.LOG" is missing from the
// trace.
#pragma once

namespace power_trace {

inline constexpr char kFolderAtStart = 'D';
inline constexpr char kFileAtStart = 'I';
inline constexpr char kCreate = 'C';
inline constexpr char kWrite = 'W';
inline constexpr char kTruncate = 'T';
inline constexpr char kFlushFile = 'F';
inline constexpr char kFlushFolder = 'G';
inline constexpr char kRename = 'R';
inline constexpr char kUnlink = 'U';
inline constexpr char kMakeFolder = 'M';
inline constexpr char kRemoveFolder = 'X';
inline constexpr char kUntraceable = '?';

inline constexpr char kEnvironmentName[] = "DB2_POWER_TRACE";

}  // namespace power_trace
