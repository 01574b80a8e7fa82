// Configuration syntax, keys, filter lines, colours, filter-list fitting and
// the camera default of pixel summing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "api/api.h"
#include "core/core.h"
#include "eth/eth.h"
#include "usb/usb.h"

namespace {

// Feeds configuration texts to the parser, from memory and from files, and compares the resulting
// record with the defaults plus the few changes each case names. The adapter address, port and
// configured path are process-wide and outlive a parse, so they are reset before a case and
// compared along with the record. Further tests cover filter lines and colours, fitting the filter
// list to a wheel, defaults that depend on the camera, and the choice and reading of the
// configured file. The last group captures stderr, since a refused file shows itself by a warning
// and by the settings that stay.
struct filter_expect {
  std::string name;
  int colour;
  int offset;
};

// The record a text must give: the defaults with a few changes.
struct expected_record {
  // A fresh camera_config holds the defaults, so a case with no changes expects exactly those. Its
  // own filter list isn't compared; the filters member below stands for it.
  camera_config cfg;
  // Address and port are globals, not part of the record. These two values have to match what
  // reset_process_settings stores, or each case that leaves them alone fails.
  std::string address = "192.168.0.100";
  uint16_t port = 48899;
  std::vector<filter_expect> filters;
};

// A parse leaves address and port as they are when the text has no such keys, so without this
// reset one case's "IP" would show up in the next.
void reset_process_settings() {
  strcpy(g_adapter_address, "192.168.0.100");
  g_adapter_port = 48899;
  g_config_path[0] = '\0';
}

// Reads the globals as well as the record, so it has to run after the parse in question and before
// the next reset.
void expect_record(const camera_config &got, const expected_record &want) {
  const camera_config &w = want.cfg;
  EXPECT_EQ(got.micrometer_filter_offsets, w.micrometer_filter_offsets);
  EXPECT_EQ(got.clock_overlap_delay, w.clock_overlap_delay);
  EXPECT_EQ(got.clock_delay, w.clock_delay);
  EXPECT_EQ(got.connect_timeout, w.connect_timeout);
  EXPECT_EQ(got.send_timeout, w.send_timeout);
  EXPECT_EQ(got.receive_timeout, w.receive_timeout);
  EXPECT_EQ(got.clear_time, w.clear_time);
  EXPECT_EQ(got.tarn_overscan, w.tarn_overscan);
  EXPECT_EQ(got.tarn_both_gains, w.tarn_both_gains);
  EXPECT_EQ(got.hw_binning, w.hw_binning);
  EXPECT_EQ(got.binning_sum, w.binning_sum);
  EXPECT_EQ(got.binning_sum_given, w.binning_sum_given);
  EXPECT_EQ(got.binning_saturate, w.binning_saturate);
  EXPECT_EQ(got.binning_saturate_given, w.binning_saturate_given);
  EXPECT_EQ(got.conversion_threads, w.conversion_threads);
  EXPECT_EQ(std::string(g_adapter_address), want.address);
  EXPECT_EQ(g_adapter_port, want.port);
  // Stops this function when the counts differ, because the loop below indexes both lists. The
  // calling test goes on with its next case.
  ASSERT_EQ(got.filter_definitions.size(), want.filters.size());
  for (size_t i = 0; i < want.filters.size(); ++i) {
    const filter_definition &f = got.filter_definitions[i];
    EXPECT_EQ(std::string(f.name), want.filters[i].name) << "filter " << i;
    EXPECT_EQ(f.colour, want.filters[i].colour) << "filter " << i;
    EXPECT_EQ(f.offset, want.filters[i].offset) << "filter " << i;
  }
}

// Passes the length explicitly, so a text may contain NUL bytes. EXPECT is used because the ASSERT
// macros can't return from a function that has a result.
camera_config parse(const std::string &text) {
  camera_config cfg;
  EXPECT_TRUE(parse_config_text(&cfg, text.data(), text.size()));
  return cfg;
}

struct syntax_case {
  const char *what;
  std::string text;
  // A plain function pointer is enough since the lambdas in the table capture nothing.
  void (*change)(expected_record &);
};

// Exactly as long as one line piece. What follows it in the same line starts a new piece, so
// "ClearTime=44" right after it is read as a line of its own.
const std::string kLongLine(255, 'X');
// The NUL sits inside the array, so the text has to be built with sizeof minus 1; built from the
// bare pointer it would end after "ClearTime=6".
constexpr char kNulText[] = "[driver]\nClearTime=6\0garbage\nSendTimeout=1\n";

// Used by two tests, once as text and once as file. Most expectations come from small rules: a
// boolean is true for a text that starts with "true" or a number other than 0, so "trueish" and -1
// count but "yes" and "TRUE" don't. In the case of the cut key, 250 spaces and "Clear" fill the
// 255 characters, which leaves "Time=44", an unknown key.
const syntax_case kSyntaxCases[] = {
    {"empty file", "", [](expected_record &) {}},
    {"every key",
     "[driver]\nMicrometerFilterOffset=true\nClockOverlapDelay=12\nClockDelay=34\n"
     "ConnectTimeout=1500\nSendTimeout=2500\nReceiveTimeout=9000\nClearTime=30\n"
     "TarnOverscan=1\nTarnBothGains=1\nHWBinning=1\nBinningSum=1\nBinningSaturate=1\n"
     "ConversionThreads=3\nIP=10.1.2.3\nPort=5000\n",
     [](expected_record &e) {
       e.cfg.micrometer_filter_offsets = true;
       e.cfg.clock_overlap_delay = 12;
       e.cfg.clock_delay = 34;
       e.cfg.connect_timeout = 1500;
       e.cfg.send_timeout = 2500;
       e.cfg.receive_timeout = 9000;
       e.cfg.clear_time = 30;
       e.cfg.tarn_overscan = e.cfg.tarn_both_gains = e.cfg.hw_binning = true;
       // The given flags record that the key was present, whatever its value. They later decide
       // whether the camera's default may replace the value.
       e.cfg.binning_sum = e.cfg.binning_sum_given = true;
       e.cfg.binning_saturate = e.cfg.binning_saturate_given = true;
       e.cfg.conversion_threads = 3;
       e.address = "10.1.2.3";
       e.port = 5000;
     }},
    {"alternative key names", "[driver]\nMicrometerFilterOffsets=1\nConnectionTimeout=700\n",
     [](expected_record &e) {
       e.cfg.micrometer_filter_offsets = true;
       e.cfg.connect_timeout = 700;
     }},
    {"given false still counts as given", "[driver]\nBinningSum=false\nBinningSaturate=0\n",
     [](expected_record &e) { e.cfg.binning_sum_given = e.cfg.binning_saturate_given = true; }},
    {"keys and sections are case sensitive",
     "[Driver]\nClearTime=30\n[driver]\ncleartime=40\nCLEARTIME=50\n", [](expected_record &) {}},
    {"keys outside section driver are ignored", "ClearTime=30\n[other]\nClearTime=40\n[filters]\n",
     [](expected_record &) {}},
    {"comments", "[driver]\n;ClearTime=30\n#ClearTime=40\n  ; ClearTime=50\n",
     [](expected_record &) {}},
    {"inline comment after white space", "[driver]\nPort = 5000 ; test\nIP = 10.0.0.7\t; office\n",
     [](expected_record &e) {
       e.port = 5000;
       e.address = "10.0.0.7";
     }},
    {"semicolon without white space is part of the value",
     "[driver]\nPort=5000;test\nIP=10.0.0.8;x\n",
     [](expected_record &e) {
       // The number ends at the first character that isn't a digit, so Port is still 5000, while
       // the address takes the whole text including ";x".
       e.port = 5000;
       e.address = "10.0.0.8;x";
     }},
    {"colon separator", "[driver]\nClearTime: 20\nIP:1.2.3.4\n",
     [](expected_record &e) {
       e.cfg.clear_time = 20;
       e.address = "1.2.3.4";
     }},
    {"first '=' wins over ':'", "[driver]\nIP = a:b=c\nClearTime:=5\n",
     [](expected_record &e) { e.address = "a:b=c"; }},  // key "ClearTime:" is unknown
    {"byte-order mark", "\xEF\xBB\xBF[driver]\nClearTime=7\n",
     [](expected_record &e) { e.cfg.clear_time = 7; }},
    {"white space and CRLF", "   [driver]   \r\n\t ClearTime\t=\t12  \r\n",
     [](expected_record &e) { e.cfg.clear_time = 12; }},
    {"section names are not trimmed", "[ driver ]\nClearTime=5\n", [](expected_record &) {}},
    {"'[' without ']' is ignored", "[driver]\n[filters\nClearTime=9\nName\n",
     [](expected_record &e) { e.cfg.clear_time = 9; }},
    {"numbers",
     "[driver]\nClearTime = -5\nSendTimeout = 12abc\nReceiveTimeout = abc\nConnectTimeout=+7\n",
     [](expected_record &e) {
       // A number is read as far as it goes: "12abc" gives 12. Text without a number gives 0 and
       // doesn't leave the default in place.
       e.cfg.clear_time = -5;
       e.cfg.send_timeout = 12;
       e.cfg.receive_timeout = 0;
       e.cfg.connect_timeout = 7;
     }},
    {"numbers beyond int saturate", "[driver]\nClearTime=99999999999\nSendTimeout=-99999999999\n",
     [](expected_record &e) {
       e.cfg.clear_time = INT_MAX;
       e.cfg.send_timeout = INT_MIN;
     }},
    {"16-bit keys keep the low bits",
     "[driver]\nPort=70000\nClockDelay=65535\nClockOverlapDelay=65836\n",
     [](expected_record &e) {
       // The low 16 bits remain: 70000 - 65536 = 4464 for the unsigned port, 65535 becomes -1 in
       // the signed delay, and 65836 - 65536 = 300.
       e.port = 70000 - 65536;
       e.cfg.clock_delay = -1;
       e.cfg.clock_overlap_delay = 300;
     }},
    {"booleans",
     "[driver]\nHWBinning = yes\nTarnOverscan = trueish\nTarnBothGains = -1\n"
     "MicrometerFilterOffset = TRUE\n",
     [](expected_record &e) { e.cfg.tarn_overscan = e.cfg.tarn_both_gains = true; }},
    {"boolean 2 and later values override",
     "[driver]\nHWBinning = 1\nHWBinning = false\nTarnOverscan=2\n",
     [](expected_record &e) { e.cfg.tarn_overscan = true; }},
    {"address cut to 31 characters", "[driver]\nIP=0123456789012345678901234567890123456789\n",
     [](expected_record &e) { e.address = "0123456789012345678901234567890"; }},
    {"a line longer than 255 characters goes on as a new line",
     "[driver]\n" + kLongLine + "ClearTime=44\n",
     [](expected_record &e) { e.cfg.clear_time = 44; }},
    {"a key cut at 255 characters is not recognised",
     "[driver]\n" + std::string(250, ' ') + "ClearTime=44\n", [](expected_record &) {}},
    {"long section name", "[driver]\n[" + std::string(80, 'd') + "]\nClearTime=3\n",
     [](expected_record &) {}},
    {"no final newline", "[driver]\nClearTime=8", [](expected_record &e) { e.cfg.clear_time = 8; }},
    {"embedded NUL ends the line", std::string(kNulText, sizeof kNulText - 1),
     [](expected_record &e) {
       // The rest of the line after the NUL is dropped, and reading goes on with the next line, so
       // SendTimeout is still set.
       e.cfg.clear_time = 6;
       e.cfg.send_timeout = 1;
     }},
};

TEST(ConfigSyntax, TextsToRecords) {
  for (const syntax_case &c : kSyntaxCases) {
    SCOPED_TRACE(c.what);
    reset_process_settings();
    expected_record want;
    c.change(want);
    // The parse is an argument and so finishes before expect_record starts to read the globals it
    // changed.
    expect_record(parse(c.text), want);
  }
}

// The same parser behind the file reader: the line pieces come out alike.
TEST(ConfigSyntax, FileAndTextAgree) {
  // One temporary file serves all cases and is parsed by name while the descriptor stays open for
  // rewriting.
  char path[] = "/tmp/zelcam-config-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  for (const syntax_case &c : kSyntaxCases) {
    SCOPED_TRACE(c.what);
    // Emptied first, or a text shorter than the one before would be followed by the old tail.
    // Writing at offset 0 then makes the file position irrelevant.
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(pwrite(fd, c.text.data(), c.text.size(), 0), static_cast<ssize_t>(c.text.size()));
    reset_process_settings();
    expected_record want;
    c.change(want);
    camera_config cfg;
    ASSERT_TRUE(parse_config_file(&cfg, path));
    expect_record(cfg, want);
  }
  close(fd);
  unlink(path);
  // With the file gone the parse has to report false, whereas an empty file is a valid
  // configuration and gives true.
  camera_config cfg;
  EXPECT_FALSE(parse_config_file(&cfg, path));
}

