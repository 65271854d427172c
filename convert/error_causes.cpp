/*
 * Turns the record of an error into one indented line that names a file and says in plain words
 * what went wrong. The wording comes from a ready-made cause, from a system error code or from a
 * table of engine error numbers, and the file name from the kind of file and the table being
 * converted. A separate function builds the record for a refused row, choosing the file by the
 * kind of refusal. Nothing is kept between calls, but naming a missing old file looks at the
 * folder as it is at that moment.
 */
#include "convert/error_causes.h"

#include <cerrno>
#include <cstring>

#include "isam/isam.h"
#include "platform/folders.h"
#include "platform/system_error.h"

namespace {

// One row of the engine table. Where systemCall is true, ExplainErrorLine may append the system's
// own words after the text and may name the file of the failed call, so such a text has to read
// well with ": " and a further reason behind it.
struct Cause {
  int number;
  const char* text;
  bool systemCall;  // a failed system call: the system's cause says more
};

// The engine's error numbers that a conversion can meet, in words that
// complete "<file>: ".
constexpr Cause kEngineCauses[] = {
    {kErrKeyExists,
     "another record already has this key in the new layout (duplicate key); "
     "the record was left out",
     false},
    {kErrBufferPoolAlloc, "out of memory", false},
    {kErrFileNotFound, "the file does not exist", false},
    {kErrBadHeader, "the file is damaged or is not a table file (its header is wrong)", false},
    {kErrNotClosed,
     "the file was not closed cleanly (the practice application may still be "
     "running, or it stopped while writing the file)",
     false},
    {kErrHeaderMarkedC, "the file is marked unusable", false},
    {kErrIndexCreateFailed, "the file could not be created", true},
    {kErrDataCreateFailed, "the file could not be created", true},
    {kErrIndexExists, "the file exists already", false},
    {kErrDataExists, "the file exists already", false},
    {kErrRecordTooShort, "the record length in the file is wrong", false},
    {kErrCloseFailed, "the file could not be closed", true},
    {kErrEndOfFile, "the file ends in the middle of a record", false},
    {kErrZeroPosition, "the file is damaged (its list of deleted records is broken)", false},
    {kErrBeyondEnd, "the file is damaged (its list of deleted records is broken)", false},
    {kErrStackNotDeleted, "the file is damaged (its list of deleted records is broken)", false},
    {kErrAlreadyDeleted, "the file is damaged (its list of deleted records is broken)", false},
    {kErrSeek, "the file could not be read or written", true},
    {kErrShortRead, "the file is shorter than its header says (damaged or cut off)", true},
    {kErrShortWrite, "the disk is full, or the file could not be written", true},
    {kErrReopenFailed, "the file could not be opened again", true},
    {kErrPast4GB, "the file would grow beyond 4 GB", false},
    {kErrNodeSizeTooBig, "its index nodes are larger than this program reads", false},
    {kErrBadConfigVersion2, "the file's header layout is unknown", false},
    {kErrBadConfigVersion, "the file's header layout is unknown", false},
    {kErrSerialWrapped, "the table's serial numbers have run out", false},
    {kErrKeyTooLong, "the file's key length is damaged", false},
    {kErrFlushFailed, "the file could not be written to the disk", true},
    {kErrBadKeyType, "an index uses a key type this program does not read", false},
    {kErrMemberCountMismatch,
     "the index file holds another number of indexes than the table "
     "has (it belongs to another version)",
     false},
    {kErrKeyAttributesDiffer, "an index in the file differs from the table's layout", false},
    {kErrResourceNotFound, "a resource the table needs is missing", false},
    {kErrDefinitionSlotTooBig, "the record schema does not fit the file", false},
    {kErrCorruptIndex, "an index is damaged (ISAMSTAT.LOG names it)", false},
    {kErrRecordMark,
     "the record begins with the mark of a deleted record or of a resource, "
     "so it cannot be stored",
     false},
    {kErrConditionEvaluation, "an index condition could not be evaluated for this record", false},
    {kErrFileSizeLimit, "the file reached its size limit", false},
    {kErrNoExtHeaderMark, "the file is damaged (its extended header mark is missing)", false},
    {kErrHeaderCountMismatch,
     "the file's header copies disagree (damaged, or changed by another "
     "program at the same time)",
     false},
    {kErrSegmentedFile, "the file is a segmented file, which this program does not read", false},
    {kErrShortPageRead, "the file is shorter than its header says (damaged or cut off)", false},
    {kErrOpenFailed, "the file could not be opened", true},
};

// Searches in order, so the first row with the number wins. The pointer leads into the constant
// table and stays valid; null means the number has no row, and the caller then prints the bare
// number.
const Cause* FindEngineCause(int number) {
  for (const Cause& c : kEngineCauses) {
    if (c.number == number) return &c;
  }
  return nullptr;
}

// New files carry the old name with an underscore in front: for table "CPT" the old data file is
// CPT.dat and the new one _CPT.dat. `number` matters only for the old pair.
std::string FileName(ErrorFile file, std::string_view table, int number) {
  const std::string t(table);
  switch (file) {
    case ErrorFile::kOldPair:
      // The open names no file; the folder shows which one is missing.
      if (number == kErrFileNotFound) {
        // The data file is looked at first, so when both are missing only the .dat is named. When
        // both are found, the line falls back to naming the two.
        if (!folders::IsFile(t + ".dat")) return t + ".dat";
        if (!folders::IsFile(t + ".idx")) return t + ".idx";
      }
      return t + ".dat or " + t + ".idx";
    case ErrorFile::kOldData:
      return t + ".dat";
    case ErrorFile::kOldIndex:
      return t + ".idx";
    case ErrorFile::kNewPair:
      return "_" + t + ".dat or _" + t + ".idx";
    case ErrorFile::kNewData:
      return "_" + t + ".dat";
    case ErrorFile::kNewIndex:
      return "_" + t + ".idx";
    case ErrorFile::kNewCommentsPair:
      // The comments files have fixed names, whatever table is being converted.
      return "_PatientComments.dat or _PatientComments.idx";
    case ErrorFile::kNewCommentsData:
      return "_PatientComments.dat";
    case ErrorFile::kNewCommentsIndex:
      return "_PatientComments.idx";
    case ErrorFile::kNotNamed:
      break;
  }
  return t;
}

// True when the file of the cause lines of kind `file` is known without a
// table.
bool NamedWithoutTable(ErrorFile file) {
  // For the other kinds an empty table name would leave only a fragment such as ".dat" or "_.idx",
  // so ExplainErrorLine omits the file name for them.
  return file == ErrorFile::kNewCommentsPair || file == ErrorFile::kNewCommentsData ||
         file == ErrorFile::kNewCommentsIndex;
}

}  // namespace

