// The verification of a file set (see verify.h for what is checked): the
// open of the set and the order of the steps, which verify_check.h declares
// and the files beside it hold, each by what it checks. It reads the files
// through the storage layer's positioned reads only: the data file in chunks
// of whole slots, the index nodes one by one into buffers of its own, never
// through the instance's node buffers. Nothing is written.
#include "isam/verify.h"

#include "isam/verify_check.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <thread>

#include "index/key_value.h"
#include "index/node_format.h"
#include "index/storage_access.h"
#include "isam/instance.h"
#include "isam/isam_definition.h"
#include "isam/isam_tables.h"
#include "isam/key_assembly.h"
#include "isam/schema.h"
#include "platform/folders.h"
#include "platform/le.h"
#include "storage/engine_core.h"
#include "storage/file_io.h"
#include "storage/files.h"
#include "storage/header.h"
#include "storage/records.h"
#include "storage/resources.h"

namespace isam {
namespace {

using storage::FileControlBlock;
using storage::HeaderPos;
using verify_detail::IndexUnderCheck;
using verify_detail::Number;
using verify_detail::SetCheck;

std::atomic<std::size_t> g_checkReadBytes{std::size_t{4} << 20};

const char* OpenMeaning(IsamError err) {
  switch (err) {
    case kErrFileNotFound:
      return "the file does not exist";
    case kErrBadHeader:
      return "its header is damaged";
    case kErrNotClosed:
      return "it was not closed cleanly";
    case kErrBadMember:
      return "its member count is damaged";
    case kErrShortRead:
      return "the file is shorter than its header says";
    case kErrNodeSizeTooBig:
      return "its node size is larger than this engine reads";
    case kErrMemberCountMismatch:
      return "the index file holds another number of indexes than the definition";
    case kErrKeyAttributesDiffer:
      return "an index differs from the definition";
    case kErrCorruptIndex:
      return "an index is damaged";
    default:
      return nullptr;
  }
}

std::string OpenFailure(const char* what, IsamError err) {
  std::string text = std::string(what) + ": error " + std::to_string(err);
  if (const char* m = OpenMeaning(err)) text.append(" (").append(m).append(")");
  return text;
}

std::uint16_t ReadOnlyMode(SetHolders holders) {
  return holders == SetHolders::kHeldAlone ? storage::kModeReadOnly | storage::kModeHeldAlone
                                           : storage::kModeReadOnly;
}

// The modes a stored or given definition is opened with for reading: never
// shared, read-only, held alone or not as asked.
std::uint16_t ReadingMode(std::uint16_t mode, SetHolders holders) {
  // Both bits are cleared before the wanted ones are added, so a held-alone bit in the stored mode
  // cannot survive when the caller did not ask for it. The other mode bits are kept.
  return static_cast<std::uint16_t>((mode & ~storage::kModeShared & ~storage::kModeHeldAlone) |
                                    ReadOnlyMode(holders));
}

}  // namespace

std::string DescribeFinding(const VerifyFinding& finding) {
  return finding.text + " (" + finding.file + " at " + std::to_string(finding.position) + ")";
}

void SetCheckReadBytes(std::size_t bytes) { g_checkReadBytes.store(bytes); }
std::size_t CheckReadBytes() { return g_checkReadBytes.load(); }

void VerifyFileSet(const char* name, VerifyReport& report, std::size_t maxFindings, SetHolders holders) {
  const std::uint16_t readOnlyOpen =
      static_cast<std::uint16_t>(ReadOnlyMode(holders) | storage::kModeIgnoreMarker);
  const std::string base = name != nullptr ? name : "";
  const std::string dataFile = base + ".dat";
  auto finding = [&](std::string text, const std::string& file, std::uint64_t pos) {
    ++report.findingCount;
    if (report.findings.size() < maxFindings) report.findings.push_back({std::move(text), file, pos});
  };

  IsamFileSpec dataOnly{};
  dataOnly.fileName = base.c_str();
  dataOnly.fileNumber = -1;
  dataOnly.dataFileMode = readOnlyOpen;
  auto unopened = [&](IsamError e, const std::string& file) {
    report.openError = e;
    report.openSystemCode = CallerSystemCode();
    report.openFile = file;
  };
  if (const IsamError e = OpenIFile(&dataOnly)) {
    unopened(e, dataFile);
    finding(OpenFailure("the data file cannot be opened", e), dataFile, 0);
    return;
  }
  std::vector<std::uint8_t> image;
  StoredFileSet stored;
  const IsamError read = ReadDefinitionSlot(dataOnly.openFileNumber, kSlotFileSet, image);
  const bool decoded = read == kErrNone && !image.empty() && DecodeFileSetImage(image, stored) == kErrNone;
  CloseIsamFiles(&dataOnly);
  if (!decoded) {
    finding("no readable file-set definition (\"FC!DEF\"): the indexes cannot be checked", dataFile, 0);
    return;
  }
  IsamFileSpec full = stored.spec;
  full.fileName = base.c_str();
  full.fileNumber = -1;
  full.openFileNumber = -1;
  full.dataFileMode = static_cast<std::uint16_t>(
      ReadingMode(static_cast<std::uint16_t>(full.dataFileMode & ~kModeNoDefinitionResource), holders) |
      storage::kModeIgnoreMarker);
  full.indexFileMode =
      static_cast<std::uint16_t>(ReadingMode(full.indexFileMode, holders) | storage::kModeIgnoreMarker);
  if (const IsamError e = OpenIFile(&full)) {
    const int failed = IsamErrorFile();
    const std::string file = failed > 0 && failed != full.openFileNumber ? base + ".idx" : dataFile;
    unopened(e, file);
    finding(OpenFailure("the set cannot be opened with its indexes", e), file, 0);
    return;
  }

  SetCheck check(true, maxFindings, report);
  check.Start(full.openFileNumber, full.indexCount, full);
  check.CheckDataHeader();
  check.MarkChainStart();
  check.CheckResources();
  check.CheckDeleteStack();
  check.OpenIndexes();
  if (!check.Full()) check.SumRecordKeys();
  if (!check.Full()) {
    check.SumTreeKeys(true);
    check.CompareKeySums();
  }
  if (!check.Full()) check.MatchEntries();
  if (!check.Full()) {
    std::vector<IndexUnderCheck>& indexes = check.Indexes();
    check.MatchRecords([&](std::uint64_t pos, std::int64_t, std::uint32_t bits) {
      for (const IndexUnderCheck& ix : indexes) {
        if ((bits >> ix.number & 1) != 0) {
          check.Finding("a record has no key in " + ix.label, check.DataName(), pos);
        }
      }
    });
  }
  CloseIsamFiles(&full);
}

IsamError FindOldIndexMismatches(const IsamFileSpec& definition, std::vector<OldIndexMismatch>& out,
                                 SetHolders holders, std::string* notWhole) {
  out.clear();
  if (notWhole != nullptr) notWhole->clear();
  IsamFileSpec spec = definition;
  spec.fileNumber = -1;
  spec.openFileNumber = -1;
  spec.dataFileMode = ReadingMode(spec.dataFileMode, holders);
  spec.indexFileMode = ReadingMode(spec.indexFileMode, holders);
  if (const IsamError e = OpenIFile(&spec)) return e;
  // An index file that ends before its logical end cannot be read whole:
  // judged once, not record by record.
  if (FileControlBlock* member =
          spec.indexCount > 0 ? storage::GetControlBlock(spec.openFileNumber + 1) : nullptr;
      member != nullptr && notWhole != nullptr) {
    FileControlBlock& host = *member->host;
    const std::int64_t size = storage::CurrentFileSize(host);
    const std::uint64_t fileSize = size < 0 ? 0 : static_cast<std::uint64_t>(size);
    const std::uint64_t end = host.header.Pos(HeaderPos::kNumrec);
    if (fileSize == 0 || end > fileSize - 1) {
      *notWhole = host.name + ": the file is shorter than its header says (" + Number(fileSize) +
                  " bytes, logical end " + Number(end) + ")";
      CloseIsamFiles(&spec);
      return kErrNone;
    }
  }
  VerifyReport unused;
  SetCheck check(false, 0, unused);
  check.Start(spec.openFileNumber, spec.indexCount, spec);
  // The trees are walked first, each node read once: one that cannot be
  // read or decoded judges the index file once too, from what the walk met,
  // and the data file is not read for it.
  if (notWhole != nullptr) check.StopAtUnreadable();
  check.OpenIndexes();
  check.SumTreeKeys(false);
  if (notWhole != nullptr && check.Unreadable()) {
    const VerifyFinding& fault = *check.Unreadable();
    *notWhole = fault.file + " at " + Number(fault.position) + ": " + fault.text;
    CloseIsamFiles(&spec);
    return kErrNone;
  }
  check.SumRecordKeys();
  check.CompareKeySums();
  check.MatchEntries();
  check.MatchRecords([&](std::uint64_t, std::int64_t ordinal, std::uint32_t bits) {
    out.push_back({static_cast<std::int32_t>(ordinal), bits});
  });
  CloseIsamFiles(&spec);
  return kErrNone;
}

IsamError RunInOwnInstance(std::int16_t sectorCount, const std::function<void()>& work) {
  IsamError started = kErrNone;
  const folders::InheritedFolder folder;  // the files are found where the caller is
  std::thread worker([&] {
    folder.Enter();
    started = StartIsam(6, 250, sectorCount);
    if (started == kErrNone) {
      work();
      StopAndUnregister();
    }
    ReleaseCallerSlot();
  });
  worker.join();
  return started;
}

}  // namespace isam
