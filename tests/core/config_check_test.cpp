// zelcam_check_config: the loader's own parse, reporting every line it
// skipped or read otherwise than written, the file that applies and the
// value every setting ends up with, without changing any process setting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/workers.h"
#include "zelcam.h"

namespace {

// Runs the configuration check on small files written to a temporary folder and compares its
// reports with known answers and with what the loader reads. A callback copies each report into a
// Note, and two lookups then pick a problem by line or a setting by key. The adapter address,
// port, configured path and thread limit are shared by the whole process, so the fixture sets the
// first three before each test and clears the path afterwards. A file has to be written and the
// path configured before the check runs, and reports pile up in the vector until the test clears
// it.
struct Note {
  std::string file, section, key, value, problem, used;
  int line;
  bool setting;
};

void collect(const zelcam_config_note *n, void *user) {
  // The initialisers follow the order of Note's members. A null problem or used text becomes an
  // empty string here, because building a std::string from a null pointer is undefined.
  static_cast<std::vector<Note> *>(user)->push_back(
      {n->file, n->section, n->key, n->value, n->problem ? n->problem : "", n->used ? n->used : "",
       n->line, n->setting != 0});
}

class ConfigCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelcam-check-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Address and port get known values, so that a test can show after a check that the process
    // still holds them although the checked file names others.
    strcpy(g_adapter_address, "127.0.0.1");
    g_adapter_port = 4321;
    // An empty path lets the search go on to the files under HOME; a path left by another test
    // would win over them.
    g_config_path[0] = '\0';
  }
  void TearDown() override {
    zelcam_configure(nullptr);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // An existing file of the same name is replaced, which the loops below use to try one line after
  // another under one name. The result is the full path to configure.
  std::string write(const std::string &name, const std::string &text) {
    const std::string path = dir_ + "/" + name;
    FILE *f = fopen(path.c_str(), "w");
    EXPECT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
    return path;
  }
  // New notes are appended to the vector, so a second check with the same vector needs a clear()
  // first. The result is 1 when a file applies and 0 when none does; the file's path is copied out
  // if the caller asks for it.
  int check(int id, std::vector<Note> *notes, std::string *path = nullptr) {
    char buf[4096];
    const int rc = zelcam_check_config(id, buf, sizeof buf, collect, notes);
    if (path) *path = buf;
    return rc;
  }
  // Gives the first problem on a line, even if the line has two. The pointer leads into the vector
  // and is stale once the vector is cleared or grows.
  static const Note *problem_at(const std::vector<Note> &notes, int line) {
    for (const Note &n : notes)
      if (!n.setting && n.line == line) return &n;
    return nullptr;
  }
  // Looks at the key and not at the section. Filters are found by their position counted from 1,
  // so "2" is the second filter.
  static const Note *setting(const std::vector<Note> &notes, const std::string &key) {
    for (const Note &n : notes)
      if (n.setting && n.key == key) return &n;
    return nullptr;
  }
  std::string dir_;
};

