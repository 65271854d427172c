// The condition resource "FC!CIDX" of a data file, the compiled condition set
// kept with the open data file, SetIndexCondition and the test inside key
// assembly.
//
// Resource image (type 0, number 5, integers little-endian):
//
//   offset  size  content
//   0       4     resource type 0
//   4       4     resource number 5
//   8       8     name "FC!CIDX" and its zero
//   16      ...   body
//
// Body:
//
//   offset          size           content
//   0               2              C, the number of index conditions
//   2               2              D, the number of entries of a second group
//                                  (never written here; carried along unchanged)
//   4               8 x (C + D)    entries, the C conditions first:
//                                    +0  2  index number within the set (0-based)
//                                    +2  2  text length, its terminating zero included
//                                    +4  4  kind: 0 expression, 1 "@" callback text
//   4 + 8 x (C+D)   ...            the texts with their zeros, in entry order
//
// A text replaced in place by a shorter one keeps its entry's length: the
// slot is zero-filled first, so the text ends at its first zero byte.
//
// Example: "BillID == 0" on the third index of a new set gives the body
//   01 00  00 00  02 00 0C 00 00 00 00 00  "BillID == 0" 00
//
// An index file whose extended mode has bit 0x20 keeps its conditions in
// memory only: compiled per index file number, flagged hasMemoryCondition
// (0x20) instead of hasCondition (0x10), never written to "FC!CIDX", and
// dropped when the set is closed.
#include "isam/index_conditions.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "isam/condition/condition_expression.h"
#include "isam/gate.h"
#include "isam/instance.h"
#include "storage/errors.h"
#include "isam/isam_tables.h"
#include "isam/schema.h"
#include "platform/le.h"
#include "storage/engine_core.h"
#include "storage/fcb.h"
#include "storage/files.h"
#include "storage/header.h"
#include "storage/resources.h"
#include "storage/status_log.h"

