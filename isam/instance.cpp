// The instance registry, instance selection, and the engine's start and stop.
//
// Registry: two parallel arrays (slot -> instance block, slot -> owning
// thread) with a one-entry lookup cache, all under one lock that is held only
// for short lookups. A slot keeps its block for good: a thread that registers
// again gets its old block back, cleared.
//
// Registered instances form one circular list. Each thread inside the engine
// has its own current instance (threads with instances of their own work side
// by side); when a thread without an instance enters, nothing is current for
// it until its next entry finds its instance.
#include "isam/instance.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "index/index_state.h"
#include "isam/gate.h"
#include "isam/index_conditions.h"
#include "isam/isam_tables.h"
#include "isam/schema.h"
#include "platform/posix_file.h"
#include "storage/engine_core.h"
#include "storage/files.h"
#include "storage/status_log.h"

namespace isam {

namespace detail {
// Per thread, so a thread changing its own selection never disturbs another's. Changing it through
// MakeCurrent keeps the layers' own pointers in step.
constinit thread_local EngineInstance* currentInstance = nullptr;
}  // namespace detail

namespace {

// `instances` and `owners` are indexed by the same slot number and must keep equal lengths. A null
// block marks a free slot, whatever its owner entry holds.
struct Registry {
  std::mutex lock;
  bool initialised = false;
  bool fixed = false;
  // Slots added at a time when a registry that is not fixed runs out.
  int growBy = 1;
  int options = 0;
  std::vector<std::unique_ptr<EngineInstance>> instances;
  std::vector<std::thread::id> owners;
  std::thread::id cachedThread{};
  // -1 means the cache is empty; `cachedThread` counts only while this is 0 or more.
  int cachedSlot = -1;
  // Some registered instance (nullptr when none): where the circular list is
  // entered when the calling thread has no current instance.
  EngineInstance* head = nullptr;
};

// Never destroyed: a thread may still be inside the engine while the process
// ends (FatalInternalError), and no destructor may pull its state away.
Registry& TheRegistry() {
  static Registry* const registry = std::make_unique<Registry>().release();
  return *registry;
}

// Points the storage, index and table layers at one instance, or at nothing for null. All three
// must switch together, or an operation would mix the state of two threads.
void ApplyLayers(EngineInstance* inst) {
  storage::SetCurrentCore(inst ? &inst->core : nullptr);
  idx::SetCurrentState(inst ? &inst->indexState : nullptr);
  SetCurrentTables(inst ? &inst->tables : nullptr);
}

void MakeCurrent(EngineInstance* inst) {
  detail::currentInstance = inst;
  ApplyLayers(inst);
}

// Registry lookup by thread (lock held): the slot or -1.
int LookupSlot(Registry& r, std::thread::id thread) {
  if (r.cachedSlot >= 0 && r.cachedThread == thread) return r.cachedSlot;
  for (std::size_t i = 0; i < r.owners.size(); ++i) {
    if (r.instances[i] && r.owners[i] == thread) {
      r.cachedThread = thread;
      r.cachedSlot = static_cast<int>(i);
      return r.cachedSlot;
    }
  }
  return -1;
}

// A new slot with a zero-filled block for the thread (lock held).
IsamError AddSlot(Registry& r, std::thread::id thread, int& slot) {
  std::size_t free = r.instances.size();
  for (std::size_t i = 0; i < r.instances.size(); ++i) {
    if (!r.instances[i]) {
      free = i;
      break;
    }
  }
  try {
    if (free == r.instances.size()) {
      if (r.fixed) return kErrRegistryFull;
      const std::size_t grown = r.instances.size() + static_cast<std::size_t>(r.growBy);
      r.instances.resize(grown);
      r.owners.resize(grown);
    }
    r.instances[free] = std::make_unique<EngineInstance>();
  } catch (const std::bad_alloc&) {
    return kErrNoInstanceMemory;
  }
  r.owners[free] = thread;
  r.cachedThread = thread;
  r.cachedSlot = static_cast<int>(free);
  slot = static_cast<int>(free);
  return kErrNone;
}

bool SameName(const EngineInstance& inst, std::string_view name) {
  // The view is built from the character pointer, so it ends at the terminating zero. A view of
  // the whole 32-byte array would include the padding and match no thread id.
  return std::string_view(inst.instanceName.data()) == name;
}

// The registered instance by name, or by thread when `name` is empty (lock held).
EngineInstance* FindLinked(Registry& r, std::string_view name) {
  if (name.empty()) {
    const int slot = LookupSlot(r, std::this_thread::get_id());
    if (slot < 0) return nullptr;
    EngineInstance* inst = r.instances[static_cast<std::size_t>(slot)].get();
    // A block stays in its slot after unregistration, so finding the slot is not enough; the flag
    // decides.
    return inst->registered ? inst : nullptr;
  }
  for (auto& inst : r.instances) {
    if (inst && inst->registered && SameName(*inst, name)) return inst.get();
  }
  return nullptr;
}

// Walks the circular list once, from the current instance or else from the registry's head (lock
// held). A miss by thread leaves nothing current, so the caller cannot work on another thread's
// state; a miss by name keeps the current instance.
IsamError SelectLocked(Registry& r, std::string_view name) {
  EngineInstance* start = detail::currentInstance != nullptr ? detail::currentInstance : r.head;
  if (start == nullptr) {
    MakeCurrent(nullptr);
    return kErrNoInstanceAtAll;
  }
  const bool byThread = name.empty();
  const std::thread::id self = std::this_thread::get_id();
  EngineInstance* inst = start;
  do {
    if (byThread ? inst->ownerThread == self : SameName(*inst, name)) {
      MakeCurrent(inst);
      return kErrNone;
    }
    // Unlinked blocks have a null `nextInstance`, so the null test below ends the walk there
    // instead of following it.
    inst = inst->nextInstance;
  } while (inst != start && inst != nullptr);
  if (byThread) {
    MakeCurrent(nullptr);
  } else {
    ApplyLayers(detail::currentInstance);
  }
  return kErrInstanceNotFound;
}

IsamError StartEngine(EngineInstance& inst, int indexBuffers, int dataBuffers, int maxFiles, int sectorCount);
IsamError StopEngine(EngineInstance& inst);

}  // namespace

namespace detail {

void SelectCallerInstance() {
  // The usual entry: the thread's own instance is current already. Only its
  // owner changes an instance's registration, so no lock is needed to see it.
  EngineInstance* const current = detail::currentInstance;
  if (current != nullptr && current->registered && current->ownerThread == std::this_thread::get_id()) {
    ApplyLayers(current);
    return;
  }
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  // The result can be dropped: when the search by thread fails, the current instance is null, and
  // that is how callers learn of it.
  SelectLocked(r, {});
}

}  // namespace detail

void SetIsamError(IsamError err, int fileNumber) {
  if (EngineInstance* inst = CurrentInstance()) {
    inst->isamError = err;
    inst->isamErrorFile = fileNumber;
  }
}

void ClearIsamError() {
  // Only the code is reset; `isamErrorFile` keeps its last value.
  if (EngineInstance* inst = CurrentInstance()) inst->isamError = 0;
}

IsamError IsamErrorCell() {
  const EngineInstance* inst = CurrentInstance();
  // Without an instance there is no cell to read, so the answer is kErrNoInstance rather than a 0
  // that would look like success.
  return inst ? inst->isamError : kErrNoInstance;
}

int IsamErrorFile() {
  const EngineInstance* inst = CurrentInstance();
  return inst ? inst->isamErrorFile : -1;
}

std::array<char, kInstanceNameSize> ThreadInstanceName() {
  // The operating system's id of the thread, in decimal.
  const auto id = static_cast<long>(platform::CurrentThreadId());
  std::array<char, kInstanceNameSize> name{};
  // A 64-bit number needs at most 20 characters with its sign, so the name and its terminating
  // zero fit in the 32 bytes.
  std::snprintf(name.data(), name.size(), "%ld", id);
  return name;
}

// Finds or adds the thread's slot, clears the block, links it and makes it current. Success
// returns with the gate still held, while failures after enterGate leave it here; a caller must
// not leave the gate again after an error.
IsamError RegisterInstance(std::string_view name) {
  if (!name.empty()) return kErrNameGiven;
  enterGate(fn::kRegistration);
  Registry& r = TheRegistry();
  const std::array<char, kInstanceNameSize> ownName = ThreadInstanceName();
  const std::thread::id self = std::this_thread::get_id();
  IsamError err = kErrNone;
  {
    std::lock_guard<std::mutex> hold(r.lock);
    EngineInstance* previous = detail::currentInstance;
    int slot = -1;
    if (FindLinked(r, ownName.data()) != nullptr) {
      err = kErrAlreadyRegistered;
    } else {
      // A thread that registered before still owns its slot, so its block is used again at the
      // same address. Only a thread without a slot needs AddSlot.
      slot = LookupSlot(r, self);
      if (slot < 0) err = AddSlot(r, self, slot);
    }
    if (err == kErrNone) {
      EngineInstance* inst = r.instances[static_cast<std::size_t>(slot)].get();
      try {
        *inst = EngineInstance{};  // cleared; the slot keeps its block
      } catch (const std::bad_alloc&) {
        err = kErrNoInstanceMemory;
      }
      if (err == kErrNone) {
        inst->instanceName = ownName;
        inst->ownerThread = self;
        inst->registrySlot = slot;
        inst->indexState.threadSlot = slot;
        EngineInstance* head = detail::currentInstance ? detail::currentInstance : r.head;
        if (head != nullptr) {
          // The new block goes in right behind the entry point: with A alone (A -> A), adding B
          // gives A -> B -> A. The new block must take over the old link before `head` is changed.
          inst->nextInstance = head->nextInstance;
          head->nextInstance = inst;
        } else {
          inst->nextInstance = inst;
          r.head = inst;
        }
        inst->registered = true;
        MakeCurrent(inst);
        return kErrNone;  // still inside the engine
      }
    }
    if (previous != nullptr) MakeCurrent(previous);
  }
  leaveGate(fn::kRegistration);
  return err;
}

// Only unlinks: the engine is not stopped, and the block stays in its slot for the thread's next
// registration. Callers hold the gate.
IsamError UnregisterInstance() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  EngineInstance* head = detail::currentInstance ? detail::currentInstance : r.head;
  if (head == nullptr) return kErrNoInstanceAtAll;
  const std::array<char, kInstanceNameSize> ownName = ThreadInstanceName();
  // The search starts one past `head` with `prev` behind it, so `head` itself is tested last, when
  // its predecessor is known. In a list of one, `prev` and `inst` are the same block.
  EngineInstance* prev = head;
  EngineInstance* inst = head->nextInstance;
  for (;;) {
    if (SameName(*inst, ownName.data())) break;
    if (inst == head) return kErrInstanceNotFound;
    prev = inst;
    inst = inst->nextInstance;
  }
  // Null when this was the only instance, so that the registry's head does not keep pointing at an
  // unlinked block.
  EngineInstance* rest = inst->nextInstance == inst ? nullptr : inst->nextInstance;
  prev->nextInstance = inst->nextInstance;
  if (r.head == inst) r.head = rest;
  if (detail::currentInstance == inst) MakeCurrent(nullptr);
  inst->nextInstance = nullptr;
  inst->registered = false;
  return kErrNone;
}