// Every kind of line the loader skips or reads otherwise than written, each
// reported once with its line, key, value and what the loader used instead;
// clean lines give no note.
TEST_F(ConfigCheck, ReportsEveryLineTheLoaderDoesNotReadAsWritten) {
  const std::string path = write("bad.ini",
                                 "; comment\n"                  // 1
                                 "[driver]\n"                   // 2
                                 "Port = forty-eight\n"         // 3
                                 "ReceiveTimeout = abc\n"       // 4
                                 "ClearTime = 30s\n"            // 5
                                 "HWBinning = yes\n"            // 6
                                 "Colour = red\n"               // 7
                                 "ConnectTimeout = 2500\n"      // 8 clean
                                 "TarnOverscan = true\n"        // 9 clean
                                 "ClockDelay = 70000\n"         // 10
                                 "IP = 127.0.0.1.5\n"           // 11
                                 "[driver\n"                    // 12
                                 "SendTimeout = 100 ; short\n"  // 13 clean, still driver
                                 "[lenses]\n"                   // 14
                                 "Focal = 500\n"                // 15 (its section is reported)
                                 "[filters]\n"                  // 16
                                 "Red, lred, 120\n"             // 17 clean
                                 "Blue, navy, x\n");            // 18
  zelcam_configure(path.c_str());
  std::vector<Note> notes;
  std::string applied;
  // The id 7 plays no part in the choice of file, since a configured path comes before the
  // per-camera files.
  ASSERT_EQ(check(7, &notes, &applied), 1);
  EXPECT_EQ(applied, path);

  struct Want {
    int line;
    const char *section, *key, *value, *problem, *used;
  };
  // Rows stand in line order because they are compared with the reports by index. ClockDelay shows
  // the 16-bit cut: 70000 - 65536 = 4464. An empty last column leaves the used text unchecked.
  const Want want[] = {
      {3, "driver", "Port", "forty-eight", "not a number", "0"},
      {4, "driver", "ReceiveTimeout", "abc", "not a number", "0"},
      {5, "driver", "ClearTime", "30s", "text after the number is ignored", "30"},
      {6, "driver", "HWBinning", "yes", "not true, false or a number", "false"},
      {7, "driver", "Colour", "red", "unknown key", "ignored"},
      {10, "driver", "ClockDelay", "70000", "out of range: only the low 16 bits are kept", "4464"},
      {11, "driver", "IP", "127.0.0.1.5", "not an IPv4 address", ""},
      {12, "driver", "", "[driver", "unclosed section", ""},
      {14, "lenses", "", "[lenses]", "unknown section", "its lines are ignored"},
      {18, "filters", "2", "Blue, navy, x", "unknown colour", "black (0x000000)"},
  };
  // Setting notes arrive through the same callback, so they are taken out first; the problems keep
  // the order in which they were reported.
  std::vector<Note> problems;
  for (const Note &n : notes)
    if (!n.setting) problems.push_back(n);
  for (const Note &n : problems) EXPECT_EQ(n.file, path);
  // Line 18 has two faults: the colour and the offset.
  ASSERT_EQ(problems.size(), std::size(want) + 1);
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].line);
    const Note &n = problems[i];
    EXPECT_EQ(n.line, want[i].line);
    EXPECT_EQ(n.section, want[i].section);
    EXPECT_EQ(n.key, want[i].key);
    EXPECT_EQ(n.value, want[i].value);
    EXPECT_EQ(n.problem, want[i].problem);
    if (*want[i].used) {
      // rfind with position 0 can match at the start alone, so this is a prefix test: "ignored"
      // also accepts a longer text that begins with it.
      EXPECT_EQ(n.used.rfind(want[i].used, 0), 0u) << n.used;
    }
  }
  EXPECT_EQ(problems.back().line, 18);
  EXPECT_EQ(problems.back().problem, "focus offset is not a number");
  EXPECT_NE(problems[7].used.find("[driver]"), std::string::npos);

  // The settings as the loader ends up with them, and where they were set.
  struct Final {
    const char *key, *value;
    int line;
  };
  const Final finals[] = {
      {"Port", "0", 3},
      {"ReceiveTimeout", "0", 4},
      {"ClearTime", "30", 5},
      {"HWBinning", "false", 6},
      {"ConnectTimeout", "2500", 8},
      {"TarnOverscan", "true", 9},
      {"ClockDelay", "4464", 10},
      {"SendTimeout", "100", 13},
      {"IP", "127.0.0.1.5", 11},
      {"TarnBothGains", "false", 0},
      {"BinningSum", "the camera's default", 0},
      {"1", "Red, 0xFF0000, 120", 17},
      {"2", "Blue, 0x000000, 0", 18},
  };
  for (const Final &f : finals) {
    SCOPED_TRACE(f.key);
    const Note *n = setting(notes, f.key);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->value, f.value);
    EXPECT_EQ(n->line, f.line);
  }
  EXPECT_EQ(setting(notes, "ConnectionTimeout"), nullptr);  // reported under its alias
  // The process keeps its own adapter address and port.
  EXPECT_STREQ(g_adapter_address, "127.0.0.1");
  EXPECT_EQ(g_adapter_port, 4321);
}