// `number` is one of the engine's error numbers, and `comment` says that the record was meant for
// the comments files instead of the table's own. A duplicate key in a comment, for example, is put
// down to _PatientComments.idx.
ErrorLine RefusedRecordError(int number, bool comment) {
  // These three concern an index, so the line can name the index file alone; other numbers name
  // the pair.
  const bool key = number == kErrKeyExists || number == kErrConditionEvaluation || number == kErrCorruptIndex;
  ErrorFile file = key ? ErrorFile::kNewIndex : ErrorFile::kNewPair;
  if (comment) file = key ? ErrorFile::kNewCommentsIndex : ErrorFile::kNewCommentsPair;
  // Comes last because it replaces the pair chosen above: a record's leading mark concerns the
  // data file alone.
  if (number == kErrRecordMark) file = comment ? ErrorFile::kNewCommentsData : ErrorFile::kNewData;
  return ErrorLine{file, number, false};
}

// May return null, in which case ExplainErrorLine uses the platform's own message for the code.
const char* SystemErrorCause(int code) { return platform::PlainSystemCause(code); }

// The line is two spaces, the file and ": " where a file can be named, then the cause. A duplicate
// key in the new index of table "CPT" begins "  _CPT.idx: another record already has this key".
std::string ExplainErrorLine(const ErrorLine& line, std::string_view table, int systemCode,
                             std::string_view systemFile) {
  // A table set in the line itself takes precedence over the caller's.
  if (line.table != nullptr) table = line.table;
  // Set when the number stands for a failed system call: the file the
  // engine names for it is the one the disk refused.
  bool systemCall = false;
  // A std::string must not be built from a null pointer, hence the test.
  std::string cause = line.cause != nullptr ? line.cause : "";
  const auto systemText = [](int code) -> std::string {
    if (const char* text = SystemErrorCause(code)) return text;
    return platform::SystemErrorMessage(code);
  };
  if (line.cause != nullptr) {
    // Said in words already.
  } else if (line.systemCode) {
    // For these lines only a positive number is a system error code; zero and negative numbers get
    // fixed wording and leave systemCall false, so systemFile is not named for them.
    if (line.number > 0) {
      cause = systemText(line.number);
      systemCall = true;
    } else if (line.number == 0) {
      cause = "the engine refused it (no system error)";
    } else {
      cause = "the engine is not running";
    }
  } else {
    const Cause* c = FindEngineCause(line.number);
    cause = c != nullptr ? c->text : "engine error " + std::to_string(line.number);
    // The systemCode cell is left by the last failed system call, so it
    // only tells about numbers that stand for one.
    systemCall = c != nullptr && c->systemCall;
    // Without a positive code the table's text stands alone, yet systemCall stays true and
    // systemFile can still be named below. With EACCES after kErrOpenFailed the cause reads "the
    // file could not be opened: " and then the system's reason.
    if (systemCall && systemCode > 0) {
      cause += ": ";
      cause += systemText(systemCode);
    }
  }
  std::string text = "  ";
  // The file of the failed call is preferred because it is exact, where FileName may only offer
  // "CPT.dat or CPT.idx". If neither branch applies, the line holds just the cause.
  if (systemCall && !systemFile.empty()) {
    text += systemFile;
    text += ": ";
  } else if (line.file != ErrorFile::kNotNamed && (!table.empty() || NamedWithoutTable(line.file))) {
    text += FileName(line.file, table, line.number);
    text += ": ";
  }
  text += cause;
  return text;
}