// Texts built from the syntax's own pieces and stray bytes: whatever a file
// holds, the parser stays within its buffers (the sanitizer builds watch)
// and every text it keeps is bounded and terminated.
TEST(ConfigSyntax, ArbitraryTextsStayBounded) {
  // Several pieces are longer than a limit of the parser: 300 and 260 characters against a line of
  // 255, and 70 commas in a filter line. The single NUL needs the count constructor, because a
  // literal would give an empty string.
  const std::vector<std::string> pieces = {"[driver]",
                                           "[filters]",
                                           "[",
                                           "]",
                                           "=",
                                           ":",
                                           ";",
                                           " ;",
                                           "#",
                                           ",",
                                           " , ",
                                           "\n",
                                           "\r\n",
                                           "\xEF\xBB\xBF",
                                           "IP",
                                           "Port",
                                           "ClearTime",
                                           "BinningSum",
                                           "true",
                                           "false",
                                           "-",
                                           "+",
                                           "99999999999999999999",
                                           "lred",
                                           std::string(1, '\0'),
                                           std::string(300, 'x'),
                                           std::string(70, ','),
                                           std::string(260, ' '),
                                           "\t",
                                           "\xFF\xFE"};
  // The fixed seed makes each run build the same texts, so a failing round can be repeated.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after very few steps, the lowest one simply
    // alternating. They are dropped because the callers take small remainders such as next() % 4.
    return seed >> 8;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Between 0 and 39 parts, so an empty text can occur as well. About a quarter of the parts are
    // single random bytes.
    const int parts = static_cast<int>(next() % 40);
    for (int i = 0; i < parts; ++i) {
      if (next() % 4 == 0)
        text.push_back(static_cast<char>(next() & 0xFF));
      else
        text += pieces[next() % pieces.size()];
    }
    reset_process_settings();
    camera_config cfg;
    // No text counts as an error: the parser skips what it doesn't understand and still returns
    // true.
    ASSERT_TRUE(parse_config_text(&cfg, text.data(), text.size()));
    // strnlen gives the full size when it finds no terminator, so a result below the size proves
    // that one lies within the array.
    ASSERT_LT(strnlen(g_adapter_address, sizeof g_adapter_address), sizeof g_adapter_address);
    for (const filter_definition &f : cfg.filter_definitions)
      ASSERT_LT(strnlen(f.name, sizeof f.name), sizeof f.name);
  }
}

