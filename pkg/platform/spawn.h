#pragma once
// Internal to the platform library: the two steps of starting one child,
// shared by the process runner and its spawn helper process. makePipe
// creates a close-on-exec pipe whose ends are owned at once; spawnChild
// starts a program with standard input from /dev/null, standard output and
// error onto the given descriptors, in its own process group, with every
// signal at its default action and an empty signal mask.

#include <sys/types.h>

#include <string>
#include <vector>

#include "pkg/platform/fd.h"

namespace platform::spawn {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Returns 0 or the error number. Ends landing on 0-2 are moved above them.
int makePipe(Pipe* pipe);

// Starts argv[0] (through PATH) with the inherited environment plus
// `extra_env` (each replacing a same-named entry); returns 0 and sets *pid,
// or returns the error number.
int spawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
               int out_fd, int err_fd, pid_t* pid);

// Both steps: a pipe for standard output, one for standard error, then the
// child onto their write ends, which stay with the caller to close. Returns
// 0 or the error number; *in_pipe says whether it was a pipe that failed.
int spawnWithPipes(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                   Pipe* out, Pipe* err, pid_t* pid, bool* in_pipe);

}  // namespace platform::spawn
