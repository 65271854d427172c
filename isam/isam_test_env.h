// Test support for the ISAM layer's tests and the tools' tests: a fresh
// temporary directory made current (the engine appends ISAMSTAT.LOG there),
// a started engine, whole files read and written.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

// A whole file's bytes (none when it cannot be read), and a file written anew.
inline std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void WriteWholeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A fresh temporary directory made current for the test, removed after it.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/isam_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(dir_ / name); }
  std::filesystem::path dir_;

 private:
  std::filesystem::path previous_;
};

// The temporary directory with a started engine.
class EngineTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (HasFatalFailure()) return;
    InitInstanceRegistry(0, 3);  // 125 once it is set up: fine
    ASSERT_EQ(StartIsam(6, 250, 8), 0);
  }
  void TearDown() override {
    StopAndUnregister();
    TempDirTest::TearDown();
  }
};

}  // namespace isam::testing
