// The command table: every subcommand's name, function, options and help,
// read by the parser, the dispatcher and the help alike. The help texts are
// copied into tools/zelcam/README.md (a test keeps the copy true).
#include "commands.h"

#include <cstdio>

namespace zelcmd {

namespace {

// The program's own help around the list of commands, which comes from the
// table.
const char *const kProgramHelpHead = R"(usage: zelcam [GLOBAL OPTIONS] COMMAND [OPTIONS]

Drives Zel cameras from the shell, on USB or behind the Ethernet adapter.

Commands:
)";
// Continues the program help after the rows help_text builds from the table. The raw string opens
// with a line break, which puts a blank line between the last command and "Global options". The
// text is appended as it stands, not used as a format string, so a percent sign in it needs no
// doubling. An exit status changed in the commands has to be changed here too, for instance the 7
// that cmd_config gives when it has counted a warning.
const char *const kProgramHelpTail = R"(
Global options (before or after the command):
  --camera ID          the camera: ID (USB first, then behind the adapter),
                       usb:ID or eth:ID; default: the first camera found
  --eth ADDRESS[:PORT] the Ethernet adapter (IPv4, port 48899 by default);
                       default: $ZELCAM_ETH when set, else no adapter is asked
  --config FILE        the configuration file for every camera (instead of
                       ~/.config/zelcam.<id>.ini, ~/.config/zelcam.ini, ...)
  --verbose            the library's trace on standard error
  --version            the program's version

Exit status:
  0    done
  1    the camera or the library failed (the message says what and where)
  2    bad command line, or an output name or folder that cannot be
       written, found before any frame is taken
  3    no camera found, or not the one asked for
  4    the adapter cannot be reached (address, port and reason are printed)
  5    a frame could not be written where asked; it was saved elsewhere
       (the message names the file) and no further frame was taken
  6    a frame could not be saved anywhere
  7    zelcam config: the file has lines the library skips or reads otherwise
  8    the camera is in use by another program (another zelcam, the INDI
       driver, TheSkyX ...); nothing was sent to it
  130  interrupted (Ctrl-C); frames written so far are kept

Try it without hardware: zelcam-sim run --eth -- zelcam list
)";

