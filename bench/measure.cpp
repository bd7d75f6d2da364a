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
//   helper_cpu_s  user + system time of the program's helper processes:
//                 its children that carry its own command name (forked,
//                 not exec'd), found by scanning /proc in the first second
//                 and sampled until they end; part of child_cpu_s
//   helpers       how many such helpers were found
//   machine_cpu_s busy time of all CPUs of the machine from fork to exit
//                 (/proc/stat: everything but idle and iowait), to tell how
//                 much of the machine other work took meanwhile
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
#include <map>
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

// Command name, parent and utime + stime (ticks) of one process from its
// /proc/PID/stat; false when it is gone.
bool readStat(const std::string& dir, std::string* comm, long* ppid, double* cpu) {
  const std::string stat = readSmall(dir + "/stat");
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  *comm = stat.substr(open + 1, close - open - 1);
  std::string rest = stat.substr(close + 2);  // field 3, the state letter, on
  char* p = std::strchr(rest.data(), ' ');
  if (p == nullptr) return false;
  double fields[16] = {};
  for (int field = 4; field <= 15; ++field) fields[field] = std::strtod(p, &p);
  *ppid = static_cast<long>(fields[4]);
  *cpu = fields[14] + fields[15];
  return true;
}

// Adds to `helpers` every process whose parent is `pid` and whose command
// name is `comm`.
void scanHelpers(pid_t pid, const std::string& comm, std::map<long, double>& helpers) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string name, dir = std::string("/proc/") + entry->d_name;
    long ppid = 0;
    double cpu = 0;
    if (readStat(dir, &name, &ppid, &cpu) && ppid == pid && name == comm) {
      helpers.try_emplace(std::strtol(entry->d_name, nullptr, 10), cpu);
    }
  }
  ::closedir(proc);
}

// Busy ticks of all CPUs so far: the first line of /proc/stat without its
// idle and iowait columns (guest time is already inside user and nice).
double machineBusyTicks() {
  std::string stat = readSmall("/proc/stat");
  if (!stat.starts_with("cpu ")) return 0;
  char* p = stat.data() + 4;
  double busy = 0;
  for (int column = 0; column < 8; ++column) {
    const double v = std::strtod(p, &p);
    if (column != 3 && column != 4) busy += v;
  }
  return busy;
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

  const double busy_before = machineBusyTicks();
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
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    end = nowNs();
    exited.store(true);
  });

  const std::string proc = "/proc/" + std::to_string(pid);
  long peak_fds = 0, hwm = 0, threads = 0;
  const struct timespec pause_ts { interval_ms / 1000, (interval_ms % 1000) * 1000000L };
  std::map<long, double> helpers;  // pid -> CPU ticks last seen
  std::string comm;
  int scans = 0;
  while (!exited.load()) {
    // Helpers are forked at start-up: look for them at about 10 ms, 100 ms
    // and 1 s, and follow the ones found at every sample.
    const long long age_ms = (nowNs() - start) / 1000000;
    if ((scans == 0 && age_ms >= 10) || (scans == 1 && age_ms >= 100) ||
        (scans == 2 && age_ms >= 1000)) {
      ++scans;
      std::string name = readSmall(proc + "/comm");
      while (!name.empty() && name.back() == '\n') name.pop_back();
      if (!name.empty()) comm = name;
      if (!comm.empty()) scanHelpers(pid, comm, helpers);
    }
    for (auto& [helper, ticks] : helpers) {
      std::string name;
      long ppid = 0;
      double cpu = 0;
      if (readStat("/proc/" + std::to_string(helper), &name, &ppid, &cpu) && ppid == pid &&
          name == comm) {
        ticks = std::max(ticks, cpu);
      }
    }
    peak_fds = std::max(peak_fds, countFds(proc + "/fd"));
    const std::string status = readSmall(proc + "/status");
    hwm = std::max(hwm, statusField(status, "VmHWM:"));
    threads = std::max(threads, statusField(status, "Threads:"));
    ::nanosleep(&pause_ts, nullptr);
  }
  waiter.join();

  const double busy_after = machineBusyTicks();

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

  double helper_ticks = 0;
  for (const auto& [helper, seen] : helpers) helper_ticks += seen;

  FILE* out = std::fopen(stats_path, "w");
  if (out == nullptr) {
    std::perror("bench-measure: stats file");
    return 2;
  }
  std::fprintf(out,
               "wall_s=%.3f\nown_cpu_s=%.2f\nchild_cpu_s=%.2f\nmaxrss_kib=%ld\nhwm_kib=%ld\n"
               "peak_fds=%ld\npeak_threads=%ld\nexit=%d\nstart_ns=%lld\nend_ns=%lld\n"
               "helper_cpu_s=%.2f\nhelpers=%zu\nmachine_cpu_s=%.2f\n",
               static_cast<double>(end - start) / 1e9, (ticks[0] + ticks[1]) / hz,
               (ticks[2] + ticks[3]) / hz, ru.ru_maxrss, hwm, peak_fds, threads, code, start, end,
               helper_ticks / hz, helpers.size(), (busy_after - busy_before) / hz);
  std::fclose(out);
  return 0;
}