IsamError SelectInstance(std::string_view name) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  return SelectLocked(r, name);
}

// The pointer is used after the lock is released. It holds because unregistering keeps the block;
// ReleaseCallerSlot, called by the owning thread, is what frees it.
EngineInstance* FindInstance(std::string_view name) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  return FindLinked(r, name);
}

std::string_view CurrentInstanceName() {
  const EngineInstance* inst = CurrentInstance();
  return inst ? std::string_view(inst->instanceName.data()) : std::string_view();
}

int CallerSystemCode() {
  // Looks up by thread instead of using the current instance, so it also answers outside the gate.
  // A stopped instance still counts while it is registered; -1 means there is none.
  const EngineInstance* inst = FindInstance({});
  return inst ? inst->core.systemCode : -1;
}

IsamError CallerErrorCode() {
  const EngineInstance* inst = FindInstance({});
  return inst ? inst->core.errorCode : kErrNoInstance;
}

int CallerIsamErrorFile() {
  const EngineInstance* inst = FindInstance({});
  return inst ? inst->isamErrorFile : -1;
}

std::string CallerSystemFile() {
  const EngineInstance* inst = FindInstance({});
  return inst ? inst->core.systemFile : std::string();
}

// StopIsam passes through the gate by itself, so the gate is entered here only after it has
// returned; a nested entry would end the process. If both steps fail, the error of the stop is
// returned.
IsamError StopAndUnregister() {
  const IsamError stopped = StopIsam();
  if (FindInstance({}) == nullptr) return stopped;
  enterGate(fn::kRegistration);
  const IsamError unregistered = UnregisterInstance();
  leaveGate(fn::kRegistration);
  return stopped != kErrNone ? stopped : unregistered;
}