// Each row fills Command by position, so the order of the fields matters. The two counts are the
// easiest to swap: the largest number of arguments comes first, then the smallest, and both have
// the same type, so the compiler does not notice. For filter, 1 and 0 mean an optional argument;
// for fan, 1 and 1 mean exactly one. In an option, 0 stands for "no short letter" and true for
// "takes a value". The commands look options up by long name, so the spelling here must match
// theirs.
const std::vector<Command> kCommands = {
    {"list",
     cmd_list,
     "every camera on USB (and behind the adapter with --eth)",
     {{"--json", 0, false}},
     0,
     0,
     "takes no arguments",
     R"(usage: zelcam list [--json] [--eth ADDRESS[:PORT]]

Lists every camera on USB and, with an adapter address (--eth or
$ZELCAM_ETH), every camera behind the adapter: id, model, serial text,
sensor, chip and pixel size, capabilities, in camera-id order. The free
cameras are opened briefly (side by side) for what they tell; firmware is
uploaded first to a camera waiting for it. A USB camera another program
holds is listed as in use, without an id (only that program can ask the
camera), with the model code its product id names (type and product
number), after the others in bus order; exit status 8 when no other camera
is found. A camera this user may not open, or one that did not answer, is
listed with its state and reported on standard error (exit status 1).

  --json   one JSON array of cameras on standard output; "state" is
           "free", "in_use", "no_access", "needs_firmware" or "failed",
           "id" null where it is not known; a camera not opened has
           "camera_type", "camera_class" and "product_id"
)"},
    {"info",
     cmd_info,
     "every parameter and measured value of a camera",
     {{"--json", 0, false}},
     0,
     0,
     "takes no arguments",
     R"(usage: zelcam info [--camera ID] [--json]

Every parameter and measured value of one camera, by name: identification,
firmware, chip, capabilities, limits, read modes, filters, temperatures,
supply voltage, cooler power and gain. Of the read modes, "default" marks
the one zelcam expose takes without --read-mode. A camera another program
holds cannot be asked: exit status 8, and every held USB camera's model
code (type and product number) and bus position on standard error.

  --json   one JSON object on standard output ("expose_read_mode": that
           mode's number, null where the mode cannot be set)
)"},
    {"expose",
     cmd_expose,
     "take frames and write them as FITS files",
     {{"--time", 't', true},
      {"--dark", 0, false},
      {"--bias", 0, false},
      {"--flat", 0, false},
      {"--bin", 0, true},
      {"--window", 0, true},
      {"--read-mode", 0, true},
      {"--gain", 0, true},
      {"--filter", 0, true},
      {"--count", 0, true},
      {"--interval", 0, true},
      {"--output", 'o', true},
      {"--overwrite", 0, false}},
     0,
     0,
     nullptr,
     R"(usage: zelcam expose -t SECONDS [--dark|--bias|--flat] [--bin X[xY]]
                     [--window X,Y,W,H] [--read-mode N|NAME] [--gain G]
                     [--filter N|NAME[,N|NAME...]] [--count N] [--interval S]
                     [--overwrite] -o PATTERN

Takes --count frames (default 1) and writes each as a 16-bit FITS file.

  -t, --time SECONDS     exposure time (not needed with --bias)
  --dark                 shutter closed; IMAGETYP 'Dark Frame'
  --bias                 shutter closed, the camera's shortest exposure
  --flat                 shutter open; IMAGETYP 'Flat Field'
                         (default: a light frame, IMAGETYP 'Light Frame')
  --bin X[xY]            binning (default 1x1)
  --window X,Y,W,H       sub-frame in binned pixels, from the top left corner
                         (default: the whole chip)
  --read-mode N|NAME     read mode by number or name (see zelcam info);
                         default: the camera's best full-depth mode (the
                         most bits, the slow or low-noise variant, never
                         the preview mode)
  --gain G               gain setting of the camera (the GAIN key; EGAIN is
                         the camera's electrons per ADU)
  --filter LIST          filter wheel position (1 = first) or filter name;
                         a comma-separated list gives frame 1 the first
                         entry, frame 2 the next, and so round. A position
                         the configuration gives no name goes by its
                         number: {filter} is filter2, FILTER is '2'
  --count N              number of frames
  --interval S           at least S seconds from one exposure start to the next
  -o, --output PATTERN   file name; {n} is the frame number ({n:03} padded to
                         3 digits), {date} the UTC date (YYYYMMDD), {time} the
                         UTC time (HHMMSS), {filter} the filter name, {type}
                         light, dark, bias or flat, {camera} the camera id.
                         With --count above 1 it must contain {n}.
  --overwrite            replace existing files (never done otherwise)

Missing folders are created. A name the file system cannot take (empty, a
folder, longer than it allows) is refused before any exposure (exit status
2). A file appears whole or not at all. When a file cannot be written, the
frame goes to ~/.local/share/zelcam/unsaved/ (or to zelcam-unsaved-UID in
$TMPDIR or /tmp, a folder of the user's alone: a link or another user's
folder there is not used) instead, under its own name or, where that does
not fit, one made of the camera, the time and the frame number; the message
names it, and no further frame is taken (exit status 5). A frame that the camera
makes smaller than the window asked (at the chip's edge, say) is written in
its own shape, with a warning.
Ctrl-C aborts the running exposure and keeps the frames already written
(exit status 130). On a terminal a countdown and a download bar show on
standard error; otherwise one line per step. Standard output gets the name
of every file written, one per line.
)"},
    {"cool",
     cmd_cool,
     "set the cooler's target, or switch it off",
     {{"--to", 0, true},
      {"--rate", 0, true},
      {"--wait", 0, false},
      {"--tolerance", 0, true},
      {"--timeout", 0, true},
      {"--off", 0, false}},
     0,
     0,
     nullptr,
     R"(usage: zelcam cool --to T [--rate R] [--wait [--tolerance D] [--timeout S]]
       zelcam cool --off

  --to T          set the cooler's target to T degrees C
  --rate R        walk the set-point there at R degrees per minute (0.01 to
                  100). On USB the library walks it from this program:
                  zelcam cool stays until the walk is done (Ctrl-C leaves
                  the set-point where the walk stood). Without --rate (or
                  with 0) the target applies at once.
  --wait          then wait until the chip is within --tolerance of T
  --tolerance D   degrees (default 1.0)
  --timeout S     give up waiting after S seconds (default 3600; exit 1)
  --off           stop cooling: the target becomes the ambient temperature
                  plus 5 degrees (50 C when the ambient cannot be read)
)"},
    {"temp",
     cmd_temp,
     "chip and ambient temperature, set-point, cooler power",
     {{"--watch", 0, false}, {"--every", 0, true}, {"--json", 0, false}},
     0,
     0,
     "takes no arguments",
     R"(usage: zelcam temp [--watch [--every S]] [--json]

Chip and ambient temperature, set-point and cooler power. The library reads
the chip temperature of a USB camera at most once per 10 s. The set-point is
the last one zelcam cool set for this camera (the camera cannot report it).

  --watch      repeat until Ctrl-C, one line per reading
  --every S    seconds between readings (default 5)
  --json       JSON on standard output (one object per line with --watch)
)"},
    {"filter",
     cmd_filter,
     "list the filters, or move the filter wheel",
     {},
     1,
     0,
     "takes at most one filter",
     R"(usage: zelcam filter [N|NAME]

Without an argument: the filter wheel's positions with their names, colours
and focus offsets (from the configuration file's [filters] section). With
one: moves the wheel to position N (1 = first) or to the filter named NAME.
)"},
    {"guide",
     cmd_guide,
     "send a guide pulse",
     {{"--ra", 0, true}, {"--dec", 0, true}},
     0,
     0,
     nullptr,
     R"(usage: zelcam guide --ra MS --dec MS

Sends a guide pulse through the camera's guide port: signed durations in
milliseconds (the sign gives the direction, 0 leaves the axis still), and
waits until the pulse is over.
)"},
    {"fan",
     cmd_fan,
     "set the fan",
     {},
     1,
     1,
     "give one setting",
     R"(usage: zelcam fan on|off|SPEED

Sets the camera's fan (SPEED from 0 to the camera's largest, see zelcam info).
)"},
    {"heating",
     cmd_heating,
     "set the window heating",
     {},
     1,
     1,
     "give one setting",
     R"(usage: zelcam heating LEVEL|off

Sets the heating of the chamber window (LEVEL from 0 to the camera's
largest, see zelcam info).
)"},
    {"gps",
     cmd_gps,
     "GPS fix, position and the last exposure's time stamp",
     {{"--json", 0, false}},
     0,
     0,
     "takes no arguments",
     R"(usage: zelcam gps [--json]

The GPS receiver of the camera: fix, satellites, position, UTC time now, and
the time stamp of the last exposure's start.
)"},
    {"config",
     cmd_config,
     "which configuration file applies and what every key ends up as",
     {{"--json", 0, false}},
     0,
     0,
     "takes no arguments",
     R"(usage: zelcam config [--camera ID] [--json]

Which configuration file applies to the camera (ID as a number; without
--camera the general file) and what every key ends up as, with the line that
set it. Every line the library skips or reads otherwise than written (a value
that does not parse, an unknown key or section, an unclosed section, ...) is
reported as a warning on standard error: file, line, key, value and what the
library uses instead. The library's rules stay as they are: this only
reports. Exit status 7 when there is any warning.

  --json   one JSON object on standard output
)"},
    {"help",
     nullptr,
     "the help of a command (also: zelcam COMMAND --help)",
     {},
     1,
     0,
     nullptr,
     R"(usage: zelcam help [COMMAND]
)"},
};

}  // namespace

// Hands out the table itself, not a copy. kCommands has internal linkage, so other files reach the
// rows through this function or find_command. References and pointers into it stay good while the
// program runs, because the vector is const and cannot grow. It is filled during static
// initialisation, so an initialiser of a global in another file must not count on it being ready.
const std::vector<Command> &commands() {
  return kCommands;
}

// Compares the whole name, case included: "cool" is found, "Cool" and "coo" are not. An empty name
// matches no row, which is why help_text deals with the program's own help before it calls this.
// The row for "help" is found like the others but has a null run, so a caller must test run before
// calling through it.
const Command *find_command(const std::string &name) {
  // The loop variable has to be a reference: the address returned must be that of the row in the
  // table, and a copy would be gone once the function returns. The first match wins, so names must
  // stay unique; a second row with the same name would show in the help but could not be reached
  // by name.
  for (const Command &c : kCommands)
    if (name == c.name) return &c;
  // Null is the answer for an unknown name, so the result needs a test before use, as help_text
  // does.
  return nullptr;
}

// Gives one of three results: the assembled program help for an empty name, the row's own text for
// a known command, and no value for an unknown one. The text is returned, not printed, so the
// caller chooses the stream and the exit status.
std::optional<std::string> help_text(const std::string &command) {
  // Empty means "the program", not "unknown", so it must be sorted out before the lookup, which
  // would find nothing for it.
  if (!command.empty()) {
    const Command *c = find_command(command);
    // No value, rather than an empty string, lets the caller tell a mistyped command from a text.
    // With "cools", find_command gives null and the function ends here.
    if (c == nullptr) return std::nullopt;
    // The row's text goes out unchanged, with its own final line break. This covers "help" as
    // well, whose row has a usage line although it has no function. Building a string from a null
    // pointer is undefined, so every row must have a help text.
    return std::string(c->help);
  }
  // The head ends in "Commands:" and a line break, so the first row added below starts on a line
  // of its own.
  std::string text = kProgramHelpHead;
  // Rows appear in table order, so moving a row in kCommands moves it in the help, and a new
  // command is listed without a change here. The "help" row is not skipped.
  for (const Command &c : kCommands) {
    // Room for one row: two spaces, a name padded to 11, the summary, the line break and the
    // terminating zero. That leaves 113 characters for a summary; the longest now, that of config,
    // has 62. A longer one would be cut by snprintf and lose its line break, so the next command
    // would run on in the same line.
    char line[128];
    // The name is padded on the right to 11 characters, so "list" gets seven spaces and "heating"
    // four, and the summaries line up after 13 characters. No separate space follows the padding,
    // so a name of 11 characters or more would touch its summary; such a name needs a wider field
    // here.
    std::snprintf(line, sizeof line, "  %-11s%s\n", c.name, c.summary);
    // Appending copies the row, so the same buffer can serve the next one.
    text += line;
  }
  // The tail is added once, after the last row, which already ended its line.
  return text + kProgramHelpTail;
}

}  // namespace zelcmd
