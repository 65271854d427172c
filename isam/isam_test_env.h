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