namespace isam {
namespace {

// Keeps each data file's index conditions in two forms, the stored "FC!CIDX" body and a compiled
// set per engine instance, and answers key assembly from the compiled one. A change decodes the
// stored body, edits one entry, encodes and writes it back, then reloads, so that the compiled set
// is rebuilt from what was stored. Conditions of in-memory indexes skip the resource and go
// straight to a table by index file number. State() finds the instance's tables, which loading,
// testing, forgetting and the two last-error queries share; loading must come before testing,
// since a test never compiles.
constexpr std::size_t kBodyHeader = 4;
constexpr std::size_t kEntrySize = 8;

// One text ready to evaluate. Used both as a member of a data file's set, where indexNumber
// selects it, and alone for an in-memory index, where the table position does.
struct CompiledCondition {
  std::uint16_t indexNumber = 0;
  std::uint32_t kind = 0;
  ConditionExpression expression;
};

// Compiled form of a body's first group. The second group is carried through edits but never
// compiled, so it has no place here.
struct ConditionSet {
  std::vector<CompiledCondition> conditions;
};

// What the condition layer keeps for one engine instance.
struct InstanceConditions {
  // Both tables are indexed directly by file number and grow on demand; a null slot, or a number
  // past the end, means that nothing is compiled for that file.
  std::vector<std::unique_ptr<ConditionSet>> byDataFile;        // by data file number
  std::vector<std::unique_ptr<CompiledCondition>> byIndexFile;  // in-memory conditions, by index file number
  // Details behind the general error codes: parserCode is reset by every compile, while
  // evaluationError is written by failures alone and keeps its value through later successes.
  int parserCode = 0;
  IsamError evaluationError = 0;
};

// Guards the map itself, not the states in it. A state is used after the lock is released, which
// works because the map holds it by pointer: its address stays put while other instances are added
// or erased.
std::mutex gStatesLock;
std::map<const void*, std::unique_ptr<InstanceConditions>> gStates;
thread_local std::unique_ptr<InstanceConditions> tLooseState;  // outside any instance
// Owner and state form one cache entry and must change together; ReleaseConditionState clears
// both.
thread_local const void* tCachedOwner = nullptr;
thread_local InstanceConditions* tCachedState = nullptr;

// Never fails: out of memory for a new instance's state, the thread's
// fallback serves (it holds no compiled sets until memory allows them).
InstanceConditions* State() {
  // Declared outside the try so that it is at hand when an allocation below throws.
  thread_local InstanceConditions fallback;
  EngineInstance* inst = CurrentInstance();
  try {
    if (inst == nullptr) {
      if (!tLooseState) tLooseState = std::make_unique<InstanceConditions>();
      return tLooseState.get();
    }
    // The last instance of this thread, so that a key build costs no lookup.
    if (tCachedOwner == inst && tCachedState != nullptr) return tCachedState;
    std::lock_guard<std::mutex> hold(gStatesLock);
    std::unique_ptr<InstanceConditions>& slot = gStates[inst];
    // A failed allocation here leaves a null slot in the map, and the test for null lets the next
    // call try again. The cache is filled after this line, so it never holds a null state for an
    // owner.
    if (!slot) slot = std::make_unique<InstanceConditions>();
    tCachedOwner = inst;
    tCachedState = slot.get();
    return tCachedState;
  } catch (const std::bad_alloc&) {
    return &fallback;
  }
}

// Answers null for a negative number, for one past the table and for an empty slot alike, so
// callers need a single test for "no compiled set".
ConditionSet* SetOf(InstanceConditions& s, int dataFileNumber) {
  if (dataFileNumber < 0 || static_cast<std::size_t>(dataFileNumber) >= s.byDataFile.size()) return nullptr;
  return s.byDataFile[static_cast<std::size_t>(dataFileNumber)].get();
}

ConditionSet* SetOf(int dataFileNumber) { return SetOf(*State(), dataFileNumber); }

// Replaces or, with a null set, drops the compiled set of a data file; the previous one is
// destroyed. Numbers outside 0 to kMaxFileNumbers - 1 are ignored.
void KeepSet(int dataFileNumber, std::unique_ptr<ConditionSet> set) {
  InstanceConditions* s = State();
  if (dataFileNumber < 0 || dataFileNumber >= kMaxFileNumbers) return;
  const auto index = static_cast<std::size_t>(dataFileNumber);
  if (index >= s->byDataFile.size()) {
    // Dropping never grows the table, so callers that merely forget a set need no handler for
    // bad_alloc. Storing one can throw: number 7 in an empty table resizes it to 8 slots.
    if (!set) return;
    s->byDataFile.resize(index + 1);
  }
  s->byDataFile[index] = std::move(set);
}

// Follows the rules of KeepSet, but by index file number: a null pointer drops the condition
// without allocating, and storing one may throw bad_alloc.
void KeepMemoryCondition(int indexFileNumber, std::unique_ptr<CompiledCondition> c) {
  InstanceConditions* s = State();
  if (indexFileNumber < 0 || indexFileNumber >= kMaxFileNumbers) return;
  const auto index = static_cast<std::size_t>(indexFileNumber);
  if (index >= s->byIndexFile.size()) {
    if (!c) return;
    s->byIndexFile.resize(index + 1);
  }
  s->byIndexFile[index] = std::move(c);
}

// The in-memory variant: an index file whose extended mode has bit 0x20.
bool KeepsConditionsInMemory(const storage::FileControlBlock& index) {
  return (index.host->header.xtmode() & storage::kXmodeMemoryConditions) != 0;
}

// Builds the 8 bytes, type then number, that a resource image starts with. WriteConditionBody
// stores them through the same helper, so lookup and stored image agree.
std::array<std::uint8_t, 8> ResourceKey() {
  std::array<std::uint8_t, 8> key{};
  storage::StoreResourceKey(key.data(), kConditionResourceType, kConditionResourceNumber);
  return key;
}

// Reads the resource's body; `found` false (and 0) when there is none.
IsamError ReadConditionBody(int dataFileNumber, std::vector<std::uint8_t>& body, bool& found) {
  found = false;
  const auto key = ResourceKey();
  // First try on the stack: a resource of up to 256 bytes needs one read, a longer one tells its
  // length here and is read a second time into a buffer of that size.
  std::uint8_t probe[256];
  std::uint32_t length = 0;
  storage::EngineCore& core = storage::Core();
  // A data file without conditions is a normal case, yet the lookup reports it through errorCode.
  // The earlier value is put back so that this probe does not turn into the error of the whole
  // engine call.
  const IsamError before = core.errorCode;
  const std::uint64_t pos =
      storage::GetResourceRecord(dataFileNumber, key, probe, storage::kResExact, &length);
  if (pos == 0) {
    const IsamError err = core.errorCode;
    if (err == kErrResourceNotFound || err == kErrNoAnchor) {
      core.errorCode = before;
      return kErrNone;
    }
    return err;
  }
  // Must precede the copy below, which skips the header: with a shorter image the start of the
  // range would lie past its end.
  if (length < kConditionImageHeader) return kErrConditionBodyBad;
  std::vector<std::uint8_t> image;
  try {
    image.assign(length, 0);
  } catch (const std::bad_alloc&) {
    return kErrNoTableMemory;
  }
  if (length > sizeof probe) {
    std::uint32_t again = 0;
    if (storage::GetResourceRecord(dataFileNumber, key, image, storage::kResExact, &again) == 0) {
      return core.errorCode;
    }
    // The buffer was sized by the first read, so a different length now means that its content
    // cannot be relied on as one whole image.
    if (again != length) return kErrConditionBodyBad;
  } else {
    std::memcpy(image.data(), probe, length);
  }
  core.errorCode = before;
  try {
    body.assign(image.begin() + kConditionImageHeader, image.end());
  } catch (const std::bad_alloc&) {
    return kErrNoTableMemory;
  }
  found = true;
  return kErrNone;
}

// Puts the resource header in front of the body and stores both. `exists` has to tell whether the
// resource was found before, as it chooses between update and add. The 24-byte body of the example
// above makes an image of 40 bytes.
IsamError WriteConditionBody(int dataFileNumber, const std::vector<std::uint8_t>& body, bool exists) {
  std::vector<std::uint8_t> image;
  try {
    // The zero fill also supplies whatever part of the 8-byte name field the copied name leaves
    // over.
    image.assign(kConditionImageHeader + body.size(), 0);
  } catch (const std::bad_alloc&) {
    return kErrNoTableMemory;
  }
  storage::StoreResourceKey(image.data(), kConditionResourceType, kConditionResourceNumber);
  std::memcpy(image.data() + 8, kConditionResourceName.data(), kConditionResourceName.size());
  std::copy(body.begin(), body.end(), image.begin() + kConditionImageHeader);
  return exists ? storage::UpdateResourceRecord(dataFileNumber, image)
                : storage::AddResourceRecord(dataFileNumber, image);
}

// An empty text counts as an expression; the test for empty comes first because front() needs at
// least one character.
std::uint32_t KindOf(std::string_view text) {
  return static_cast<std::uint32_t>(!text.empty() && text.front() == '@' ? ConditionKind::kCallback
                                                                         : ConditionKind::kExpression);
}

// Compiles a text against the open data file's schema and names.
IsamError CompileForFile(int dataFileNumber, std::string_view text, ConditionExpression& out) {
  InstanceConditions* s = State();
  // Cleared before any return, so that a failure before the compiler runs, such as a missing
  // schema, does not show the code of an earlier text.
  s->parserCode = 0;
  // These texts are compiled without field types or names, so they work on a data file that has no
  // schema. Everything else needs both, and lacking either gives kErrConditionNoSchema.
  if (text.empty() || text.front() == '@' || text.front() == '#') {
    return CompileCondition(text, {}, FieldList{}, out, s->parserCode);
  }
  const std::span<const std::uint8_t> types = LoadedSchema(dataFileNumber);
  if (types.empty()) return kErrConditionNoSchema;
  FieldList fields;
  if (ReadFieldListInside(dataFileNumber, fields) != kErrNone) return kErrConditionNoSchema;
  return CompileCondition(text, types, fields, out, s->parserCode);
}

// Sets the flag of every index of the set: an entry in `body` or not.
void SetConditionFlags(int dataFileNumber, const ConditionBody* body) {
  IsamTables& t = Tables();
  if (dataFileNumber < 0 || static_cast<std::size_t>(dataFileNumber) >= t.members.size()) return;
  const MemberList& members = t.members[static_cast<std::size_t>(dataFileNumber)];
  for (const std::int16_t f : members) {
    // A negative number ends the member list; what lies behind it is not looked at.
    if (f < 0) break;
    if (static_cast<std::size_t>(f) >= t.entries.size()) continue;
    IsamEntry& e = t.entries[static_cast<std::size_t>(f)];
    if (e.kind != EntryKind::kIndex) continue;
    bool has = false;
    if (body != nullptr) {
      for (const ConditionEntry& c : body->conditions) has = has || c.indexNumber == e.indexNumber;
    }
    e.hasCondition = has;
  }
}

// Logs damage to the body's format alone; running out of memory while decoding says nothing about
// the file and stays out of the log.
void ReportDamagedBody(int dataFileNumber, IsamError err) {
  if (err != kErrConditionBodyBad) return;
  const storage::FileControlBlock* fcb = storage::GetControlBlock(dataFileNumber);
  storage::LogStatusFile("Damaged index condition resource FC!CIDX", err, fcb != nullptr ? fcb->name : "");
}

IsamError LoadInside(int dataFileNumber, bool setFlags) {
  // The old set goes first, so a load that fails at any later step leaves no set rather than an
  // outdated one.
  KeepSet(dataFileNumber, nullptr);
  std::vector<std::uint8_t> bytes;
  bool found = false;
  if (const IsamError err = ReadConditionBody(dataFileNumber, bytes, found)) return err;
  if (!found) {
    if (setFlags) SetConditionFlags(dataFileNumber, nullptr);
    return kErrNone;
  }
  ConditionBody body;
  if (const IsamError err = DecodeConditionBody(bytes, body)) {
    ReportDamagedBody(dataFileNumber, err);
    return err;
  }
  // Done before compiling: if a text then fails to compile, its index is still flagged as having a
  // condition, and a test of it reports an error instead of treating it as unconditional.
  if (setFlags) SetConditionFlags(dataFileNumber, &body);
  try {
    auto set = std::make_unique<ConditionSet>();
    set->conditions.resize(body.conditions.size());
    // All or nothing: the set is kept after the last entry has compiled. With three conditions and
    // a bad second one, none of the three is available.
    for (std::size_t i = 0; i < body.conditions.size(); ++i) {
      const ConditionEntry& entry = body.conditions[i];
      CompiledCondition& c = set->conditions[i];
      c.indexNumber = entry.indexNumber;
      c.kind = entry.kind;
      const IsamError err = CompileForFile(dataFileNumber, entry.Text(), c.expression);
      // A missing schema and lack of memory keep codes of their own; every other failure becomes
      // kErrConditionCompile, with the parser's code left for LastConditionParserCode.
      if (err == kErrConditionNoSchema) return err;
      if (err == kErrNoInstanceMemory) return kErrDefinitionResourceMemory;
      if (err != kErrNone) return kErrConditionCompile;
    }
    KeepSet(dataFileNumber, std::move(set));
  } catch (const std::bad_alloc&) {
    return kErrDefinitionResourceMemory;
  }
  return kErrNone;
}

// Checks the index and its data file, then takes one of two ways: an in-memory index gets its
// compiled condition replaced, any other has the stored body edited, written and reloaded. A null
// or empty text removes the condition. Each refusal is filed with the index file number through
// SetIsamError.
IsamError SetIndexConditionInside(std::int16_t indexFileNumber, const char* rawText) {
  IsamTables& t = Tables();
  if (indexFileNumber < 0 || static_cast<std::size_t>(indexFileNumber) >= t.entries.size() ||
      storage::GetControlBlock(indexFileNumber) == nullptr) {
    const IsamError err = storage::Core().errorCode != 0 ? storage::Core().errorCode : kErrNotOpen;
    SetIsamError(err, indexFileNumber);
    return err;
  }
  IsamEntry& entry = t.entries[static_cast<std::size_t>(indexFileNumber)];
  if (entry.kind != EntryKind::kIndex) {
    SetIsamError(kErrWrongFileKind, indexFileNumber);
    return kErrWrongFileKind;
  }
  const bool inMemory = KeepsConditionsInMemory(*storage::GetControlBlock(indexFileNumber));
  ClearIsamError();
  const int d = entry.dataFileNumber;
  const int indexNumber = entry.indexNumber;
  auto fail = [&](IsamError err) {
    SetIsamError(err, indexFileNumber);
    return err;
  };
  // Both numbers are needed below: d finds the schema and the resource, indexNumber names the
  // entry in the body. A negative one means that the index belongs to no open set.
  if (d < 0 || indexNumber < 0) return fail(kErrIndexNotInSet);
  const storage::FileControlBlock* data = storage::GetControlBlock(d);
  if (data == nullptr) return fail(storage::Core().errorCode != 0 ? storage::Core().errorCode : kErrNotOpen);
  // Nothing is written for a condition kept in memory.
  if (!inMemory && (data->readOnly || data->shared)) return fail(kErrNeedsFileAlone);

  const std::string_view text = rawText != nullptr ? std::string_view(rawText) : std::string_view{};
  if (inMemory) {
    if (text.empty()) {
      KeepMemoryCondition(indexFileNumber, nullptr);
      entry.hasMemoryCondition = false;
      entry.hasCondition = false;
      return kErrNone;
    }
    try {
      auto c = std::make_unique<CompiledCondition>();
      c->indexNumber = static_cast<std::uint16_t>(indexNumber);
      c->kind = KindOf(text);
      // Compiled into a new object before the old one is replaced, so a text that fails leaves the
      // present condition and its flags in force.
      if (const IsamError err = CompileForFile(d, text, c->expression)) return fail(err);
      KeepMemoryCondition(indexFileNumber, std::move(c));
    } catch (const std::bad_alloc&) {
      return fail(kErrDefinitionResourceMemory);
    }
    entry.hasMemoryCondition = true;
    entry.hasCondition = false;
    return kErrNone;
  }
  // A trial compile whose result is thrown away. It runs before anything is read or written, so a
  // text that does not compile leaves the stored resource and the compiled set as they were.
  if (!text.empty()) {
    ConditionExpression probe;
    if (const IsamError err = CompileForFile(d, text, probe)) return fail(err);
  }

  std::vector<std::uint8_t> bytes;
  bool found = false;
  if (const IsamError err = ReadConditionBody(d, bytes, found)) return fail(err);
  // Left empty when the resource does not exist, which EditConditionBody takes as the start of a
  // new body.
  std::optional<ConditionBody> body;
  if (found) {
    body.emplace();
    if (const IsamError err = DecodeConditionBody(bytes, *body)) {
      ReportDamagedBody(d, err);
      return fail(err);
    }
  }
  ConditionEdit edit = ConditionEdit::kNothing;
  if (const IsamError err = EditConditionBody(body, indexNumber, text, edit)) return fail(err);
  if (edit == ConditionEdit::kNothing) {  // an empty text for an index without a condition
    entry.hasCondition = false;
    return kErrNone;
  }

  // Chosen when the last entry of both groups has gone: the whole resource is deleted, so no body
  // with zero entries is stored.
  if (edit == ConditionEdit::kDelete) {
    const auto key = ResourceKey();
    if (const IsamError err = storage::DeleteResourceRecord(d, key)) return fail(err);
  } else {
    std::vector<std::uint8_t> encoded;
    if (const IsamError err = EncodeConditionBody(*body, encoded)) return fail(err);
    if (const IsamError err = WriteConditionBody(d, encoded, found)) return fail(err);
  }

  // The flag follows the stored text even when the reload fails: a key build
  // must not skip a stored condition that could not be compiled.
  entry.hasCondition = !text.empty();
  // Recompiles all conditions of the data file, not just the changed one. The flags need no pass,
  // since this call changed no index but this one.
  if (const IsamError err = LoadInside(d, false)) return fail(err);
  return kErrNone;
}

}  // namespace

// Cuts the slot at its first zero, because a shorter text stored in place leaves zeros behind it.
// The view points into the slot and is good as long as the slot is neither changed nor destroyed.
std::string_view ConditionEntry::Text() const {
  const auto* p = reinterpret_cast<const char*>(slot.data());
  const auto n = static_cast<std::size_t>(std::find(slot.begin(), slot.end(), 0) - slot.begin());
  return {p, n};
}

IsamError DecodeConditionBody(std::span<const std::uint8_t> body, ConditionBody& out) {
  std::uint16_t c = 0, d = 0;
  if (!le::Load16At(body, 0, c) || !le::Load16At(body, 2, d)) return kErrConditionBodyBad;
  // Widened before adding: two counts of 65535 give 131070, which 16 bits could not hold. The body
  // of the example has C = 1 and D = 0, so its texts start at 4 + 8 x 1 = 12.
  const std::size_t count = static_cast<std::size_t>(c) + d;
  const std::size_t textsAt = kBodyHeader + kEntrySize * count;
  if (textsAt > body.size()) return kErrConditionBodyBad;
  ConditionBody decoded;
  try {
    std::size_t textPos = textsAt;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* e = body.data() + kBodyHeader + kEntrySize * i;
      ConditionEntry entry;
      entry.indexNumber = le::Load16(e);
      const std::uint16_t length = le::Load16(e + 2);
      entry.kind = le::Load32(e + 4);
      // textPos never passes body.size(), so the subtraction cannot wrap. In the example 24 - 12
      // leaves 12 bytes, exactly the length of the text with its zero; a length of 13 would be
      // refused.
      if (length == 0 || length > body.size() - textPos) return kErrConditionBodyBad;
      entry.slot.assign(body.begin() + static_cast<std::ptrdiff_t>(textPos),
                        body.begin() + static_cast<std::ptrdiff_t>(textPos + length));
      // Text() relies on a zero inside each slot. It may stand before the last byte, as it does
      // after a shorter text was stored in place.
      if (std::find(entry.slot.begin(), entry.slot.end(), 0) == entry.slot.end()) return kErrConditionBodyBad;
      textPos += length;
      (i < c ? decoded.conditions : decoded.second).push_back(std::move(entry));
    }
  } catch (const std::bad_alloc&) {
    return kErrNoTableMemory;
  }
  // `out` is assigned at the very end, so a damaged body leaves the caller's value unchanged.
  out = std::move(decoded);
  return kErrNone;
}

