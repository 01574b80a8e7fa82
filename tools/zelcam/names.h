// File names of zelcam expose: the -o pattern expanded for one frame, and
// the checks a name must pass before any exposure is taken.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace zelcmd {

struct NameFields {
  int n = 1;
  std::tm utc{};
  std::string filter;
  const char *type = "light";
  int camera = 0;
};

// The pattern with its fields filled; false with *why on an unknown field.
bool expand(const std::string &pattern, const NameFields &f, std::string *out, std::string *why);

std::string folder_of(const std::string &path);
std::string base_of(const std::string &path);

// Why the file system cannot take path as a file's name: empty, a folder
// (ends in '/', "." or ".."), a part longer than the file system's NAME_MAX
// or the whole longer than PATH_MAX. nullopt when it can.
std::optional<std::string> name_problem(const std::string &path);

// The longest file name the folder's file system takes (NAME_MAX there),
// asked of the nearest folder of dir that exists.
long name_max(const std::string &dir);

}  // namespace zelcmd