// The check and the loader read the file identically: the same record.
TEST_F(ConfigCheck, TheCheckedFileLoadsAsReported) {
  const std::string path =
      write("same.ini", "[driver]\nClearTime = 30s\nHWBinning = 1\n[filters]\nL\nR, red\n");
  zelcam_configure(path.c_str());
  std::vector<Note> notes;
  ASSERT_EQ(check(0, &notes), 1);
  camera_config cfg;
  // The loader now reads the same configured file into a real record, and the reported texts are
  // compared with its fields instead of with fixed strings.
  init_and_load_config(&cfg, 0);
  EXPECT_EQ(setting(notes, "ClearTime")->value, std::to_string(cfg.clear_time));
  EXPECT_EQ(setting(notes, "HWBinning")->value, cfg.hw_binning ? "true" : "false");
  ASSERT_EQ(cfg.filter_definitions.size(), 2u);
  // The second filter line, "R, red", has no offset, so the report fills in 0 and shows the colour
  // name as its number.
  EXPECT_EQ(setting(notes, "2")->value, "R, 0x7F0000, 0");
}

// Which file applies: the per-camera file, else the general one, else none.
TEST_F(ConfigCheck, NamesTheFileThatApplies) {
  const std::string home = dir_ + "/home";
  ASSERT_EQ(std::system(("mkdir -p '" + home + "/.config'").c_str()), 0);
  const char *old_home = getenv("HOME");
  // The value is copied before setenv, which may make the pointer from getenv invalid.
  const std::string saved = old_home ? old_home : "";
  setenv("HOME", home.c_str(), 1);
  std::vector<Note> notes;
  std::string applied;
  // With an empty HOME nothing applies: result 0, an empty path and not even notes for default
  // settings.
  EXPECT_EQ(check(3, &notes, &applied), 0);
  EXPECT_EQ(applied, "");
  EXPECT_TRUE(notes.empty());
  write("home/.config/zelcam.ini", "[driver]\nClearTime=1\n");
  write("home/.config/zelcam.3.ini", "[driver]\nClearTime=3\n");
  // Both files exist now, and the one for id 3 is taken. Id 4 has no file of its own and falls
  // back to zelcam.ini below.
  EXPECT_EQ(check(3, &notes, &applied), 1);
  EXPECT_EQ(applied, home + "/.config/zelcam.3.ini");
  EXPECT_EQ(setting(notes, "ClearTime")->value, "3");
  // Without this the lookup would find the ClearTime of the previous check, "3", before the new
  // one.
  notes.clear();
  EXPECT_EQ(check(4, &notes, &applied), 1);
  EXPECT_EQ(applied, home + "/.config/zelcam.ini");
  EXPECT_EQ(setting(notes, "ClearTime")->value, "1");
  if (old_home) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

// Lines cut at 255 characters and a clean file: one note for the cut, none
// otherwise, and the line numbers stay those of the file.
TEST_F(ConfigCheck, LongLinesAndCleanFiles) {
  const std::string path = write(
      "long.ini", "[driver]\n; " + std::string(300, 'x') + "\nClearTime = 5\nClearTimes = 5\n");
  zelcam_configure(path.c_str());
  std::vector<Note> notes;
  ASSERT_EQ(check(0, &notes), 1);
  const Note *cut = problem_at(notes, 2);
  ASSERT_NE(cut, nullptr);
  EXPECT_NE(cut->problem.find("longer than 255"), std::string::npos);
  const Note *unknown = problem_at(notes, 4);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->key, "ClearTimes");
  EXPECT_EQ(setting(notes, "ClearTime")->line, 3);

  const std::string clean = write("clean.ini", "[driver]\nPort = 5000 ; test\n[filters]\nL\n");
  zelcam_configure(clean.c_str());
  notes.clear();
  ASSERT_EQ(check(0, &notes), 1);
  for (const Note &n : notes) EXPECT_TRUE(n.setting) << n.line << " " << n.problem;
  EXPECT_EQ(setting(notes, "Port")->value, "5000");

  // 16-bit keys: what the loader keeps of a number outside their range.
  struct Range {
    const char *line, *used;
  };
  // Port is kept as unsigned and ClockDelay as signed 16 bits: -5 + 65536 = 65531, 40000 - 65536 =
  // -25536 and -40000 + 65536 = 25536.
  const Range ranges[] = {{"Port = -5", "65531"},
                          {"Port = 70000", "4464"},
                          {"ClockDelay = 40000", "-25536"},
                          {"ClockDelay = -40000", "25536"}};
  for (const Range &r : ranges) {
    SCOPED_TRACE(r.line);
    zelcam_configure(write("range.ini", std::string("[driver]\n") + r.line + "\n").c_str());
    notes.clear();
    ASSERT_EQ(check(0, &notes), 1);
    const Note *n = problem_at(notes, 2);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->problem, "out of range: only the low 16 bits are kept");
    EXPECT_EQ(n->used, r.used);
  }
  // Values at or near the limits that fit must give no note: 65535 is the highest Port and 32767
  // the highest ClockDelay.
  for (const char *fine : {"Port = 65535", "ClockDelay = -1", "ClockDelay = 32767"}) {
    zelcam_configure(write("fine.ini", std::string("[driver]\n") + fine + "\n").c_str());
    notes.clear();
    ASSERT_EQ(check(0, &notes), 1);
    EXPECT_EQ(problem_at(notes, 2), nullptr) << fine;
  }
}

