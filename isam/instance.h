// The engine instance: all working state of one calling thread (the layers'
// state, the ISAM error cells, start parameters), and the process-wide
// registry that finds a thread's instance. Engine code reaches the state of
// the thread that is inside the engine through CurrentInstance() (and each
// layer through its own accessor, set when an instance is selected).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "index/index_state.h"
#include "isam/isam.h"
#include "isam/isam_tables.h"
#include "storage/engine_core.h"
#include "storage/errors.h"

namespace isam {

inline constexpr std::size_t kInstanceNameSize = 32;
inline constexpr std::uint16_t kProfileRawTargetKeys = 0x0001;  // target keys used unchanged
inline constexpr std::uint16_t kProfileRefused = 0x0800;        // refused at start (454)
inline constexpr std::uint16_t kStartUserProfile = 0x21;        // what StartIsam passes
inline constexpr int kDefaultReadRetries = 10;
inline constexpr int kMaxSectorCount = 512;
inline constexpr int kMinIndexBuffers = 3;
inline constexpr int kRegistryFixed = 0x0001;  // InitInstanceRegistry option bit

// errorCode and systemCode are the storage layer's cells (core.errorCode,
// core.systemCode); the record-lock mode lives in the ISAM tables.
struct EngineInstance {
  std::array<char, kInstanceNameSize> instanceName{};  // owning thread id in decimal
  EngineInstance* nextInstance = nullptr;              // circular list of registered instances
  std::thread::id ownerThread{};
  std::uint16_t userProfile = 0;
  IsamError isamError = 0;
  std::int32_t isamErrorFile = 0;
  std::int32_t readRetries = 0;
  bool isamStarted = false;
  std::int16_t maxFiles = 0;
  std::int16_t fileSlots = 0;  // file-number slots: maxFiles + 3 at start
  int indexBuffers = 0;
  int dataBuffers = 0;

  storage::EngineCore core;
  idx::IndexState indexState;
  IsamTables tables;
  // The in-memory schema (slot 1 image) of each open data file, by number.
  std::vector<std::vector<std::uint8_t>> schemas;

  bool registered = false;  // linked into the circular list
  int registrySlot = -1;
};

namespace detail {
// The instance of the calling thread while it is inside the engine; read
// inline, as every operation and key asks for it.
extern constinit thread_local EngineInstance* currentInstance;
}  // namespace detail

// The instance of the thread inside the engine (nullptr when none).
inline EngineInstance* CurrentInstance() { return detail::currentInstance; }

// The ISAM error cells of the current instance.
void SetIsamError(IsamError err, int fileNumber);
void ClearIsamError();
IsamError IsamErrorCell();
int IsamErrorFile();

// Registration (the calling thread; the name must be empty). Answers 0 while
// still inside the engine (the engine call that follows leaves it),
// kErrAlreadyRegistered when the thread is already registered, kErrNameGiven
// for a name, kErrRegistryFull when a fixed registry is full,
// kErrNoInstanceMemory out of memory.
IsamError RegisterInstance(std::string_view name);
// Unlinks the calling thread's instance (inside the gate); kErrNoInstanceAtAll /
// kErrInstanceNotFound.
IsamError UnregisterInstance();
// Makes the instance of that name (empty: of the calling thread) current;
// 0, kErrNoInstanceAtAll or kErrInstanceNotFound. Inside the gate.
IsamError SelectInstance(std::string_view name);
// The registered instance of that name (empty: of the calling thread), or
// nullptr; selects nothing.
EngineInstance* FindInstance(std::string_view name);
// instanceName of the current instance ("" when none).
std::string_view CurrentInstanceName();
// The registration name of the calling thread.
std::array<char, kInstanceNameSize> ThreadInstanceName();

// CallerSystemCode, CallerErrorCode and CallerIsamErrorFile: isam/isam.h.

}  // namespace isam

namespace isam::detail {
// For the call gate: the selection of the calling thread's instance.
void SelectCallerInstance();
}  // namespace isam::detail