TEST(ConfigFilters, FilterLines) {
  // A line holds a name, a colour and an offset, the last two optional. No colour gives 0x7F7F7F,
  // while an empty or unknown one gives 0. Decimal colours are plain numbers: 255 is 0x0000FF and
  // 16711680 is 0xFF0000. In the cut case 31 zeros fill the colour text, so the 255 after them is
  // lost and the result is 0.
  struct {
    const char *what;
    std::string text;
    std::vector<filter_expect> filters;
  } cases[] = {
      {"the four forms",
       "[filters]\nLuminance\nRed, lred, 120\nBlue, 255, -40\nHa, 16711680\n",
       {{"Luminance", 0x7F7F7F, 0},
        {"Red", 0xFF0000, 120},
        {"Blue", 0x0000FF, -40},
        {"Ha", 0xFF0000, 0}}},
      {"keyed lines give their value",
       "[filters]\n1 = Green, green, 5\n2: Clear\n",
       {{"Green", 0x007F00, 5}, {"Clear", 0x7F7F7F, 0}}},
      {"white space before the comma stays in the name",
       "[filters]\nRed ,lred\n",
       {{"Red ", 0xFF0000, 0}}},
      {"white space after the colour makes it unknown",
       "[filters]\nRed, red ,10\n",
       {{"Red", 0, 10}}},
      {"colour names are lowered",
       "[filters]\nO3, LCyan\nS2, Magenta\n",
       {{"O3", 0x00FFFF, 0}, {"S2", 0x7F007F, 0}}},
      {"unknown colour is black", "[filters]\nX, purple, 3\n", {{"X", 0, 3}}},
      {"signed colour numbers",
       "[filters]\nA, -1\nB, +255\nC, -red\n",
       {{"A", -1, 0}, {"B", 255, 0}, {"C", 0, 0}}},
      {"colour text cut to 31 characters",
       "[filters]\nA, " + std::string(31, '0') + "255\nB, lred" + std::string(40, 'x') + "\n",
       {{"A", 0, 0}, {"B", 0, 0}}},
      {"empty colour", "[filters]\nN,,5\n", {{"N", 0, 5}}},
      {"text after the offset is ignored", "[filters]\nN, red, 7 mm, more\n", {{"N", 0x7F0000, 7}}},
      {"inline comment",
       "[filters]\nLuminance ; the clear one\nR, red ; comment\n",
       {{"Luminance", 0x7F7F7F, 0}, {"R", 0x7F0000, 0}}},
      {"name cut to 63 characters",
       "[filters]\n" + std::string(70, 'n') + ", blue\n",
       {{std::string(63, 'n'), 0x00007F, 0}}},
      {"comments do not count", "[filters]\n; one\n# two\nA\n", {{"A", 0x7F7F7F, 0}}},
      {"sections add up",
       "[filters]\nA\n[driver]\nClearTime=1\n[filters]\nB\n",
       {{"A", 0x7F7F7F, 0}, {"B", 0x7F7F7F, 0}}},
      {"key-less lines elsewhere are ignored",
       "Stray\n[driver]\nStray\n[filters]\nA\n",
       {{"A", 0x7F7F7F, 0}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    reset_process_settings();
    camera_config cfg = parse(c.text);
    // A different count ends the test here, before the loop indexes past the shorter list.
    ASSERT_EQ(cfg.filter_definitions.size(), c.filters.size());
    for (size_t i = 0; i < c.filters.size(); ++i) {
      EXPECT_EQ(std::string(cfg.filter_definitions[i].name), c.filters[i].name) << i;
      EXPECT_EQ(cfg.filter_definitions[i].colour, c.filters[i].colour) << i;
      EXPECT_EQ(cfg.filter_definitions[i].offset, c.filters[i].offset) << i;
    }
  }
}

TEST(ConfigFilters, ColourTable) {
  // Plain names use 7F per channel and most names with a leading l use FF. The exceptions are
  // white, lgray and dgray, the last being the same as gray.
  struct {
    const char *name;
    int value;
  } table[] = {
      {"black", 0x000000},   {"blue", 0x00007F},    {"green", 0x007F00},  {"cyan", 0x007F7F},
      {"red", 0x7F0000},     {"magenta", 0x7F007F}, {"yellow", 0x7F7F00}, {"white", 0xFFFFFF},
      {"lgray", 0xBFBFBF},   {"gray", 0x7F7F7F},    {"dgray", 0x7F7F7F},  {"lblue", 0x0000FF},
      {"lgreen", 0x00FF00},  {"lcyan", 0x00FFFF},   {"lred", 0xFF0000},   {"lmagenta", 0xFF00FF},
      {"lyellow", 0xFFFF00},
  };
  for (const auto &c : table) EXPECT_EQ(colour_from_name(c.name), c.value) << c.name;
  // The lookup compares exactly, so "Red" is unknown here; filter lines accept "LCyan" because
  // they lower the name first. Unknown names give 0, the same as black, so the result alone can't
  // tell the two apart.
  for (const char *unknown : {"", "Red", "grey", "dgrey", "red ", "lredd", "purple"})
    EXPECT_EQ(colour_from_name(unknown), 0) << unknown;
  EXPECT_EQ(colour_from_name(nullptr), 0);
}

TEST(ConfigFilters, FittingToTheWheel) {
  struct {
    // Seven filters on five positions lose the last two, three on five gain two placeholders, and
    // a count of 0 or below empties the list.
    int configured, positions;
  } cases[] = {{7, 5}, {3, 5}, {0, 0}, {4, 0}, {0, 3}, {2, -1}, {5, 5}};
  for (const auto &c : cases) {
    camera_config cfg;
    for (int i = 0; i < c.configured; ++i) {
      filter_definition f;
      // Name, colour and offset all derive from the index, so the check below sees both which
      // filters were kept and that their order is unchanged.
      snprintf(f.name, sizeof f.name, "F%d", i);
      f.colour = i;
      f.offset = 10 * i;
      cfg.filter_definitions.push_back(f);
    }
    ASSERT_EQ(check_filters(&cfg, c.positions), 0);
    // A negative count has to be turned into 0 before the conversion, as it would otherwise become
    // a huge unsigned size.
    const size_t want = c.positions > 0 ? static_cast<size_t>(c.positions) : 0;
    ASSERT_EQ(cfg.filter_definitions.size(), want) << c.configured << " on " << c.positions;
    for (size_t i = 0; i < want; ++i) {
      const filter_definition &f = cfg.filter_definitions[i];
      // Positions below the configured count keep their own filter; those above it hold the
      // placeholder with neutral colour and no offset.
      if (static_cast<int>(i) < c.configured) {
        EXPECT_EQ(std::string(f.name), "F" + std::to_string(i));
        EXPECT_EQ(f.offset, 10 * static_cast<int>(i));
      } else {
        EXPECT_STREQ(f.name, "Undefined");
        EXPECT_EQ(f.colour, 0x7F7F7F);
        EXPECT_EQ(f.offset, 0);
      }
    }
  }
}

TEST(ConfigDefaults, BinningSumByCamera) {
  struct {
    // Neither number decides alone: type 20 sums by default with class 6 or 7 but not with 8 or
    // 12, and class 6 doesn't sum with type 9. The last two rows have the key given, and there the
    // configured value wins in both directions.
    int type, cls;
    bool given, value, expected;
  } cases[] = {
      {21, 6, false, false, true},   {21, 7, false, false, true},  {20, 6, false, false, true},
      {20, 7, false, false, true},   {20, 8, false, false, false}, {20, 12, false, false, false},
      {22, 10, false, false, false}, {9, 6, false, false, false},  {21, 6, true, false, false},
      {20, 8, true, true, true},
  };
  for (const auto &c : cases) {
    camera_config cfg;
    cfg.binning_sum_given = c.given;
    cfg.binning_sum = c.value;
    cfg.binning_saturate = true;  // without "BinningSaturate" it ends false
    apply_config_camera_defaults(&cfg, c.type, c.cls);
    EXPECT_EQ(cfg.binning_sum, c.expected) << c.type << "/" << c.cls << "/" << c.given;
    EXPECT_FALSE(cfg.binning_saturate);
  }
  // The counterpart to the loop: with its given flag set, binning_saturate survives the call.
  camera_config cfg;
  cfg.binning_saturate = cfg.binning_saturate_given = true;
  apply_config_camera_defaults(&cfg, 21, 6);
  EXPECT_TRUE(cfg.binning_saturate);
}

// zelcam_configure: a readable path is kept, an unreadable one refused with
// a warning, null or empty clears; a configured file that vanished warns at
// each load and leaves the defaults.
TEST(ConfigWarnings, ConfigurePathAndLoad) {
  // The configured path may still be set from an earlier test, and this test depends on each later
  // value of it.
  reset_process_settings();
  char path[] = "/tmp/zelcam-configure-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = "[driver]\nClearTime=21\n[filters]\nA\nB\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);

  testing::internal::CaptureStderr();
  // The captured stderr has to stay empty here: accepting a readable file is silent.
  zelcam_configure(path);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_STREQ(g_config_path, path);

  camera_config cfg;
  cfg.filter_definitions.resize(9);  // held before: released by the load
  // The configured file applies to id 42 like to any other id, and its two filters replace the
  // nine entries held before.
  init_and_load_config(&cfg, 42);
  EXPECT_EQ(cfg.clear_time, 21);
  EXPECT_EQ(cfg.filter_definitions.size(), 2u);

  testing::internal::CaptureStderr();
  zelcam_configure("/nonexistent/zelcam.ini");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[zelcam] warning: zelcam_configure(): Can't access file '/nonexistent/zelcam.ini'\n");
  EXPECT_STREQ(g_config_path, path) << "the previous setting stays";

  // A path of this length has to be refused as a whole and not stored in part, so the setting from
  // before must still be there.
  const std::string too_long(5000, 'a');
  testing::internal::CaptureStderr();
  zelcam_configure(too_long.c_str());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("zelcam_configure(): Can't access file"),
            std::string::npos);
  EXPECT_STREQ(g_config_path, path);

  // Removed after zelcam_configure accepted it, so the failure shows up at the load.
  unlink(path);
  testing::internal::CaptureStderr();
  // The record still holds 21 and two filters from the first load. It has to fall back to 15 and
  // an empty list, which shows that a failed load resets the record too.
  init_and_load_config(&cfg, 42);
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      std::string("[zelcam] warning: init_and_load_config(): Can't access file '") + path + "'\n");
  EXPECT_EQ(cfg.clear_time, 15);
  EXPECT_TRUE(cfg.filter_definitions.empty());

  zelcam_configure(nullptr);
  EXPECT_STREQ(g_config_path, "");
  // The call with null has already cleared the path, so it is filled by hand; otherwise the empty
  // string would have nothing to clear.
  strcpy(g_config_path, "/x");
  zelcam_configure("");
  EXPECT_STREQ(g_config_path, "");
}

