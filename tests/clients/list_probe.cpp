// The camera listing across processes, run under `zelcam-sim run --usb
// family6,family4,family5` (cameras 101, 102, 103): a second process of this
// program opens camera 102 and holds it; this process opens 103 itself and
// lists. 101 must be free, 102 in use by another program (with its model,
// without its id), 103 open here. Exit 0 when all holds, 1 with the reason.
//
//   list_probe          the check
//   list_probe hold ID  open camera ID, say "held", wait for stdin to close
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zelcam.h"

extern char **environ;

namespace {

constexpr int kWaitMs = 30000;  // every wait here is bounded by this

int hold(int camera_id) {
  zelcam_error code = ZELCAM_OK;
  char text[256] = "";
  camera_handle *h = zelcam_open_usb(camera_id, &code, text, sizeof text);
  if (h == nullptr) {
    std::printf("failed %s\n", text);
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  pollfd in{STDIN_FILENO, POLLIN, 0};
  char byte;
  // Until the checker closes our stdin (or dies), or the bound passes.
  while (poll(&in, 1, kWaitMs) > 0 && read(STDIN_FILENO, &byte, 1) > 0) {
  }
  // The camera still answers its holder: the listing elsewhere left it be.
  float t = 0;
  const int answered = zelcam_get_value(h, ZELCAM_VALUE_CHIP_TEMPERATURE, &t);
  zelcam_release(h);
  return answered == 0 ? 0 : 1;
}

int fail(const std::string &why) {
  std::fprintf(stderr, "list_probe: %s\n", why.c_str());
  return 1;
}

// Reads the holder's first line within the bound.
std::string first_line(int fd) {
  std::string line;
  pollfd p{fd, POLLIN, 0};
  char c;
  while (line.size() < 256 && poll(&p, 1, kWaitMs) > 0 && read(fd, &c, 1) == 1 && c != '\n')
    line += c;
  return line;
}

int check(const char *self) {
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  char *args[] = {const_cast<char *>(self), const_cast<char *>("hold"), const_cast<char *>("102"),
                  nullptr};
  pid_t child = 0;
  const int spawned = posix_spawn(&child, self, &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  close(from_child[1]);
  if (spawned != 0) return fail("cannot start the holder");

  int rc = 0;
  const std::string said = first_line(from_child[0]);
  camera_handle *mine = nullptr;
  if (said != "held") {
    rc = fail("the holder said \"" + said + "\"");
  } else if ((mine = zelcam_initialize_usb(103)) == nullptr) {
    rc = fail("camera 103 does not open");
  } else {
    zelcam_camera_entry e[8]{};
    zelcam_error code = ZELCAM_ERROR_IO;
    const int n = zelcam_list_usb(0, e, 8, &code, nullptr, 0);
    // Known ids first, then the held camera (its id is the holder's to ask).
    if (n != 3 || code != ZELCAM_OK)
      rc = fail("listed " + std::to_string(n) + " cameras");
    else if (e[0].camera_id != 101 || e[0].state != ZELCAM_CAMERA_FREE)
      rc = fail("101: id " + std::to_string(e[0].camera_id) + " state " +
                std::to_string(e[0].state));
    else if (e[1].camera_id != 103 || e[1].state != ZELCAM_CAMERA_OPEN_HERE)
      rc = fail("103: id " + std::to_string(e[1].camera_id) + " state " +
                std::to_string(e[1].state));
    else if (e[2].camera_id != -1 || e[2].state != ZELCAM_CAMERA_IN_USE ||
             e[2].error != ZELCAM_ERROR_IN_USE || e[2].product_id != 3075)
      rc = fail("102: id " + std::to_string(e[2].camera_id) + " state " +
                std::to_string(e[2].state) + " product " + std::to_string(e[2].product_id));
  }
  if (mine != nullptr) zelcam_release(mine);
  close(to_child[1]);  // the holder lets go
  close(from_child[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    rc = rc != 0 ? rc : fail("the holder did not end well");
  if (rc == 0) std::printf("list_probe: 101 free, 102 in use by another program, 103 open here\n");
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "hold") == 0) return hold(std::atoi(argv[2]));
  if (argc != 1) return fail("usage: list_probe [hold ID]");
  return check("/proc/self/exe");
}
