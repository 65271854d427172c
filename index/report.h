// ReportIndexError: the one report routine of the index trees. It writes the
// message to the status log (with the message number appended unless 0),
// then "<index file name> [<member number>]" with the error number appended,
// marks the host header for rebuild (updmrk 0x52) and returns the error
// number (0 = the current errorCode), which the caller keeps in errorCode.
#pragma once

namespace idx {

int ReportIndexError(int fileNumber, const char* message, int messageNumber, int error);

// Status-log lines without touching updmrk: the text with code (LogStatus
// conventions) and the index file's name.
void LogIndexLine(const char* text, int code);
void LogIndexFileName(int fileNumber, int code, bool withMember);

}  // namespace idx
