// A stand-in for the OpenSSH client used by the scale benchmark. It reaches
// no host: it waits a fixed latency, then writes the recorded answer (standard
// output, standard error, exit status) of the remote command it was given.
// Built static and free of iostreams so that starting it costs as little as
// possible; the benchmark measures the caller, not this program.
//
// Environment:
//   INSPECTOR_BENCH_ANSWERS     the answers file (written by bench/scale.sh):
//                               "bench-answers 1\n", then per answer a line
//                               "<cmd bytes> <out bytes> <err bytes> <status>\n"
//                               followed by those three byte strings
//   INSPECTOR_BENCH_LATENCY_MS  the wait before answering (default 100)
//   INSPECTOR_BENCH_LOG         optional; after answering, one line
//                               "<host> <answer number> <start> <end>\n" is
//                               appended to it: "-" for the number when no
//                               answer matched; start (entry to main) and end
//                               (answer written) in CLOCK_MONOTONIC
//                               nanoseconds, comparable across processes
//
// Command line: ssh's own option syntax (options before and after the
// destination, "--"); the arguments after the destination are joined with
// spaces into the remote command, as the real client does.

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void fail(std::string_view message) {
  std::string line = "ssh: ";
  line += message;
  line += '\n';
  writeAll(STDERR_FILENO, line);
  ::_exit(255);
}

bool readFile(const char* path, std::string& out) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return true;
}

struct Answer {
  std::string_view cmd, out, err;
  int status = 0;
};

// Reads one unsigned decimal number and the separator after it.
bool number(std::string_view& s, char sep, unsigned long& value) {
  value = 0;
  std::size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') value = value * 10 + static_cast<unsigned long>(s[i++] - '0');
  if (i == 0 || i >= s.size() || s[i] != sep) return false;
  s.remove_prefix(i + 1);
  return true;
}

bool parseAnswers(std::string_view s, std::vector<Answer>& answers) {
  constexpr std::string_view kMagic = "bench-answers 1\n";
  if (!s.starts_with(kMagic)) return false;
  s.remove_prefix(kMagic.size());
  while (!s.empty()) {
    unsigned long c = 0, o = 0, e = 0, st = 0;
    if (!number(s, ' ', c) || !number(s, ' ', o) || !number(s, ' ', e) || !number(s, '\n', st)) return false;
    if (s.size() < c + o + e) return false;
    answers.push_back({s.substr(0, c), s.substr(c, o), s.substr(c + o, e), static_cast<int>(st)});
    s.remove_prefix(c + o + e);
  }
  return true;
}

// ssh options that take an argument.
bool takesArgument(char c) { return std::strchr("BbcDEeFIiJLlmOoPpQRSWw", c) != nullptr; }

// Consumes the options at argv[i...]; false when an option lacks its argument.
bool skipOptions(int argc, char** argv, int& i) {
  while (i < argc && argv[i][0] == '-' && argv[i][1] != '\0') {
    if (std::strcmp(argv[i], "--") == 0) {
      ++i;
      return true;
    }
    const char* p = argv[i] + 1;
    ++i;
    for (; *p != '\0'; ++p) {
      if (!takesArgument(*p)) continue;
      if (p[1] == '\0') {
        if (i >= argc) return false;
        ++i;
      }
      break;
    }
  }
  return true;
}

long long monotonicNs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void pause(long ms) {
  struct timespec ts {ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long long started = monotonicNs();
  int i = 1;
  if (!skipOptions(argc, argv, i)) fail("option requires an argument");
  if (i >= argc) fail("usage: ssh [options] destination [command ...]");
  std::string_view host = argv[i++];
  if (std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!skipOptions(argc, argv, i)) fail("option requires an argument");
  std::string command;
  for (; i < argc; ++i) {
    if (!command.empty()) command += ' ';
    command += argv[i];
  }

  const char* path = std::getenv("INSPECTOR_BENCH_ANSWERS");
  std::string file;
  std::vector<Answer> answers;
  if (path == nullptr || !readFile(path, file) || !parseAnswers(file, answers)) {
    fail("INSPECTOR_BENCH_ANSWERS does not name a readable answers file");
  }
  const char* latency = std::getenv("INSPECTOR_BENCH_LATENCY_MS");
  pause(latency != nullptr ? std::strtol(latency, nullptr, 10) : 100);

  std::size_t found = answers.size();
  for (std::size_t k = 0; k < answers.size(); ++k) {
    if (answers[k].cmd == command) {
      found = k;
      break;
    }
  }
  int status = 255;
  if (found < answers.size()) {
    writeAll(STDOUT_FILENO, answers[found].out);
    writeAll(STDERR_FILENO, answers[found].err);
    status = answers[found].status;
  } else {
    writeAll(STDERR_FILENO, "ssh: the benchmark has no recorded answer for this command\n");
  }

  if (const char* log = std::getenv("INSPECTOR_BENCH_LOG"); log != nullptr) {
    const long long answered = monotonicNs();
    std::string line(host);
    line += ' ';
    line += found < answers.size() ? std::to_string(found) : std::string("-");
    line += ' ';
    line += std::to_string(started);
    line += ' ';
    line += std::to_string(answered);
    line += '\n';
    // One short O_APPEND write per call: lines from concurrent calls do not mix.
    int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      writeAll(fd, line);
      ::close(fd);
    }
  }
  return status;
}
