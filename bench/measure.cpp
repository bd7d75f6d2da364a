// Runs one program and reports what it cost, for the scale benchmark:
//
//   bench-measure STATS_FILE [INTERVAL_MS] -- PROGRAM [ARGS...]
//
// The program inherits standard input, output and error. STATS_FILE gets
// shell assignments:
//   wall_s        fork to exit, from a thread blocked in waitid
//   own_cpu_s     user + system time of the program's own threads, without
//                 its children: utime + stime of /proc/PID/stat, read while
//                 the program is a zombie (waitid WNOWAIT), so the figure is
//                 final and includes threads that ended earlier
//   child_cpu_s   cutime + cstime of the same read: the children it reaped
//   maxrss_kib    ru_maxrss of wait4: the larger of the program's own peak
//                 and its largest child's (the benchmark's children are tiny)
//   hwm_kib       largest VmHWM sampled from /proc/PID/status
//   peak_fds      most entries seen in /proc/PID/fd
//   peak_threads  largest Threads: sampled from /proc/PID/status
//   exit          the exit status, or 128 + signal number
//   start_ns, end_ns  CLOCK_MONOTONIC nanoseconds at the fork and at the exit
// Times from /proc are in clock ticks (10 ms). The samplers run every
// INTERVAL_MS (default 5) until the program exits.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

long long nowNs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::string readSmall(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The number after "Key:" in /proc/PID/status, or 0.
long statusField(const std::string& status, const char* key) {
  std::size_t at = status.find(key);
  if (at == std::string::npos) return 0;
  return std::strtol(status.c_str() + at + std::strlen(key), nullptr, 10);
}

// Open descriptors of `pid`: the entries of /proc/PID/fd, counted with
// getdents64 so that thousands of them cost one or two system calls.
long countFds(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  long count = 0;
  alignas(8) char buf[1 << 16];
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      unsigned short reclen;
      std::memcpy(&reclen, buf + off + 16, sizeof reclen);
      const char* name = buf + off + 19;
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) ++count;
      off += reclen;
    }
  }
  ::close(fd);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  int sep = 1;
  while (sep < argc && std::strcmp(argv[sep], "--") != 0) ++sep;
  if (sep < 2 || sep > 3 || sep + 1 >= argc) {
    std::fprintf(stderr, "usage: bench-measure STATS_FILE [INTERVAL_MS] -- PROGRAM [ARGS...]\n");
    return 2;
  }
  const char* stats_path = argv[1];
  const long interval_ms = sep == 3 ? std::max(1L, std::strtol(argv[2], nullptr, 10)) : 5;

  const long long start = nowNs();
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("bench-measure: fork");
    return 2;
  }
  if (pid == 0) {
    ::execvp(argv[sep + 1], argv + sep + 1);
    std::fprintf(stderr, "bench-measure: exec %s: %s\n", argv[sep + 1], std::strerror(errno));
    ::_exit(127);
  }

  std::atomic<bool> exited{false};
  long long end = 0;
  std::thread waiter([&] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    end = nowNs();
    exited.store(true);
  });

  const std::string proc = "/proc/" + std::to_string(pid);
  long peak_fds = 0, hwm = 0, threads = 0;
  const struct timespec pause_ts {interval_ms / 1000, (interval_ms % 1000) * 1000000L};
  while (!exited.load()) {
    peak_fds = std::max(peak_fds, countFds(proc + "/fd"));
    const std::string status = readSmall(proc + "/status");
    hwm = std::max(hwm, statusField(status, "VmHWM:"));
    threads = std::max(threads, statusField(status, "Threads:"));
    ::nanosleep(&pause_ts, nullptr);
  }
  waiter.join();

  // The zombie's stat: fields 14-17 are utime, stime, cutime, cstime. The
  // command name (field 2) may hold spaces, so counting starts after ')'.
  const std::string stat = readSmall(proc + "/stat");
  double ticks[4] = {0, 0, 0, 0};
  if (std::size_t paren = stat.rfind(')'); paren != std::string::npos) {
    std::string rest = stat.substr(paren + 2);  // from field 3 on
    char* p = rest.data();
    for (int field = 3; field < 14 && p != nullptr; ++field) {
      p = std::strchr(p, ' ');
      if (p != nullptr) ++p;
    }
    for (double& t : ticks) {
      if (p == nullptr) break;
      t = std::strtod(p, &p);
    }
  }
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));

  int wstatus = 0;
  struct rusage ru {};
  while (::wait4(pid, &wstatus, 0, &ru) < 0 && errno == EINTR) {
  }
  const int code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);

  FILE* out = std::fopen(stats_path, "w");
  if (out == nullptr) {
    std::perror("bench-measure: stats file");
    return 2;
  }
  std::fprintf(out,
               "wall_s=%.3f\nown_cpu_s=%.2f\nchild_cpu_s=%.2f\nmaxrss_kib=%ld\nhwm_kib=%ld\n"
               "peak_fds=%ld\npeak_threads=%ld\nexit=%d\nstart_ns=%lld\nend_ns=%lld\n",
               static_cast<double>(end - start) / 1e9, (ticks[0] + ticks[1]) / hz, (ticks[2] + ticks[3]) / hz, ru.ru_maxrss, hwm,
               peak_fds, threads, code, start, end);
  std::fclose(out);
  return 0;
}