// Only regular files are configuration files: a device, a FIFO or a folder
// is refused by zelcam_configure with the usual warning and the previous
// setting stays; a configured file that turned into a FIFO later warns at
// the load instead of waiting for a writer; and no more than a bounded
// amount of a file is read.
TEST(ConfigWarnings, OnlyRegularFilesAreReadAndBoundedly) {
  reset_process_settings();
  char dir[] = "/tmp/zelcam-special-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string regular = std::string(dir) + "/zelcam.ini";
  const std::string fifo = std::string(dir) + "/fifo.ini";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    FILE *f = fopen(regular.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("[driver]\nClearTime=21\n", f);
    fclose(f);
  }
  // A load that blocks on the FIFO is released by a writer, so the test
  // fails instead of hanging.
  auto bounded_load = [&](camera_config *cfg) {
    // Runs on a thread of its own, since a load stuck in opening the FIFO couldn't be ended from
    // the same thread.
    auto load = std::async(std::launch::async, [cfg] { init_and_load_config(cfg, 3); });
    // Five seconds is far more than a load needs, so running out of time means that it is blocked.
    if (load.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
    do {
      // Opening a FIFO for writing with O_NONBLOCK fails at once when nobody reads, so the rescue
      // can't block as well. When it succeeds, the close gives the reader an end of file. It
      // repeats until the load has ended, because the destructor of the future waits for the
      // thread.
      const int w = open(regular.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) close(w);
    } while (load.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
    return false;
  };

  // Three ways in which a readable path can still be wrong: /dev/zero has no end, a FIFO waits for
  // a writer and a folder has no text.
  for (const std::string &special : {std::string("/dev/zero"), fifo, std::string(dir)}) {
    SCOPED_TRACE(special);
    // Sets a good path before each refusal and outside the capture, so there is a known setting to
    // keep and the captured text holds the refusal alone.
    zelcam_configure(regular.c_str());
    testing::internal::CaptureStderr();
    zelcam_configure(special.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[zelcam] warning: zelcam_configure(): Can't access file '" + special + "'\n");
    EXPECT_EQ(std::string(g_config_path), regular) << "the previous setting stays";
  }

  // The configured file is replaced by a FIFO after zelcam_configure.
  camera_config cfg;
  zelcam_configure(regular.c_str());
  // The rename puts the FIFO under the name that is already configured, so the stored path stays
  // the same while the kind of file changes.
  ASSERT_EQ(rename(fifo.c_str(), regular.c_str()), 0);
  testing::internal::CaptureStderr();
  const bool returned = bounded_load(&cfg);
  // The capture is ended before the ASSERT below; returning from the test with it open would leave
  // stderr redirected for later tests.
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(returned) << "the load waited for a writer";
  EXPECT_EQ(log, "[zelcam] warning: init_and_load_config(): Can't access file '" + regular + "'\n");
  EXPECT_EQ(cfg.clear_time, 15);
  // This name is now the FIFO. It has to go before the next fopen, which would otherwise wait for
  // a reader instead of creating a regular file.
  unlink(regular.c_str());

  // A file longer than any configuration: what stands in its first MiB
  // applies, the rest is not read.
  {
    FILE *f = fopen(regular.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("[driver]\nClearTime=21\n", f);
    // Each comment line is 100 bytes with its newline, so 11000 of them make 1100000 bytes, more
    // than the 1048576 that are read. The ReceiveTimeout after them lies beyond the limit.
    const std::string comment = "; " + std::string(97, 'x') + "\n";
    for (int i = 0; i < 11000; ++i) fputs(comment.c_str(), f);  // about 1.1 MB
    fputs("ReceiveTimeout=1234\n", f);
    fclose(f);
  }
  zelcam_configure(regular.c_str());
  testing::internal::CaptureStderr();
  init_and_load_config(&cfg, 3);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("is longer than 1048576 bytes"),
            std::string::npos);
  EXPECT_EQ(cfg.clear_time, 21);
  // Still the default, so the line past the limit had no effect, while ClearTime from the start of
  // the file was applied.
  EXPECT_EQ(cfg.receive_timeout, 60000);
  unlink(regular.c_str());
  // rmdir needs an empty folder: the FIFO was moved to the regular name, and that name was removed
  // twice, once as FIFO and once as the long file.
  rmdir(dir);
  zelcam_configure(nullptr);
}

}  // namespace
