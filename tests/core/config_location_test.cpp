// Which configuration file applies: the configured path, then the per-camera
// and general files of the user's configuration directory, then those next to
// the executable. HOME points at a temporary folder; files put next to the
// executable are removed again (this binary has a folder of its own).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/api.h"
#include "core/core.h"
#include "eth/eth.h"
#include "usb/usb.h"

namespace fs = std::filesystem;

namespace {

fs::path executable_dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return fs::path(buf).parent_path();
}

// Each file is a distinct ClearTime, so the record shows which one was read.
void write_config(const fs::path &path, int clear_time, const std::string &extra = "") {
  std::ofstream out(path);
  out << "[driver]\nClearTime=" << clear_time << "\n" << extra;
}

class ConfigLocation : public testing::Test {
 protected:
  void SetUp() override {
    g_config_path[0] = '\0';
    char tmpl[] = "/tmp/zelcam-home-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    fs::create_directories(home_ / ".config");
    const char *old = getenv("HOME");
    had_home_ = old != nullptr;
    if (had_home_) old_home_ = old;
    setenv("HOME", home_.c_str(), 1);
    exe_dir_ = executable_dir();
    ASSERT_FALSE(exe_dir_.empty());
  }
  void TearDown() override {
    for (const fs::path &p : exe_files_) fs::remove(p);
    fs::remove_all(home_);
    if (had_home_)
      setenv("HOME", old_home_.c_str(), 1);
    else
      unsetenv("HOME");
    g_config_path[0] = '\0';
  }

  fs::path user(const std::string &name) const { return home_ / ".config" / name; }
  fs::path next_to_exe(const std::string &name) {
    fs::path p = exe_dir_ / name;
    exe_files_.push_back(p);
    return p;
  }
  static int load(int id) {
    camera_config cfg;
    init_and_load_config(&cfg, id);
    return cfg.clear_time;
  }

  fs::path home_, exe_dir_;
  std::vector<fs::path> exe_files_;
  bool had_home_ = false;
  std::string old_home_;
};

TEST_F(ConfigLocation, PerCameraFileReplacesTheGeneralOne) {
  write_config(user("zelcam.3.ini"), 3);
  write_config(user("zelcam.ini"), 99, "SendTimeout=7\n[filters]\nA\n");
  camera_config cfg;
  init_and_load_config(&cfg, 3);
  EXPECT_EQ(cfg.clear_time, 3);
  EXPECT_EQ(cfg.send_timeout, 3000) << "only one file is read";
  EXPECT_TRUE(cfg.filter_definitions.empty());
  EXPECT_EQ(load(4), 99) << "no per-camera file for id 4";
}

TEST_F(ConfigLocation, IdZeroReadsOnlyTheGeneralFile) {
  write_config(user("zelcam.0.ini"), 10);
  write_config(user("zelcam.ini"), 11);
  EXPECT_EQ(load(0), 11);
}

TEST_F(ConfigLocation, AnyCameraLooksForMinusOneFirst) {
  write_config(user("zelcam.-1.ini"), 12);
  write_config(user("zelcam.ini"), 13);
  EXPECT_EQ(load(-1), 12);
  fs::remove(user("zelcam.-1.ini"));
  EXPECT_EQ(load(-1), 13);
}

TEST_F(ConfigLocation, ConfiguredFileOverEverything) {
  write_config(user("zelcam.5.ini"), 5);
  write_config(user("zelcam.ini"), 6);
  const fs::path chosen = home_ / "chosen.ini";
  write_config(chosen, 77);
  zelcam_configure(chosen.c_str());
  EXPECT_EQ(load(5), 77);
  EXPECT_EQ(load(0), 77);
  zelcam_configure(nullptr);
  EXPECT_EQ(load(5), 5);
}

// No file anywhere gives the defaults without a message; the executable's
// folder comes after the user's folder, and is used when HOME is not set.
// One test, so that no other test of this binary (each has a file in HOME)
// depends on what lies next to the executable.
TEST_F(ConfigLocation, ExecutableDirectory) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(load(8), 15);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  write_config(next_to_exe("zelcam.ini"), 30);
  EXPECT_EQ(load(3), 30) << "only zelcam.ini next to the executable";

  write_config(next_to_exe("zelcam.3.ini"), 31);
  EXPECT_EQ(load(3), 31);
  EXPECT_EQ(load(4), 30);

  write_config(user("zelcam.ini"), 32);
  EXPECT_EQ(load(3), 32) << "the user's general file wins over the folder of the executable";

  unsetenv("HOME");
  EXPECT_EQ(load(3), 31);
  EXPECT_EQ(load(0), 30);
}

// A configured file sets the process-wide adapter address and port; a later
// load without those keys keeps them.
TEST_F(ConfigLocation, AdapterSettingsAreProcessWide) {
  strcpy(g_adapter_address, "192.168.0.100");
  g_adapter_port = 48899;
  write_config(user("zelcam.ini"), 1, "IP = 10.9.8.7\nPort = 4000\n");
  load(0);
  EXPECT_STREQ(g_adapter_address, "10.9.8.7");
  EXPECT_EQ(g_adapter_port, 4000);
  write_config(user("zelcam.ini"), 1);
  load(0);
  EXPECT_STREQ(g_adapter_address, "10.9.8.7");
  EXPECT_EQ(g_adapter_port, 4000);
}

}  // namespace
