// Properties of the built library: its exported symbols, the firmware
// converter's checks, and the exit handler's once-per-set-up rule.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "api/api.h"
#include "core/core.h"
#include "eth/eth.h"
#include "usb/usb.h"

namespace {

struct run_result {
  // Stays -1 when popen fails, a value that no finished command can give.
  int status = -1;
  std::string output;  // standard output and standard error
};

run_result run(const std::string &command) {
  run_result r;
  // The command goes through the shell, which is why a caller can put a variable assignment such
  // as ZELCAM_TRACE=1 in front of it.
  FILE *p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf{};
  // The pipe is read to its end before pclose waits for the command; one with much output would
  // otherwise block on a full pipe and never finish.
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  const int st = pclose(p);
  // Death by a signal is reported the way shells do it, as 128 plus the signal number: 139 for
  // signal 11. A crash is thus not mistaken for an ordinary exit with status 1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

std::set<std::string> declared_api() {
  std::ifstream in(ZELCAM_PUBLIC_HEADER);
  std::stringstream text;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find('#') == std::string::npos) text << line << '\n';  // not the macro itself
  }
  std::set<std::string> names;
  // Takes the first identifier followed by a parenthesis after the macro, so "ZELCAM_API int f("
  // gives f. Excluding ';' and '(' keeps a match within one declaration, which may still run over
  // several lines.
  const std::regex decl(R"(ZELCAM_API[^;(]*?\b([A-Za-z_][A-Za-z0-9_]*)\s*\()");
  // The regex iterators point into this string, so it has to be a named variable that outlives the
  // loop.
  const std::string s = text.str();
  for (auto it = std::sregex_iterator(s.begin(), s.end(), decl); it != std::sregex_iterator();
       ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

size_t count_of(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(LibraryExports, DynamicSymbolsAreExactlyThePublicFunctions) {
  const std::set<std::string> api = declared_api();
  // Guards the comparison below: if the pattern stopped matching the header, this and the two
  // known names would show it as a parsing problem.
  ASSERT_GT(api.size(), 40u);
  EXPECT_TRUE(api.count("zelcam_initialize_usb"));
  EXPECT_TRUE(api.count("read_eeprom"));
  // -D reads the dynamic symbol table, and --defined-only drops the symbols that the library
  // merely imports.
  const run_result nm = run(std::string("nm -D --defined-only ") + ZELCAM_SHARED_LIBRARY);
  ASSERT_EQ(nm.status, 0) << nm.output;
  std::set<std::string> exported;
  std::istringstream lines(nm.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address, type, name;
    fields >> address >> type >> name;
    if (name.empty()) continue;
    EXPECT_TRUE(type == "T" || type == "W") << line;  // functions only
    exported.insert(name);
  }
  // Equality checks both directions: an internal function that leaks out fails, and so does a
  // declared function that is not exported.
  EXPECT_EQ(exported, api);
}

TEST(FirmwareConverter, RejectsDefectiveImagesNamingFileAndLine) {
  struct Case {
    const char *file;
    const char *message;
  };
  const Case cases[] = {
      {"checksum.hex", "checksum.hex:1: checksum mismatch"},
      {"record_type.hex", "record_type.hex:2: unknown record type 0x06"},
      {"overlap.hex", "overlap.hex:2: overlapping data at 0x0002"},
      {"no_eof.hex", "no_eof.hex: missing end-of-file record"},
      {"beyond_64k.hex", "beyond_64k.hex:2: address beyond the controller's 64 KiB"},
      {"length.hex", "length.hex:1: byte count does not match the record length"},
      {"not_hex.hex", "not_hex.hex:1: not a hex digit"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const run_result r = run(std::string(ZELFW_HEX2TABLE) + " --symbol k --output /dev/null 1042=" +
                             ZELCAM_TEST_FIRMWARE_DIR "/bad/" + c.file);
    // Exactly 1 is the converter's own refusal; a crash would give 128 or more.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
  // Two different files under the same number, 1042, must be refused as well.
  const run_result twice =
      run(std::string(ZELFW_HEX2TABLE) + " --symbol k --output /dev/null " +
          "1042=" ZELCAM_TEST_FIRMWARE_DIR "/1042.hex 1042=" ZELCAM_TEST_FIRMWARE_DIR "/1026.hex");
  EXPECT_EQ(twice.status, 1) << twice.output;
}

// A const array at namespace scope has internal linkage by default, so extern is required, and the
// declaration has to stay outside the unnamed namespace.
extern const firmware_image kTestFirmwareImages[];

TEST(FirmwareConverter, SplitsImagesIntoOrderedSegmentsOfAtMost1008Bytes) {
  set_firmware_table(kTestFirmwareImages);
  const firmware_image *img = find_firmware(1042);
  ASSERT_NE(img, nullptr);
  std::vector<std::pair<uint16_t, uint32_t>> layout;
  // A segment with null data ends the list.
  for (const firmware_segment *s = img->segments; s->data != nullptr; ++s) {
    layout.emplace_back(s->address, s->length);
    for (uint32_t i = 0; i < s->length; ++i) {
      // Each byte of the test image follows from its address, so data placed at a wrong address
      // shows up. At 0x03F0, for example, 1008 * 7 + 42 = 7098, whose low byte is 0xBA.
      ASSERT_EQ(s->data[i], ((s->address + i) * 7 + 42) & 0xFF) << s->address + i;
    }
  }
  // The first run is 1008 + 1008 + 484 = 2500 bytes and ends at 0x09C4. The gap up to 0x0A00
  // starts a new segment although the previous one has room left.
  const std::vector<std::pair<uint16_t, uint32_t>> expected = {
      {0x0000, 1008}, {0x03F0, 1008}, {0x07E0, 484}, {0x0A00, 16}};
  EXPECT_EQ(layout, expected);
  // Records out of address order still give increasing segments.
  const firmware_image *unordered = find_firmware(1041);
  ASSERT_NE(unordered, nullptr);
  EXPECT_EQ(unordered->segments[0].address, 0x0000);
  EXPECT_EQ(unordered->segments[1].address, 0x0100);
  EXPECT_EQ(unordered->segments[2].data, nullptr);
  EXPECT_EQ(find_firmware(1200), nullptr);
  // The table is global to the process, so it is cleared for the tests that run after this one.
  set_firmware_table(nullptr);
}

// The exit handler shuts libusb down once per set-up, whether the library is
// unloaded or the process ends, from the main thread or a timer thread.
TEST(UsbExitHandler, RunsOncePerSetUpAtUnloadOrExit) {
  struct Case {
    const char *mode;
    int status;
  };
  for (const Case c : {Case{"exit", 0}, Case{"dlclose", 0}, Case{"timer-exit", 3}}) {
    SCOPED_TRACE(c.mode);
    const run_result r = run(std::string("ZELCAM_TRACE=1 ") + ZELCAM_EXIT_PROBE + " " +
                             ZELCAM_SHARED_LIBRARY + " " + c.mode);
    EXPECT_EQ(r.status, c.status) << r.output;
    // The trace line stands for one real shutdown, so a second pass through the handler must not
    // print it again.
    EXPECT_EQ(count_of(r.output, "usb_exit_handler(): shutting down the USB context"), 1u)
        << r.output;
    if (std::string(c.mode) == "dlclose") {
      EXPECT_LT(r.output.find("usb_exit_handler()"), r.output.find("probe: unloaded"))
          << "runs at unload, not later";
    }
  }
}

TEST(UsbExitHandler, TearsDownOncePerSetUpAndSetsUpAgainAfter) {
  // The counter belongs to the process and may already have moved, so the checks use differences
  // from this value.
  const unsigned before = usb_teardown_count();
  usb_exit_handler();  // nothing set up yet: nothing to do
  EXPECT_EQ(usb_teardown_count(), before);
  usb_setup();
  // Set-ups do not add up: after two of them, one exit call clears the context and the next finds
  // nothing to do, so the count rises by 1.
  usb_setup();
  ASSERT_NE(g_usb_context, nullptr);
  usb_exit_handler();
  usb_exit_handler();
  EXPECT_EQ(usb_teardown_count(), before + 1);
  EXPECT_EQ(g_usb_context, nullptr);
  usb_setup();  // a later call sets up again
  EXPECT_NE(g_usb_context, nullptr);
  usb_exit_handler();
  EXPECT_EQ(usb_teardown_count(), before + 2);
}