// Inverse of DecodeConditionBody: header, entries of both groups, then all texts in the same
// order. Slots are written at full length, including zeros left by a shorter text, so unchanged
// entries keep their bytes.
IsamError EncodeConditionBody(const ConditionBody& body, std::vector<std::uint8_t>& out) {
  const std::size_t count = body.conditions.size() + body.second.size();
  // Counts and slot lengths are stored in 16 bits; a larger value would be cut and make the
  // entries disagree with the texts.
  if (body.conditions.size() > 0xFFFF || body.second.size() > 0xFFFF) return kErrConditionBodyBad;
  std::size_t size = kBodyHeader + kEntrySize * count;
  for (const auto* group : {&body.conditions, &body.second}) {
    for (const ConditionEntry& e : *group) {
      if (e.slot.empty() || e.slot.size() > 0xFFFF) return kErrConditionBodyBad;
      size += e.slot.size();
    }
  }
  try {
    out.assign(size, 0);
  } catch (const std::bad_alloc&) {
    return kErrNoTableMemory;
  }
  le::Store16(out.data(), static_cast<std::uint16_t>(body.conditions.size()));
  le::Store16(out.data() + 2, static_cast<std::uint16_t>(body.second.size()));
  std::size_t entryPos = kBodyHeader;
  // Two positions advance side by side, one over the entries and one over the texts. They stay in
  // step because both groups are walked once, in the order in which the sizes were added up.
  std::size_t textPos = kBodyHeader + kEntrySize * count;
  for (const auto* group : {&body.conditions, &body.second}) {
    for (const ConditionEntry& e : *group) {
      le::Store16(out.data() + entryPos, e.indexNumber);
      le::Store16(out.data() + entryPos + 2, static_cast<std::uint16_t>(e.slot.size()));
      le::Store32(out.data() + entryPos + 4, e.kind);
      std::copy(e.slot.begin(), e.slot.end(), out.begin() + static_cast<std::ptrdiff_t>(textPos));
      entryPos += kEntrySize;
      textPos += e.slot.size();
    }
  }
  // Every entry and text lies inside the body (checked again before writing).
  if (entryPos != kBodyHeader + kEntrySize * count || textPos != out.size()) return kErrConditionBodyBad;
  return kErrNone;
}

