// An instance that is not started (stopped with StopIsam, or registered and
// never started) refuses every operation with kErrNotStarted before it
// touches a file: nothing is created, opened, written or logged.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "isam/gate.h"
#include "isam/instance.h"
#include "isam/isam.h"
#include "isam/isam_test_env.h"
#include "platform/le.h"

namespace isam {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// One unique 4-byte key over a 32-byte record.
struct SmallSet {
  KeySegmentSpec segment[1] = {{4, 4, 1}};
  IsamIndexSpec index[1] = {{4, 0, 0, 0, 0, 1, segment, "IdKey", nullptr, nullptr, nullptr}};
  IsamFileSpec spec;
  explicit SmallSet(const char* name) {
    spec.fileName = name;
    spec.recordLength = 32;
    spec.dataExtendSize = 4096;
    spec.dataFileMode = 3;
    spec.indexCount = 1;
    spec.indexExtendSize = 4096;
    spec.indexFileMode = 3;
    spec.indexes = index;
  }
};

const FieldSpec kFields[] = {{"Flag", 0, 51, 0}, {"Id", 0, 51, 0}, {"Text", 0, 144, 24}};

// Every file of the folder and its bytes.
std::map<std::string, Bytes> Snapshot(const fs::path& dir) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] = Bytes(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

struct Operation {
  const char* name;
  std::function<IsamError()> call;
};

class StoppedEngineTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A set with one record, closed: the operations below find real files.
    ASSERT_EQ(CreateIsamFiles(&existing_.spec), 0);
    ASSERT_EQ(PutRecordSchema(existing_.spec.openFileNumber, kFields, 3), 0);
    Bytes record(32, 0);
    le::Store32(record.data() + 4, 7);
    ASSERT_EQ(AddIsamRecord(existing_.spec.openFileNumber, record.data()), 0);
    ASSERT_EQ(CloseIsamFiles(&existing_.spec), 0);
  }

  // Every public operation of the engine, on the closed set, on a set that
  // does not exist yet and on the file numbers the closed set had.
  std::vector<Operation> Operations() {
    return {
        {"CreateIsamFiles", [this] { return CreateIsamFiles(&fresh_.spec); }},
        {"OpenIFile", [this] { return OpenIFile(&existing_.spec); }},
        {"CloseIsamFiles",
         [this] {
           existing_.spec.openFileNumber = 0;
           return CloseIsamFiles(&existing_.spec);
         }},
        {"AddIsamRecord", [this] { return AddIsamRecord(0, record_.data()); }},
        {"DeleteIsamRecord", [] { return DeleteIsamRecord(0); }},
        {"FirstIsamRecord", [this] { return FirstIsamRecord(0, record_.data()); }},
        {"NextIsamRecord", [this] { return NextIsamRecord(0, record_.data()); }},
        {"GetResource",
         [this] {
           Bytes key(8, 0);
           le::Store32(key.data() + 4, 1);
           const std::uint64_t pos =
               GetResource(0, key.data(), buffer_.data(), static_cast<std::int32_t>(buffer_.size()), 2);
           return pos == 0 ? CallerErrorCode() : IsamError{0};
         }},
        {"AddResource",
         [] {
           Bytes image(16, 0);
           le::Store32(image.data(), 99999);
           le::Store32(image.data() + 4, 100);
           return AddResource(0, image.data(), static_cast<std::int32_t>(image.size()));
         }},
        {"SetIndexCondition", [] { return SetIndexCondition(1, "Id == 7"); }},
        {"PutRecordSchema", [] { return PutRecordSchema(0, kFields, 3); }},
        {"SetIsamLockMode", [] { return SetIsamLockMode(5); }},
        {"GetLiveRecordCount",
         [] {
           std::uint64_t count = 0;
           return GetLiveRecordCount(0, &count);
         }},
        {"CheckDeletedRecords",
         [] {
           std::uint64_t slots = 0;
           return CheckDeletedRecords(0, &slots);
         }},
        {"TransformTargetKey",
         [] {
           std::uint8_t key[4] = {7, 0, 0, 0};
           return TransformTargetKey(1, key, 0);
         }},
        {"ReleaseResourceLock", [] { return ReleaseResourceLock(0, 640); }},
        {"WriteDefinitionSlot",
         [] {
           const std::uint8_t data[4] = {1, 2, 3, 4};
           return WriteDefinitionSlot(0, 5, data);
         }},
        {"ReadDefinitionSlot",
         [] {
           std::vector<std::uint8_t> out;
           return ReadDefinitionSlot(0, kSlotFileSet, out);
         }},
        {"ReadStoredFileSetName",
         [] {
           std::string name;
           return ReadStoredFileSetName(0, name);
         }},
        {"LoadRecordSchema", [] { return LoadRecordSchema(0); }},
        {"ReadFieldNames",
         [] {
           std::vector<std::uint8_t> names;
           return ReadFieldNames(0, names);
         }},
        {"ReadFieldList",
         [] {
           FieldList fields;
           return ReadFieldList(0, fields);
         }},
        {"ReadStoredFileSet",
         [] {
           StoredFileSet stored;
           return ReadStoredFileSet(0, stored);
         }},
        {"ReadSchemaImage",
         [] {
           std::vector<std::uint8_t> types;
           return ReadSchemaImage(0, types);
         }},
        {"GetIsamFileInfo",
         [] {
           IsamFileInfo info;
           return GetIsamFileInfo(0, &info);
         }},
        {"HasIndexConditionOf",
         [] {
           bool has = false;
           return HasIndexConditionOf(0, 0, &has);
         }},
    };
  }

  void ExpectEveryOperationRefused() {
    const auto before = Snapshot(dir_);
    for (const Operation& op : Operations()) {
      SCOPED_TRACE(op.name);
      EXPECT_EQ(op.call(), kErrNotStarted);
      EXPECT_EQ(CallerErrorCode(), kErrNotStarted);
    }
    EXPECT_EQ(Snapshot(dir_), before);  // nothing created, changed or logged
    EXPECT_FALSE(Exists("Fresh.dat"));
    EXPECT_EQ(StopIsam(), 0);  // stopping again is no error
  }

  SmallSet existing_{"Old"};
  SmallSet fresh_{"Fresh"};
  Bytes record_ = Bytes(32, 0);
  Bytes buffer_ = Bytes(4096, 0);
};

