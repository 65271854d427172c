// The runs the progress dialogs' tests start, the same for the Qt dialog and
// the Windows one: engine calls that succeed, or fail where a case wants it,
// two tables that only log and count, and the options of a run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "convert/folder_tables.h"
#include "convert/progress.h"
#include "convert/run_options.h"

namespace app_test {

inline IsamError Succeed(int, int) { return 0; }
inline IsamError FailRegistry(int, int) { return 5; }
inline IsamError StartOk(std::int16_t, std::int16_t, std::int16_t) { return 0; }
inline IsamError StartFails(std::int16_t, std::int16_t, std::int16_t) { return 46; }
inline IsamError Stop() { return 0; }
inline IsamError LockMode(std::int16_t) { return 0; }

// An engine that starts; one whose instance registry fails (5); one whose
// start fails (46).
inline constexpr EngineCalls kEngine{&Succeed, &StartOk, &Stop, &LockMode};
inline constexpr EngineCalls kRegistryFails{&FailRegistry, &StartOk, &Stop, &LockMode};
inline constexpr EngineCalls kStartFails{&Succeed, &StartFails, &Stop, &LockMode};

// Two tables that only log and count: side by side they run on threads of
// their own and touch no control.
inline bool LoggingStep(const char* name) {
  LogLine(std::string("Converting ") + name + "...");
  for (std::int32_t n = 0; n < 120; ++n) ShowRecordCount(n);
  LogLine(std::string("DONE converting ") + name + "...");
  return true;
}
inline bool FirstLoggingStep(TableRun&) { return LoggingStep("accounts"); }
inline bool SecondLoggingStep(TableRun&) { return LoggingStep("bills"); }
inline constexpr std::array<TableStep, 2> kLoggingSteps = {TableStep{"Account", &FirstLoggingStep},
                                                           TableStep{"Bill", &SecondLoggingStep}};

// A dialog's run: `steps` in the current folder, `jobs` side by side, with
// 16 MiB for the block caches.
inline RunOptions DialogRunOptions(std::span<const TableStep> steps, int jobs, const EngineCalls& engine) {
  RunOptions options;
  options.engine = engine;
  options.steps = steps;
  options.jobs = jobs;
  options.memory = std::size_t{16} << 20;
  return options;
}

}  // namespace app_test