// Changes the decoded body in memory and tells through `edit` what the caller has to do with the
// file; nothing is stored here. An empty optional stands for "no resource", both on entry and
// after kDelete.
IsamError EditConditionBody(std::optional<ConditionBody>& body, int indexNumber, std::string_view text,
                            ConditionEdit& edit) {
  edit = ConditionEdit::kNothing;
  // The length field counts the terminating zero, so the longest text has 65534 characters.
  if (text.size() + 1 > 0xFFFF) return kErrConditionBodyBad;
  try {
    auto makeEntry = [&] {
      ConditionEntry e;
      e.indexNumber = static_cast<std::uint16_t>(indexNumber);
      e.kind = KindOf(text);
      e.slot.assign(text.begin(), text.end());
      e.slot.push_back(0);
      return e;
    };
    if (!body) {
      if (text.empty()) return kErrNone;
      body.emplace();
      body->conditions.push_back(makeEntry());
      edit = ConditionEdit::kWrite;
      return kErrNone;
    }
    auto& list = body->conditions;
    const auto it = std::find_if(list.begin(), list.end(),
                                 [&](const ConditionEntry& e) { return e.indexNumber == indexNumber; });
    if (it == list.end()) {
      if (text.empty()) return kErrNone;
      list.push_back(makeEntry());  // after the C entries, its text after theirs
      edit = ConditionEdit::kWrite;
      return kErrNone;
    }
    if (text.empty()) {
      // The entry just found is the sole one when both groups together hold one. Entries of the
      // second group keep the resource alive even when no condition is left.
      if (list.size() + body->second.size() == 1) {
        body.reset();
        edit = ConditionEdit::kDelete;
        return kErrNone;
      }
      list.erase(it);
      edit = ConditionEdit::kWrite;
      return kErrNone;
    }
    it->kind = KindOf(text);
    // With the 12-byte slot of "BillID == 0", the text "A == 1" fits: 6 characters followed by 6
    // zeros, slot length still 12. A text of 12 characters needs 13 bytes and gets a new slot,
    // which moves the texts behind it when the body is encoded.
    if (text.size() + 1 <= it->slot.size()) {
      std::fill(it->slot.begin(), it->slot.end(), std::uint8_t{0});
      std::copy(text.begin(), text.end(), it->slot.begin());
    } else {
      it->slot.assign(text.begin(), text.end());
      it->slot.push_back(0);
    }
    edit = ConditionEdit::kWrite;
    return kErrNone;
  } catch (const std::bad_alloc&) {
    return kErrNoTableMemory;
  }
}

