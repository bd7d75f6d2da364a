// A test fixture preloaded into the built tool (LD_PRELOAD): a rename(2)
// whose source lies under the directory INSPECTOR_TEST_HOLD_RENAME names
// makes the file "held" there and then waits until a signal ends the
// process, so that a test can stop the tool while its temporary file
// exists. Every other rename is the C library's.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int rename(const char* from, const char* to) {
  const char* dir = std::getenv("INSPECTOR_TEST_HOLD_RENAME");
  if (dir != nullptr && *dir != '\0' && std::strncmp(from, dir, std::strlen(dir)) == 0) {
    const std::string held = std::string(dir) + "/held";
    const int fd = ::open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    for (;;) ::pause();
  }
  using Rename = int (*)(const char*, const char*);
  static const Rename real = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
  return real(from, to);
}
