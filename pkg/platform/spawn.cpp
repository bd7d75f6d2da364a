#include "pkg/platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

extern char** environ;

namespace platform::spawn {
namespace {

std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The inherited environment with `extra` added, each extra entry replacing
// an inherited one of the same name.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view name = envName(*entry);
    bool replaced = std::any_of(extra.begin(), extra.end(),
                                [name](const std::string& e) { return envName(e) == name; });
    if (!replaced) env.emplace_back(*entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// A null-terminated pointer array over `strings`, which must outlive it.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> ptrs;
  ptrs.reserve(strings.size() + 1);
  for (std::string& s : strings) ptrs.push_back(s.data());
  ptrs.push_back(nullptr);
  return ptrs;
}

// The spawn attributes and file actions of one child: stdin from /dev/null,
// stdout and stderr onto the pipe write ends, its own process group, every
// catchable signal at its default action (the caller may ignore SIGPIPE) and
// an empty signal mask.
class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns 0 or the error number of the first step that failed.
  int Configure(int out_fd, int err_fd) {
    if (!actions_ok_ || !attr_ok_) return ENOMEM;
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    sigset_t empty;
    sigemptyset(&empty);
    const short flags = static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                           POSIX_SPAWN_SETSIGMASK);
    for (int rc : {
             posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
             posix_spawn_file_actions_adddup2(&actions_, out_fd, STDOUT_FILENO),
             posix_spawn_file_actions_adddup2(&actions_, err_fd, STDERR_FILENO),
             posix_spawnattr_setpgroup(&attr_, 0),
             posix_spawnattr_setsigdefault(&attr_, &defaults),
             posix_spawnattr_setsigmask(&attr_, &empty),
             posix_spawnattr_setflags(&attr_, flags),
         }) {
      if (rc != 0) return rc;
    }
    return 0;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

}  // namespace

// Makes a close-on-exec pipe whose ends are owned at once, so no other thread's
// child can inherit them. Ends landing on 0-2 (when the caller's standard
// streams are closed) are moved up, so the child's dup2 actions cannot
// clobber one another.
// Returns 0 or the error number.
int makePipe(Pipe* pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  *pipe = Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd* end : {&pipe->read, &pipe->write}) {
    if (end->get() > STDERR_FILENO) continue;
    int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return errno;
    *end = UniqueFd(moved);
  }
  return 0;
}

int spawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
               int out_fd, int err_fd, pid_t* pid) {
  SpawnSetup setup;
  if (int rc = setup.Configure(out_fd, err_fd); rc != 0) return rc;
  std::vector<std::string> args = argv;
  std::vector<std::string> env = childEnvironment(extra_env);
  std::vector<char*> arg_ptrs = cStrings(args);
  std::vector<char*> env_ptrs = cStrings(env);
  return posix_spawnp(pid, arg_ptrs[0], setup.actions(), setup.attr(), arg_ptrs.data(),
                      env_ptrs.data());
}

int spawnWithPipes(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                   Pipe* out, Pipe* err, pid_t* pid, bool* in_pipe) {
  *in_pipe = true;
  if (int rc = makePipe(out); rc != 0) return rc;
  if (int rc = makePipe(err); rc != 0) return rc;
  *in_pipe = false;
  return spawnChild(argv, extra_env, out->write.get(), err->write.get(), pid);
}


}  // namespace platform::spawn