IsamError LoadIndexConditions(int dataFileNumber) { return LoadInside(dataFileNumber, true); }

// Drops the compiled set and the in-memory conditions of the set's indexes; the stored resource is
// not touched. The indexes are found through the member list, so this has to run while that list
// is still filled.
void ForgetIndexConditions(int dataFileNumber) {
  KeepSet(dataFileNumber, nullptr);
  IsamTables& t = Tables();
  if (dataFileNumber < 0 || static_cast<std::size_t>(dataFileNumber) >= t.members.size()) return;
  for (const std::int16_t f : t.members[static_cast<std::size_t>(dataFileNumber)]) {
    if (f < 0) break;
    KeepMemoryCondition(f, nullptr);
    if (static_cast<std::size_t>(f) < t.entries.size())
      t.entries[static_cast<std::size_t>(f)].hasMemoryCondition = false;
  }
}

// Gated form of HasIndexCondition for callers outside the engine. Its function number answers
// errorCode, and `*has` is written on success alone.
IsamError HasIndexConditionOf(std::int16_t dataFileNumber, int indexNumber, bool* has) {
  return GatedCall(fn::kQueryIndexCondition, [&]() -> IsamError {
    if (has == nullptr) return storage::SetError(kErrNullBuffer);
    const storage::FileControlBlock* fcb = storage::GetControlBlock(dataFileNumber);
    if (fcb == nullptr) return storage::Core().errorCode;
    if (fcb->IsIndex()) return storage::SetError(kErrWrongFileKind);
    *has = HasIndexCondition(dataFileNumber, indexNumber);
    return kErrNone;
  });
}

