// Test support for the storage tests: a fresh temporary directory as the
// current directory, an engine core of its own, file helpers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/le.h"
#include "storage/engine_core.h"
#include "storage/fcb.h"
#include "storage/files.h"

namespace storage::testing {

inline std::vector<std::uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

inline void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::uint32_t U32At(const std::vector<std::uint8_t>& b, std::size_t off) {
  return le::Load32(b.data() + off);
}
inline std::uint16_t U16At(const std::vector<std::uint8_t>& b, std::size_t off) {
  return le::Load16(b.data() + off);
}

// The key parameters the index layer computes for an uncompressed key of
// `keylen` bytes in a file with 1024-byte nodes.
inline MemberKeyParams KeyParams(std::uint16_t keylen, std::uint8_t dupmod, bool huge) {
  MemberKeyParams k;
  k.keylen = keylen;
  k.dupmod = dupmod;
  k.kcmprs = 0;
  k.padchr = 0x20;
  const int c = huge ? 8 : 4;
  const int maxnlb = 1024 - (huge ? 28 : 18);
  k.maxnlb = static_cast<std::uint16_t>(maxnlb);
  const int g = keylen;
  if (dupmod == 1) {
    const int t = maxnlb / g;
    k.maxlfb = static_cast<std::uint16_t>((t - 1) * g);
  } else {
    const int t = maxnlb / (g + c);
    k.maxlfb = static_cast<std::uint16_t>(t * (g + c) - g);
  }
  k.mrkmax = 256;
  return k;
}

// The converter's create blocks: huge files with 1 MiB / 64 KiB growth.
inline ExtCreateBlock HugeDataBlock() {
  ExtCreateBlock b;
  b.xmode = 0x40;
  b.extensionSize = 0x100000;
  return b;
}
inline ExtCreateBlock HugeIndexBlock() {
  ExtCreateBlock b;
  b.xmode = 0x40;
  b.extensionSize = 0x8000;
  return b;
}
inline ExtCreateBlock NoExtBlock() {
  ExtCreateBlock b;
  b.xmode = 0x10000;
  return b;
}

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    char tmpl[] = "/tmp/storage_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::current_path(dir_);
    ASSERT_EQ(InitCore(core_, 40, 6, 1024), 0);
    SetCurrentCore(&core_);
  }
  void TearDown() override {
    CloseAllFiles();
    ReleaseCore(core_);
    SetCurrentCore(nullptr);
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }

  std::string Log() const {
    std::ifstream in("ISAMSTAT.LOG");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  FileControlBlock& Fcb(int n) { return *core_.files[static_cast<std::size_t>(n)]; }

  // A converter data file (huge, 1 MiB growth) of the record length.
  void CreateHugeData(int n, const char* name, std::uint16_t recordLength) {
    const ExtCreateBlock b = HugeDataBlock();
    ASSERT_EQ(CreateDataFile(n, name, recordLength, 0, 0x0003, &b), 0);
  }

  EngineCore core_;
  std::filesystem::path old_;
  std::filesystem::path dir_;
};

}  // namespace storage::testing
