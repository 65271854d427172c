// Test support for the ISAM layer's tests: a fresh temporary directory made
// current (the engine appends ISAMSTAT.LOG there) and a started engine.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "isam/instance.h"
#include "isam/isam.h"

namespace isam::testing {

// A file set of `recordLength`-byte records with `indexCount` indexes, the
// data file growing by `extendSize` bytes and the index file by 4096, both
// opened in `fileMode`.
inline IsamFileSpec SmallSetSpec(const char* name, std::uint16_t recordLength, const IsamIndexSpec* indexes,
                                 std::int16_t indexCount, std::uint16_t fileMode,
                                 std::uint16_t extendSize = 4096) {
  IsamFileSpec spec;
  spec.fileName = name;
  spec.recordLength = recordLength;
  spec.dataExtendSize = extendSize;
  spec.dataFileMode = fileMode;
  spec.indexCount = indexCount;
  spec.indexExtendSize = 4096;
  spec.indexFileMode = fileMode;
  spec.indexes = indexes;
  return spec;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/isam_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    InitInstanceRegistry(0, 3);  // 125 once it is set up: fine
    ASSERT_EQ(StartIsam(6, 250, 8), 0);
  }
  void TearDown() override {
    StopAndUnregister();
    std::filesystem::current_path(previous_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(dir_ / name); }
  std::filesystem::path dir_;

 private:
  std::filesystem::path previous_;
};

}  // namespace isam::testing