// Looks at the compiled set, so the answer is false until the conditions have been loaded and
// after a load that failed. In-memory conditions are kept elsewhere and do not count here.
bool HasIndexCondition(int dataFileNumber, int indexNumber) {
  const ConditionSet* set = SetOf(dataFileNumber);
  if (set == nullptr) return false;
  return std::any_of(set->conditions.begin(), set->conditions.end(),
                     [&](const CompiledCondition& c) { return c.indexNumber == indexNumber; });
}

namespace {

// Evaluates the condition found for an index (null: none, which is an
// evaluation error, as is a failed evaluation).
IsamError TestFoundCondition(InstanceConditions& s, const CompiledCondition* found,
                             std::span<const std::uint8_t> record, ConditionAnswer& answer,
                             std::uint64_t position) {
  // Set first, so that every error return leaves kNoCondition and not an answer from an earlier
  // record.
  answer = ConditionAnswer::kNoCondition;
  if (found == nullptr) {
    s.evaluationError = kErrConditionEvaluation;
    return kErrConditionEvaluation;
  }
  bool result = false;
  if (const IsamError err = EvaluateCondition(found->expression, record, result, position); err != kErrNone) {
    // The caller gets the general kErrConditionEvaluation; the precise cause is kept for
    // LastConditionEvaluationError.
    s.evaluationError = err;
    return kErrConditionEvaluation;
  }
  answer = result ? ConditionAnswer::kTrue : ConditionAnswer::kFalse;
  return kErrNone;
}

}  // namespace

