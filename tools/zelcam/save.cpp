#include "save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "camera.h"
#include "names.h"

namespace zelcmd {

namespace {

// Where a frame goes when its own file cannot be written: the user's data
// folder, then a folder of the temporary folder (shared: true).
struct RescueFolder {
  std::string path;
  bool shared = false;
};

std::vector<RescueFolder> rescue_folders() {
  std::vector<RescueFolder> out;
  if (const char *x = std::getenv("XDG_DATA_HOME"); x != nullptr && x[0] == '/')
    out.push_back({std::string(x) + "/zelcam/unsaved", false});
  else if (const char *home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    out.push_back({std::string(home) + "/.local/share/zelcam/unsaved", false});
  const char *tmp = std::getenv("TMPDIR");
  out.push_back({std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/zelcam-unsaved-" +
                     std::to_string(getuid()),
                 true});
  return out;
}

// Makes a rescue folder ready, readable by the user alone. The one in the
// temporary folder has a name anyone can guess and plant first: it is used
// only when it is a real folder (not a symbolic link) that the user owns.
bool prepare_rescue(const RescueFolder &f, std::string *why) {
  if (!f.shared) {
    if (!make_dirs(f.path, why)) return false;
    chmod(f.path.c_str(), 0700);
    return true;
  }
  if (mkdir(f.path.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = "cannot create folder " + f.path + ": " + std::strerror(errno);
    return false;
  }
  // Opened without following a link, so that the checks and the mode
  // change concern the folder itself.
  const int fd = open(f.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    const int e = errno;
    if (fd >= 0) close(fd);
    struct stat link {};
    *why = lstat(f.path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)
               ? f.path + " is a symbolic link, not a folder: not used"
               : f.path + " is not a folder (" + std::strerror(e) + "): not used";
    return false;
  }
  bool ok = true;
  if (st.st_uid != getuid()) {
    *why = f.path + " belongs to another user: not used";
    ok = false;
  } else if ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0) {
    *why = "cannot make " + f.path + " private: " + std::strerror(errno);
    ok = false;
  }
  close(fd);
  return ok;
}

}  // namespace

int rescue_frame(const FrameFile &f, const std::string &why, Progress &progress) {
  progress.say("zelcam: " + f.label + ": " + why);
  for (const RescueFolder &folder : rescue_folders()) {
    std::string other_why;
    if (!prepare_rescue(folder, &other_why)) {
      progress.say("zelcam: " + f.label + ": not saved in " + folder.path + ": " + other_why);
      continue;
    }
    // The name asked for where the folder takes it, numbered on so that an
    // earlier rescued frame is never replaced; else the short name.
    const long longest = name_max(folder.path);
    const std::string base = base_of(f.path);
    std::string stem = base;
    for (int i = 0; i < 1000; ++i) {
      std::string name = i == 0 ? stem : std::to_string(i) + "-" + stem;
      if (static_cast<long>(name.size()) > longest && stem != f.short_name) {
        stem = f.short_name;  // numbered afresh
        name = stem;
        i = 0;
      }
      const std::string candidate = folder.path + "/" + name;
      if (write_file(candidate, f.content, false, &other_why)) {
        const std::string instead =
            name.find(base) == std::string::npos ? " instead of " + f.path : " instead";
        progress.say("zelcam: " + f.label + ": saved as " + candidate + instead +
                     "; no further frame is taken");
        std::printf("%s\n", candidate.c_str());
        return kWrittenElsewhere;
      }
      struct stat st {};
      if (stat(candidate.c_str(), &st) != 0) break;  // not a name clash: next folder
    }
  }
  progress.say("zelcam: " + f.label + ": the frame could NOT be saved anywhere");
  return kFrameLost;
}

int save_frame(const FrameFile &f, Progress &progress) {
  std::string why;
  if (make_dirs(folder_of(f.path), &why) && write_file(f.path, f.content, f.overwrite, &why)) {
    std::printf("%s\n", f.path.c_str());
    return kOk;
  }
  if (why.rfind("cannot write " + f.path, 0) != 0) why = "cannot write " + f.path + ": " + why;
  return rescue_frame(f, why, progress);
}

}  // namespace zelcmd