TEST_F(StoppedEngineTest, StoppedInstanceRefusesEveryOperation) {
  ASSERT_EQ(StopIsam(), 0);
  ExpectEveryOperationRefused();
}

TEST_F(StoppedEngineTest, NeverStartedInstanceRefusesEveryOperation) {
  ASSERT_EQ(StopAndUnregister(), 0);
  ASSERT_EQ(RegisterInstance({}), 0);  // registered, inside the engine, not started
  leaveGate(fn::kRegistration);
  ExpectEveryOperationRefused();
}

// A thread that never registered has no instance: every operation answers
// without touching a file or crashing (kErrNoInstance; the lock mode, which
// asks for a started engine first, kErrNotStarted).
TEST_F(StoppedEngineTest, ThreadWithoutInstanceIsRefusedByEveryOperation) {
  ASSERT_EQ(OpenIFile(&existing_.spec), 0);  // the set open in this thread's instance
  const auto before = Snapshot(dir_);
  std::thread stranger([this] {
    for (const Operation& op : Operations()) {
      SCOPED_TRACE(op.name);
      const IsamError e = op.call();
      if (std::string(op.name) == "SetIsamLockMode") {
        EXPECT_EQ(e, kErrNotStarted);
      } else {
        EXPECT_EQ(e, kErrNoInstance);
      }
    }
  });
  stranger.join();
  EXPECT_EQ(Snapshot(dir_), before);
  ASSERT_EQ(CloseIsamFiles(&existing_.spec), 0);
}

}  // namespace
}  // namespace isam
