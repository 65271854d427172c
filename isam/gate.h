// The call gate every engine operation passes: it selects the calling
// thread's instance (threads with instances of their own run side by side), runs
// the operation and answers the error cell its function number chooses.
//
// Function numbers: the low byte is the function index (1 to 231 are
// operations; above 231 the gate lets the call pass untouched); 0x0100 answers
// isamError (which takes errorCode when it is still 0) instead of errorCode;
// 0x0200 delivers a result through the result pointer; 0x0400 passes on a
// long argument.
//
// A wrapper is one line:
//   return isam::GatedCall(isam::fn::kAddIsamRecord, [&] { return AddRecordInside(f, rec); });
// The operation runs inside the engine with the caller's instance current;
// it may set errorCode / isamError itself or just answer its error, which
// lands in the chosen cell when that is still 0.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>

#include "storage/errors.h"

namespace isam {

struct EngineInstance;

namespace fn {
inline constexpr std::uint16_t kSetIsamLockMode = 8452;
inline constexpr std::uint16_t kStopIsam = 8457;
inline constexpr std::uint16_t kSetIndexCondition = 293;
inline constexpr std::uint16_t kAddIsamRecord = 296;
// Function index 41 (answers isamError): deleting the current record.
inline constexpr std::uint16_t kDeleteIsamRecord = 297;
inline constexpr std::uint16_t kNextIsamRecord = 2346;
inline constexpr std::uint16_t kFirstIsamRecord = 2348;
// The further reads (function indexes 43, 45, 46 and the find by key 48,
// answering isamError as the reads above do), the update of a record (47)
// and the record unlock (49).
inline constexpr std::uint16_t kPreviousIsamRecord = 2347;
inline constexpr std::uint16_t kLastIsamRecord = 2349;
inline constexpr std::uint16_t kCurrentIsamRecord = 2350;
inline constexpr std::uint16_t kFindIsamRecord = 2352;
inline constexpr std::uint16_t kUpdateIsamRecord = 303;
inline constexpr std::uint16_t kUnlockIsamRecord = 305;
// Function indexes 127 and 128 (answer errorCode): update and delete of a
// resource.
inline constexpr std::uint16_t kUpdateIsamResource = 1151;
inline constexpr std::uint16_t kDeleteIsamResource = 1152;

inline constexpr std::uint16_t kPutRecordSchema = 565;
inline constexpr std::uint16_t kCloseIsamFiles = 352;
inline constexpr std::uint16_t kCreateIsamFiles = 8543;
inline constexpr std::uint16_t kOpenIFile = 8545;
inline constexpr std::uint16_t kAddResource = 1150;
inline constexpr std::uint16_t kGetResource = 1702;
// Function index 167 (answers errorCode): the release of a resource lock.
inline constexpr std::uint16_t kReleaseResourceLock = 167;
// Function indexes 132 to 137 (answer errorCode): the definition slots, the
// stored file-set name and the schema reads.
inline constexpr std::uint16_t kWriteDefinitionSlot = 132;
inline constexpr std::uint16_t kReadDefinitionSlot = 133;
inline constexpr std::uint16_t kReadStoredFileSetName = 134;
inline constexpr std::uint16_t kLoadRecordSchema = 135;
inline constexpr std::uint16_t kReadFieldNames = 136;
inline constexpr std::uint16_t kReadFieldList = 137;
// Function indexes 138 to 141 (answer errorCode): the stored file-set
// definition, the in-memory schema, a file's header figures and whether an
// index has a condition.
inline constexpr std::uint16_t kReadStoredFileSet = 138;
inline constexpr std::uint16_t kReadSchemaImage = 139;
inline constexpr std::uint16_t kGetIsamFileInfo = 140;
inline constexpr std::uint16_t kQueryIndexCondition = 141;
inline constexpr std::uint16_t kEngineStart = 12655;
inline constexpr std::uint16_t kGetLiveRecordCount = 0x0300 | 121;
inline constexpr std::uint16_t kCheckDeleteStack = 0x0300 | 122;
// Function index 130 (answers isamError): a caller's target key in stored form.
inline constexpr std::uint16_t kTransformTargetKey = 0x0100 | 130;
// Function index 131 (answers isamError): the steps of a file-set rebuild
// (isam/rebuild.h) that work inside the engine.
inline constexpr std::uint16_t kRebuildFileSet = 0x0100 | 131;
// Reserved for registration: serialises, names no operation.
inline constexpr std::uint16_t kRegistration = 187;

inline constexpr std::uint16_t kReturnsIsamError = 0x0100;
inline constexpr std::uint16_t kDeliversResult = 0x0200;
inline constexpr std::uint16_t kLongArgument = 0x0400;
inline constexpr int kLastFunctionIndex = 231;
}  // namespace fn

constexpr int FunctionIndex(std::uint16_t functionNumber) { return functionNumber & 0xFF; }

// True for the function numbers of the engine's operations (the table above).
bool IsEngineFunction(std::uint16_t functionNumber);

// Enters the engine: selects the calling thread's
// instance and answers it (nullptr when the thread has none). Entering again
// from inside is a fatal internal error (kErrFatalRecursiveEnter) that ends the process.
// Function indexes above 231 pass untouched.
EngineInstance* enterGate(std::uint16_t functionNumber);

// Leaves the engine. Leaving without having entered (kErrFatalZeroLeave)
// or more often than entered (kErrFatalRecursiveLeave) is fatal.
void leaveGate(std::uint16_t functionNumber);

namespace detail {
// Steps before the operation: kErrNoInstance without an instance,
// kErrBadFunction for a bad function number, kErrNotStarted for any
// operation but the start and the stop on an instance that is not started
// (the gate left in all three cases); else
// clears errorCode (and isamError for the operations that answer it) and
// answers 0.
IsamError BeginEngineCall(std::uint16_t functionNumber);
// Steps after it: files the operation's answer into the chosen cell, leaves
// the gate and answers the cell.
IsamError FinishEngineCall(std::uint16_t functionNumber, IsamError answer);
}  // namespace detail

// Runs `op` inside the gate entered by enterGate(functionNumber) and leaves
// the gate on every way out. `op` answers IsamError or nothing.
template <class Op>
IsamError EngineCall(std::uint16_t functionNumber, Op&& op) noexcept {
  if (const IsamError refused = detail::BeginEngineCall(functionNumber)) return refused;
  IsamError answer = kErrNone;
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Op&>>) {
      op();
    } else {
      answer = static_cast<IsamError>(op());
    }
  } catch (const std::bad_alloc&) {
    answer = kErrNoInstanceMemory;
  }
  return detail::FinishEngineCall(functionNumber, answer);
}

// enterGate followed by EngineCall: what every wrapper does.
template <class Op>
IsamError GatedCall(std::uint16_t functionNumber, Op&& op) noexcept {
  enterGate(functionNumber);
  return EngineCall(functionNumber, op);
}

}  // namespace isam
