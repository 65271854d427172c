// What a run is given: the engine calls it makes, the table steps of a
// folder, how many tables convert side by side, and the time that names its
// backup folders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>

#include "convert/folder_tables.h"
#include "convert/replacement.h"
#include "isam/isam.h"
#include "platform/folders.h"

// The engine calls the run makes, passed in so that the run does not tie its
// callers to one engine build (tests give their own).
struct EngineCalls {
  IsamError (*initInstanceRegistry)(int slots, int options) = nullptr;
  IsamError (*startIsam)(std::int16_t indexBuffers, std::int16_t maxFiles,
                         std::int16_t sectorCount) = nullptr;
  IsamError (*stopIsam)() = nullptr;
  IsamError (*setIsamLockMode)(std::int16_t mode) = nullptr;
};

// What a run does with each folder; chosen once for the whole run, and
// asked by each folder's conversion where the modes part (before anything of
// the practice is changed).
enum class RunMode {
  kConvert,  // convert, verify and put the new tables in place
  // Everything up to the replacement, which is left out: the tables are
  // converted into the "_T" files and verified, the room on the disk is
  // measured, and the "_T" files are deleted again. No journal, no backup,
  // no file of the practice changed; a folder holding an interrupted run's
  // journal is not checked.
  kCheck,
};

struct RunOptions {
  EngineCalls engine;
  // The conversions each folder runs, in order; they must outlive the run.
  std::span<const TableStep> steps;
  // How many tables convert side by side (each on a thread and in an engine
  // instance of its own; at most 16 at once, for memory): 1 converts them
  // one after another on the run's thread.
  int jobs = 1;
  // The memory the engine's block caches take in all, shared by the tables
  // converting at once; nullopt: the engine's limit as it stands (by
  // default an eighth of the machine's memory, at most 1 GiB).
  std::optional<std::size_t> memory;
  // Names the backup folders of every folder the run converts; nullopt:
  // the run's start (or the stamp of an interrupted run it finishes).
  std::optional<std::time_t> startTime;
  RunMode mode = RunMode::kConvert;
  // The free bytes of the file system that holds a folder (tests give their
  // own); nullopt: unknown, the folder is not held back for it.
  std::optional<std::uint64_t> (*freeBytes)(const std::string& folder) = &folders::FreeBytes;
  // True when the pair "T" in the current folder is a converted table
  // (tests give their own).
  bool (*isConvertedTable)(std::string_view table) = &HoldsConvertedTable;
};

// The number of processor cores (at least 1): the front-ends' default jobs.
int DefaultConversionJobs();