// Frees the block itself, which unregistering does not do, and opens the slot to other threads.
// Does nothing while the block is registered, current or the list's head, since a pointer to it
// would be left dangling.
void ReleaseCallerSlot() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  const int slot = LookupSlot(r, std::this_thread::get_id());
  if (slot < 0) return;
  std::unique_ptr<EngineInstance>& inst = r.instances[static_cast<std::size_t>(slot)];
  if (inst->registered || inst.get() == detail::currentInstance || inst.get() == r.head) return;
  inst.reset();
  r.owners[static_cast<std::size_t>(slot)] = std::thread::id{};
  // LookupSlot has just cached this slot; left in place, the thread's next lookup would return a
  // slot with no block.
  r.cachedSlot = -1;
  r.cachedThread = std::thread::id{};
}

namespace {

// Serves both a normal stop and a start that failed after the tables were set up. The instance
// block itself survives.
void ReleaseEngine(EngineInstance& inst) {
  ReleaseConditionState(&inst);
  idx::ReleaseIndexState(inst.indexState);
  storage::ReleaseCore(inst.core);
  ReleaseIsamTables(inst.tables);
  inst.schemas.clear();
  // clear() keeps the vector's capacity, and the block may stay in its slot for a long time, so
  // the memory is given back here.
  inst.schemas.shrink_to_fit();
  NoteSchemaChange();
}

// The engine start, inside the gate.
IsamError StartEngine(EngineInstance& inst, int indexBuffers, int dataBuffers, int maxFiles,
                      int sectorCount) {
  inst.isamError = 0;
  if (inst.isamStarted) return kErrAlreadyStarted;
  // The order decides the answer: 1025 gives kErrMaxFilesAbove1024, while 1022 to 1024 give
  // kErrMaxFilesAbove1021. With the 3 extra slots, the largest accepted value, 1021, makes exactly
  // 1024.
  if (maxFiles > 1024) return kErrMaxFilesAbove1024;
  if (maxFiles < 0) return kErrBadStartArgument;
  if (maxFiles > 1021) return kErrMaxFilesAbove1021;

  const int fileSlots = maxFiles + 3;
  // From here on the tables are allocated, so each early return has to release them.
  if (InitIsamTables(inst.tables, fileSlots) != kErrNone) {
    ReleaseIsamTables(inst.tables);
    return kErrNoTableMemory;
  }
  if (inst.userProfile & kProfileRefused) {
    ReleaseIsamTables(inst.tables);
    return kErrNotSupported;
  }
  inst.readRetries = kDefaultReadRetries;
  inst.maxFiles = static_cast<std::int16_t>(maxFiles);
  inst.fileSlots = static_cast<std::int16_t>(fileSlots);

  if (sectorCount > kMaxSectorCount) {
    storage::LogStatus("Maximum PAGE_SIZE: 65536", 0);
    // Keeps roughly the same total buffer space with smaller nodes: 1024 sectors and 6 buffers
    // become 512 sectors and 12 buffers. The division drops the remainder, so 1000 sectors give a
    // factor of 1 and the buffer counts stay as they were.
    const int factor = sectorCount / kMaxSectorCount;
    indexBuffers *= factor;
    dataBuffers *= factor;
    sectorCount = kMaxSectorCount;
  }
  if (sectorCount <= 0) {
    ReleaseIsamTables(inst.tables);
    return kErrBadStartArgument;
  }
  // A sector counts 128 bytes here: 8 give a node of 1024 bytes, and the maximum of 512 gives
  // 65536.
  const auto nodeSize = static_cast<std::uint32_t>(sectorCount) * 128U;
  // The lower limits apply after the scaling above. A request for 2 buffers of each kind ends as 3
  // index and 2 data buffers.
  if (indexBuffers < kMinIndexBuffers) indexBuffers = kMinIndexBuffers;
  if (dataBuffers < 0) dataBuffers = 0;
  inst.indexBuffers = indexBuffers;
  inst.dataBuffers = dataBuffers;

  IsamError err = kErrNone;
  try {
    err = storage::InitCore(inst.core, fileSlots, dataBuffers, nodeSize);
    if (err == kErrNone) {
      inst.core.dataExtension = ".dat";
      inst.core.indexExtension = ".idx";
      if (idx::InitIndexState(inst.indexState, indexBuffers, static_cast<int>(nodeSize)) != 0) {
        err = kErrBufferPoolAlloc;
      }
    }
  } catch (const std::bad_alloc&) {
    err = kErrBufferPoolAlloc;
  }
  if (err != kErrNone) {
    ReleaseEngine(inst);
    return err;
  }
  // Set only once all layers are up; after a failed start it stays false, and StopEngine then has
  // nothing to do.
  inst.isamStarted = true;
  return kErrNone;
}

IsamError StopEngine(EngineInstance& inst) {
  if (!inst.isamStarted) return kErrNone;
  // Files are closed while the core and tables still exist. A close error does not stop the
  // release; it is returned once everything is freed.
  const IsamError closed = storage::CloseAllFiles();
  ReleaseEngine(inst);
  inst.isamStarted = false;
  return closed;
}

}  // namespace
}  // namespace isam