// Every key the loader knows is one the check knows: a key missing from the
// check's table would be reported as unknown although the loader takes it.
TEST_F(ConfigCheck, KnowsEveryKeyTheLoaderTakes) {
  // Alternative spellings are listed too, such as ConnectTimeout and ConnectionTimeout. A key
  // added to the loader belongs here as well, or this test can't notice that the check lacks it.
  const char *keys[] = {"MicrometerFilterOffset",
                        "MicrometerFilterOffsets",
                        "ClockOverlapDelay",
                        "ClockDelay",
                        "ConnectTimeout",
                        "ConnectionTimeout",
                        "SendTimeout",
                        "ReceiveTimeout",
                        "CommandTimeout",
                        "ClearTime",
                        "TarnOverscan",
                        "TarnBothGains",
                        "HWBinning",
                        "BinningSum",
                        "BinningSaturate",
                        "ConversionThreads",
                        "IP",
                        "Port"};
  std::string text = "[driver]\n";
  // The value 1 reads without complaint as a number and as a boolean; IP needs a proper address to
  // stay free of a note.
  for (const char *k : keys)
    text += std::string(k) + " = " + (std::string(k) == "IP" ? "127.0.0.1" : "1") + "\n";
  zelcam_configure(write("all.ini", text).c_str());
  std::vector<Note> notes;
  ASSERT_EQ(check(0, &notes), 1);
  for (const Note &n : notes) EXPECT_TRUE(n.setting) << n.key << ": " << n.problem;
}

}  // namespace

// The number of conversion threads: what each value gives, and that a new
// camera handle puts it in force for the process.
TEST_F(ConfigCheck, ConversionThreads) {
  struct Case {
    const char *line, *problem, *used, *setting;
    int threads;
  };
  // The default depends on threads_for(0), so the expected text is built at run time. The table
  // keeps pointers into this string, which therefore has to outlive it.
  const std::string fallback = std::to_string(workers::threads_for(0)) + " (the default)";
  const Case cases[] = {
      {"ConversionThreads = 3", "", "", "3", 3},
      {"ConversionThreads = 1", "", "", "1", 1},
      {"ConversionThreads = 0", "", "", fallback.c_str(), workers::threads_for(0)},
      {"ConversionThreads = -2", "below 0", "the default", fallback.c_str(),
       workers::threads_for(0)},
      {"ConversionThreads = many", "not a number", "the default", fallback.c_str(),
       workers::threads_for(0)},
      {"ConversionThreads = 40", "above the most threads", "16", "16", workers::kMaxThreads},
      {"ClearTime = 5", "", "", fallback.c_str(), workers::threads_for(0)},  // absent
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    zelcam_configure(write("threads.ini", std::string("[driver]\n") + c.line + "\n").c_str());
    std::vector<Note> notes;
    ASSERT_EQ(check(0, &notes), 1);
    const Note *n = problem_at(notes, 2);
    if (*c.problem) {
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(n->problem, c.problem);
      EXPECT_EQ(n->used, c.used);
    } else {
      EXPECT_EQ(n, nullptr);
    }
    ASSERT_NE(setting(notes, "ConversionThreads"), nullptr);
    EXPECT_EQ(setting(notes, "ConversionThreads")->value, c.setting);

    camera_config cfg;
    init_and_load_config(&cfg, 0);
    // Loading the record is followed by making a handle, the step that puts the thread count in
    // force. The last row has no such key and follows the row with 40, so it also shows that a
    // handle replaces the limit left by the one before.
    camera_handle *h = new_handle(&cfg, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(workers::thread_limit(), c.threads);
    destroy_handle(h);
  }
  // The limit belongs to the process, so it is put back for whatever test runs next.
  workers::set_thread_limit(0);
}
