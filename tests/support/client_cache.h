// A test program that includes this header runs every case with KM_CACHE
// set to a fresh directory of its own, removed when the case ends. kmps
// connections record the daemon's certificate in the client's cache
// directory on first use: without this they would write to the machine's
// real cache, and a later case that meets another test certificate on a
// reused loopback port would be refused. Programs started by a case inherit
// the variable. The directory is open to every user (mode 1777), so cases
// that drop to an unprivileged user can record too.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace client_cache {

class Listener : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo &) override {
    const char *old = getenv("KM_CACHE");
    had_ = old != nullptr;
    old_ = had_ ? old : "";
    dir_ = new TempDir();
    chmod(dir_->path().c_str(), 01777);
    setenv("KM_CACHE", dir_->path().c_str(), 1);
  }
  void OnTestEnd(const ::testing::TestInfo &) override {
    if (had_) setenv("KM_CACHE", old_.c_str(), 1);
    else unsetenv("KM_CACHE");
    delete dir_;
    dir_ = nullptr;
  }

 private:
  TempDir *dir_ = nullptr;
  bool had_ = false;
  std::string old_;
};

// Registered once per program, whichever file includes this first.
inline const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new Listener);
  return true;
}();

}  // namespace client_cache