IsamError InitInstanceRegistry(int slots, int options) {
  isam::Registry& r = isam::TheRegistry();
  std::lock_guard<std::mutex> hold(r.lock);
  if (r.initialised) return kErrAlreadyStarted;
  if (slots < 1) slots = 1;
  const bool fixed = (options & isam::kRegistryFixed) != 0;
  // A fixed registry gets one slot more than asked for: `slots` 0 is raised to 1, which makes 2
  // slots.
  const std::size_t count = static_cast<std::size_t>(slots) + (fixed ? 1U : 0U);
  try {
    r.instances.resize(count);
    r.owners.resize(count);
  } catch (const std::bad_alloc&) {
    // `initialised` is still false at this point, so the call can be repeated after running out of
    // memory.
    r.instances.clear();
    r.owners.clear();
    return kErrNoInstanceMemory;
  }
  r.fixed = fixed;
  r.growBy = slots;
  r.options = options;
  r.initialised = true;
  return kErrNone;
}

IsamError StartIsam(std::int16_t indexBuffers, std::int16_t maxFiles, std::int16_t sectorCount) {
  {
    isam::Registry& r = isam::TheRegistry();
    // Held only for this check: RegisterInstance locks the same mutex, which is not recursive, and
    // would deadlock under it.
    std::lock_guard<std::mutex> hold(r.lock);
    if (!r.initialised) return kErrStartBeforeRegistry;
  }
  IsamError err = isam::RegisterInstance({});
  if (err != kErrNone) return err;
  isam::EngineInstance* inst = isam::CurrentInstance();
  // Must follow the registration, which clears the block, and precede StartEngine, which tests the
  // profile.
  inst->userProfile = isam::kStartUserProfile;
  err = isam::EngineCall(isam::fn::kEngineStart, [&] {
    // The one buffer count from the caller is used for both index and data buffers.
    return isam::StartEngine(*inst, indexBuffers, indexBuffers, maxFiles, sectorCount);
  });
  if (err != kErrNone) {
    isam::enterGate(isam::fn::kRegistration);
    // Without this, the thread's next StartIsam would fail with kErrAlreadyRegistered. The result
    // is ignored so that the caller sees why the start failed.
    isam::UnregisterInstance();
    isam::leaveGate(isam::fn::kRegistration);
  }
  return err;
}

IsamError StopIsam() {
  // Checked before the gate, which would answer kErrNoInstance; stopping a thread that never
  // started counts as success. The instance stays registered afterwards, so a new StartIsam needs
  // StopAndUnregister first.
  if (isam::FindInstance({}) == nullptr) return kErrNone;
  return isam::GatedCall(isam::fn::kStopIsam, [] {
    isam::EngineInstance* inst = isam::CurrentInstance();
    return inst ? isam::StopEngine(*inst) : kErrNone;
  });
}

namespace isam {

void SetBlockCacheLimit(std::size_t bytes) { storage::SetBlockCacheLimit(bytes); }
std::size_t BlockCacheLimit() { return storage::BlockCacheLimit(); }

}  // namespace isam
