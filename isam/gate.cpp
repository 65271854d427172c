// The call gate: one process-wide guard mutex admits one thread at a time, it
// selects the calling thread's instance, a recursion counter proves that no
// operation enters the engine again from inside (that would be a fatal
// internal error), and EngineCall turns the function number into the cell it
// answers.
//
// A caller whose threads each work on files of their own may let them in side
// by side (SetThreadsSideBySide): an instance belongs to its thread, and the
// few process-wide things they meet (the registry, the creation counter, the
// status log, the block-cache budget) keep locks or atomics of their own.
// What the guard still does by default is keep apart threads whose instances
// share a file set: the range locks that keep processes apart are the
// process's own and do not.
#include "isam/gate.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "isam/instance.h"
#include "storage/engine_core.h"
#include "storage/status_log.h"

namespace isam {
namespace {

// How often the calling thread entered (0 or 1 in a sound run), and whether
// it holds the guard.
thread_local int recursionCount = 0;
thread_local bool holdsGuard = false;

std::atomic<bool> sideBySide{false};

// Never destroyed: a thread may still leave the engine while the process
// ends.
std::mutex& Guard() {
  static std::mutex* guard = new std::mutex;
  return *guard;
}

bool Serialised(std::uint16_t functionNumber) {
  return FunctionIndex(functionNumber) <= fn::kLastFunctionIndex;
}

constexpr std::uint16_t kEngineFunctions[] = {
    fn::kSetIsamLockMode,     fn::kStopIsam,           fn::kSetIndexCondition,
    fn::kAddIsamRecord,       fn::kNextIsamRecord,     fn::kFirstIsamRecord,
    fn::kPutRecordSchema,     fn::kCloseIsamFiles,     fn::kCreateIsamFiles,
    fn::kOpenIFile,           fn::kAddResource,        fn::kGetResource,
    fn::kEngineStart,         fn::kGetLiveRecordCount, fn::kDeleteIsamRecord,
    fn::kCheckDeleteStack,    fn::kTransformTargetKey, fn::kReleaseResourceLock,
    fn::kWriteDefinitionSlot, fn::kReadDefinitionSlot, fn::kReadStoredFileSetName,
    fn::kLoadRecordSchema,    fn::kReadFieldNames,     fn::kReadFieldList,
    fn::kPreviousIsamRecord,  fn::kLastIsamRecord,     fn::kCurrentIsamRecord,
    fn::kFindIsamRecord,      fn::kUpdateIsamRecord,   fn::kUnlockIsamRecord,
    fn::kUpdateIsamResource,  fn::kDeleteIsamResource, fn::kRebuildFileSet,
    fn::kReadStoredFileSet,   fn::kReadSchemaImage,    fn::kGetIsamFileInfo,
    fn::kQueryIndexCondition,
};

bool NeedsStartedEngine(std::uint16_t functionNumber) {
  return functionNumber != fn::kEngineStart && functionNumber != fn::kStopIsam;
}

}  // namespace

bool IsEngineFunction(std::uint16_t functionNumber) {
  for (std::uint16_t known : kEngineFunctions) {
    if (known == functionNumber) return true;
  }
  return false;
}

EngineInstance* enterGate(std::uint16_t functionNumber) {
  // Not serialised: another thread may be inside, so answer the caller's own.
  if (!Serialised(functionNumber)) return FindInstance({});
  // Checked before the guard is taken: a second lock would deadlock.
  if (++recursionCount > 1) {
    storage::LogStatus("Recursive enterGate:", functionNumber);
    storage::FatalInternalError(kErrFatalRecursiveEnter);
  }
  if (!sideBySide.load(std::memory_order_acquire)) {
    Guard().lock();
    holdsGuard = true;
  }
  detail::SelectCallerInstance();
  return CurrentInstance();
}

void leaveGate(std::uint16_t functionNumber) {
  if (!Serialised(functionNumber)) return;
  if (recursionCount == 0) {
    storage::LogStatus("Zero leaveGate:", functionNumber);
    storage::FatalInternalError(kErrFatalZeroLeave);
  }
  if (recursionCount > 1) {
    storage::LogStatus("Recursive leaveGate:", functionNumber);
    storage::FatalInternalError(kErrFatalRecursiveLeave);
  }
  recursionCount = 0;
  if (holdsGuard) {
    holdsGuard = false;
    Guard().unlock();
  }
}

void SetThreadsSideBySide(bool on) { sideBySide.store(on, std::memory_order_release); }

namespace detail {

IsamError BeginEngineCall(std::uint16_t functionNumber) {
  // Above 231 the gate did not serialise: another thread may be inside, so
  // the caller's own instance takes the error, not the current one.
  EngineInstance* inst = Serialised(functionNumber) ? CurrentInstance() : FindInstance({});
  if (inst == nullptr) {
    leaveGate(functionNumber);
    return kErrNoInstance;
  }
  inst->core.errorCode = 0;
  if (!inst->core.systemFile.empty()) inst->core.systemFile.clear();
  const int index = FunctionIndex(functionNumber);
  if (index == 0 || index > fn::kLastFunctionIndex) {
    inst->core.errorCode = kErrBadFunction;
    leaveGate(functionNumber);
    return kErrBadFunction;
  }
  if (!IsEngineFunction(functionNumber)) {
    storage::LogStatus("Bad raw function #. fn", functionNumber);
    inst->core.errorCode = kErrBadFunction;
    leaveGate(functionNumber);
    return kErrBadFunction;
  }
  if (functionNumber & fn::kReturnsIsamError) inst->isamError = 0;
  // An instance that was never started, or was stopped, has no file tables
  // or buffers: every operation but the start and the stop is refused before
  // it can reach a file.
  if (!inst->isamStarted && NeedsStartedEngine(functionNumber)) {
    inst->core.errorCode = kErrNotStarted;
    if (functionNumber & fn::kReturnsIsamError) {
      inst->isamError = kErrNotStarted;
      inst->isamErrorFile = 0;
    }
    leaveGate(functionNumber);
    return kErrNotStarted;
  }
  return kErrNone;
}

IsamError FinishEngineCall(std::uint16_t functionNumber, IsamError answer) {
  EngineInstance* inst = CurrentInstance();
  IsamError result = answer;
  if (inst != nullptr) {
    storage::EngineCore& core = inst->core;
    if (functionNumber & fn::kReturnsIsamError) {
      if (inst->isamError == 0) inst->isamError = answer;
      if (inst->isamError == 0) inst->isamError = core.errorCode;
      result = inst->isamError;
    } else {
      if (core.errorCode == 0) core.errorCode = answer;
      result = core.errorCode;
    }
  }
  leaveGate(functionNumber);
  return result;
}

}  // namespace detail
}  // namespace isam