// Meant for an index already known to have a stored condition: finding none compiled is an error,
// not a "true". If a body names the index twice, the first entry decides.
IsamError TestIndexCondition(int dataFileNumber, int indexNumber, std::span<const std::uint8_t> record,
                             ConditionAnswer& answer, std::uint64_t position) {
  InstanceConditions& s = *State();
  const ConditionSet* set = SetOf(s, dataFileNumber);
  const CompiledCondition* found = nullptr;
  if (set != nullptr) {
    for (const CompiledCondition& c : set->conditions) {
      if (c.indexNumber == indexNumber) {
        found = &c;
        break;
      }
    }
  }
  return TestFoundCondition(s, found, record, answer, position);
}

// The in-memory counterpart of TestIndexCondition: the index file number leads straight to the
// condition, without a search through a set.
IsamError TestMemoryCondition(int indexFileNumber, std::span<const std::uint8_t> record,
                              ConditionAnswer& answer, std::uint64_t position) {
  InstanceConditions* s = State();
  const CompiledCondition* found =
      indexFileNumber >= 0 && static_cast<std::size_t>(indexFileNumber) < s->byIndexFile.size()
          ? s->byIndexFile[static_cast<std::size_t>(indexFileNumber)].get()
          : nullptr;
  return TestFoundCondition(*s, found, record, answer, position);
}

int LastConditionParserCode() { return State()->parserCode; }
IsamError LastConditionEvaluationError() { return State()->evaluationError; }

void ReleaseConditionState(const void* instance) {
  {
    std::lock_guard<std::mutex> hold(gStatesLock);
    gStates.erase(instance);
  }
  // The cache is keyed by address. Left in place, it would hand out the freed state if a new
  // instance were created at the same address.
  if (tCachedOwner == instance) {
    tCachedOwner = nullptr;
    tCachedState = nullptr;
  }
  ReleaseWorkArea(instance);
}

}  // namespace isam

// Public entry. Its function number has the 0x0100 bit, so the caller receives isamError, the cell
// that the inside function fills through SetIsamError.
IsamError SetIndexCondition(std::int16_t indexFileNumber, const char* text) {
  return isam::GatedCall(isam::fn::kSetIndexCondition,
                         [&] { return isam::SetIndexConditionInside(indexFileNumber, text); });
}
