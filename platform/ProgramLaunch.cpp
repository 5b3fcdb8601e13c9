// Detached program start through an intermediate process.
#include "platform/ProgramLaunch.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace qp {
namespace {

// The file actions of the program: input from /dev/null, no inherited
// descriptor above standard error, the working folder.
class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  int Prepare(const std::string& directory) {
    int rc = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (rc == 0 && !directory.empty())
      rc = ::posix_spawn_file_actions_addchdir_np(&actions_, directory.c_str());
    return rc;
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

int WaitForIntermediate(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  if (!WIFEXITED(status)) return ECHILD;
  return WEXITSTATUS(status);
}

}  // namespace

int LaunchProgram(const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& directory) {
  if (program.empty()) return ENOENT;
  // Everything the intermediate needs is made before the fork: after it,
  // the intermediate only spawns and exits.
  std::vector<std::string> words;
  words.reserve(arguments.size() + 1);
  words.push_back(program);
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  SpawnActions actions;
  if (int rc = actions.Prepare(directory); rc != 0) return rc;

  const pid_t intermediate = ::fork();
  if (intermediate < 0) return errno;
  if (intermediate == 0) {
    pid_t child = -1;
    int rc = ::posix_spawnp(&child, argv[0], actions.get(), nullptr, argv.data(), environ);
    ::_exit(rc & 0xff);
  }
  return WaitForIntermediate(intermediate);
}

}  // namespace qp
