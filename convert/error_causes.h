// The plain-language line that follows a log line carrying an engine or
// system error number: the file concerned and what the number means.
//
// The conversion's error lines name a step ("OpenIFile failed error: 12");
// the code that logs one passes the error along with it (LogErrorLine): the
// step tells which file of the table it concerns (the old pair "T", the new
// pair "_T", one of their files), the number tells the cause. Where the
// number stands for a failed system call, the engine names the file that
// call was made on (isam::CallerSystemFile), and that name is the one shown:
// a step of one file may have written another's pages back (a read of the
// old file, the new PatientComments set's pages while PatientCase converts).
// All of the causes are in one table in error_causes.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Which file a kind of error line concerns.
enum class ErrorFile {
  kOldPair,           // T.dat or T.idx
  kOldData,           // T.dat
  kOldIndex,          // T.idx
  kNewPair,           // _T.dat or _T.idx
  kNewData,           // _T.dat
  kNewIndex,          // _T.idx
  kNewCommentsPair,   // _PatientComments.dat or .idx (a comment a patient case adds)
  kNewCommentsData,   // _PatientComments.dat
  kNewCommentsIndex,  // _PatientComments.idx
  kNotNamed,          // another line ending in "error: %d": the file is not known
};

struct ErrorLine {
  ErrorFile file = ErrorFile::kOldPair;
  int number = 0;
  bool systemCode = false;  // the number is the engine's systemCode cell
  // Set: the cause in words, where no engine number tells it.
  const char* cause = nullptr;
  // The engine's systemCode cell right after the failure, when it was read
  // then (calls made since may have changed the cell); -2: read it when the
  // line is logged.
  int systemCodeCell = -2;
  // The same for the file the engine names for a failed system call
  // (isam::CallerSystemFile); nullopt: read it when the line is logged.
  std::optional<std::string> systemFileCell = std::nullopt;
  // Set: the files named are this table's, not those of the table being
  // converted (a set that another table's conversion closes).
  const char* table = nullptr;
};

// The error of a record the new set refused ("<prefix> %d not added error:
// %d"): a refused key concerns the index file, a record mark the data file,
// anything else may be either; `comment`: the record is a claim-form comment
// added to the new PatientComments set.
ErrorLine RefusedRecordError(int number, bool comment);

// The cause of an operating-system error code; nullptr when the table has
// none.
const char* SystemErrorCause(int code);

// "  <file>: <cause>" for an error line of table `table` (empty: the line
// names no file) in the current folder; `systemCode` is the engine's
// systemCode cell after the failed call (-1 when there is no engine), used
// where the engine number stands for a failed system call, and so is
// `systemFile`, the file that call was made on (empty: not known; the step
// tells the file then). A missing file of the old pair is named exactly.
std::string ExplainErrorLine(const ErrorLine& line, std::string_view table, int systemCode,
                             std::string_view systemFile = {});
