// A stand-in for the OpenSSH client used by the scale benchmark. It reaches
// no host: it optionally burns some CPU, waits a fixed latency, then writes
// the recorded answer (standard output, standard error, exit status) of the
// remote command it was given. Built static and free of iostreams so that
// starting it costs as little as possible; the benchmark measures the
// caller, not this program.
//
// A remote command that is not itself a recorded command but a batch of them
// (the tool's several probes of a node in one call) is answered as a shell
// running it would answer. A batch comes as "echo " BASE64 " | base64 -d | sh",
// BASE64 the text of a sequence of pieces
//
//   "(\n" CMD "\n) </dev/null; printf '\\n%s%s %s\\n' VELMO-END- " TOKEN " \"$?\"\n"
//
// with one TOKEN throughout. For each piece in order, standard output gets
// CMD's recorded output and then "\nVELMO-END-" TOKEN " " STATUS "\n" (what
// the printf prints); standard error gets the recorded errors of all pieces;
// the exit status is 0 (the last printf's). A CMD with no recorded answer
// gets a line on standard error and status 127, as a shell gives a command
// it cannot find, and the later pieces still run.
//
// A recorded command may hold a random token of the call that recorded it
// (a node's one call marks its RQLite sections with one): each of its
// occurrences then matches any run of as many letters and digits, the same
// throughout, and that run replaces the token in the answer served.
//
// Environment:
//   INSPECTOR_BENCH_ANSWERS     the answers file (written by bench/scale.sh):
//                               "bench-answers 2\n", then per answer a line
//                               "<cmd bytes> <out bytes> <err bytes> <status>
//                               <token bytes>\n" followed by those four byte
//                               strings (the token "" when it has none)
//   INSPECTOR_BENCH_CPU_MS      optional; CPU time to burn in a busy loop
//                               before the wait (CLOCK_PROCESS_CPUTIME_ID), to
//                               model what a real client spends on its
//                               handshake (default 0)
//   INSPECTOR_BENCH_HANDSHAKE_TIMEOUT  optional; when set, a call whose CPU
//                               burn ended later after its start than its
//                               "-o ConnectTimeout=N" seconds fails as a
//                               real client's key exchange would: status
//                               255 and "ssh: connect to host HOST port 22:
//                               Connection timed out during banner exchange"
//   INSPECTOR_BENCH_LATENCY_MS  the wait before answering (default 100), after
//                               the CPU is burnt
//   INSPECTOR_BENCH_LOG         optional; after answering, one line
//                               "<host> <answers> <start> <end>\n" is appended
//                               to it: <answers> is the number of the answer
//                               served, for a batch the numbers of its pieces
//                               joined by commas, "-" for a command (or
//                               piece) no answer matched; start (entry to
//                               main) and end (answer written) in
//                               CLOCK_MONOTONIC nanoseconds, comparable across
//                               processes
//
// Command line: ssh's own option syntax (options before and after the
// destination, "--"); the arguments after the destination are joined with
// spaces into the remote command, as the real client does.

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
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
  std::string_view token;  // "" when the command holds none
};

// Reads one unsigned decimal number and the separator after it.
bool number(std::string_view& s, char sep, unsigned long& value) {
  value = 0;
  std::size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9')
    value = value * 10 + static_cast<unsigned long>(s[i++] - '0');
  if (i == 0 || i >= s.size() || s[i] != sep) return false;
  s.remove_prefix(i + 1);
  return true;
}

bool parseAnswers(std::string_view s, std::vector<Answer>& answers) {
  constexpr std::string_view kMagic = "bench-answers 2\n";
  if (!s.starts_with(kMagic)) return false;
  s.remove_prefix(kMagic.size());
  while (!s.empty()) {
    unsigned long c = 0, o = 0, e = 0, st = 0, t = 0;
    if (!number(s, ' ', c) || !number(s, ' ', o) || !number(s, ' ', e) || !number(s, ' ', st) ||
        !number(s, '\n', t))
      return false;
    if (s.size() < c + o + e + t) return false;
    answers.push_back({s.substr(0, c), s.substr(c, o), s.substr(c + o, e), static_cast<int>(st),
                       s.substr(c + o + e, t)});
    s.remove_prefix(c + o + e + t);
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

long long processCpuNs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Spins until this process has used `ms` more milliseconds of CPU. Time the
// process waits for a CPU does not count, so a busy machine makes the burn
// take longer, as it does a real client's handshake.
void burnCpu(long ms) {
  if (ms <= 0) return;
  const long long until = processCpuNs() + ms * 1000000LL;
  volatile unsigned long sink = 1;
  while (processCpuNs() < until) {
    for (int k = 0; k < 20000; ++k) sink = sink * 6364136223846793005UL + 1442695040888963407UL;
  }
}

void pause(long ms) {
  struct timespec ts {
    ms / 1000, (ms % 1000) * 1000000L
  };
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The length of `answer`'s command where `s` starts with it, or npos. Each
// occurrence of the answer's token matches the same run of letters and
// digits as long as the token, which `sent` is set to.
std::size_t commandAt(const Answer& answer, std::string_view s, std::string_view& sent) {
  if (answer.token.empty()) {
    sent = {};
    return s.starts_with(answer.cmd) ? answer.cmd.size() : std::string_view::npos;
  }
  const std::string_view t = answer.token;
  std::string_view cmd = answer.cmd;
  std::size_t at = 0;  // in s
  sent = {};
  for (std::size_t next = cmd.find(t); next != std::string_view::npos; next = cmd.find(t)) {
    if (s.substr(at, next) != cmd.substr(0, next) || s.size() < at + next + t.size())
      return std::string_view::npos;
    const std::string_view run = s.substr(at + next, t.size());
    for (char c : run) {
      if (std::isalnum(static_cast<unsigned char>(c)) == 0) return std::string_view::npos;
    }
    if (!sent.empty() && run != sent) return std::string_view::npos;
    sent = run;
    at += next + t.size();
    cmd.remove_prefix(next + t.size());
  }
  if (s.substr(at, cmd.size()) != cmd) return std::string_view::npos;
  return at + cmd.size();
}

// The number of the answer recorded for `command`, or answers.size(); sets
// `sent` to the token the command holds.
std::size_t findAnswer(const std::vector<Answer>& answers, std::string_view command,
                       std::string_view& sent) {
  for (std::size_t k = 0; k < answers.size(); ++k) {
    if (commandAt(answers[k], command, sent) == command.size()) return k;
  }
  return answers.size();
}

// Appends `text` to `out` with each occurrence of `token` (when not "")
// replaced by `sent`.
void appendWithToken(std::string& out, std::string_view text, std::string_view token,
                     std::string_view sent) {
  if (token.empty()) {
    out += text;
    return;
  }
  for (std::size_t at = text.find(token); at != std::string_view::npos; at = text.find(token)) {
    out += text.substr(0, at);
    out += sent;
    text.remove_prefix(at + token.size());
  }
  out += text;
}

// A batch piece's text before its command, after it up to the token, and
// after the token.
constexpr std::string_view kPieceOpen = "(\n";
constexpr std::string_view kPieceClose = "\n) </dev/null; printf '\\n%s%s %s\\n' VELMO-END- ";
constexpr std::string_view kPieceStatus = " \"$?\"\n";

// The length of a piece's closing text at the start of `s` (kPieceClose,
// the token, kPieceStatus), or 0 when there is none. Sets `token` when it
// is empty, else requires the same token.
std::size_t pieceClose(std::string_view s, std::string_view& token) {
  if (!s.starts_with(kPieceClose)) return 0;
  const std::size_t begin = kPieceClose.size();
  std::size_t end = begin;
  while (end < s.size() && std::strchr(" \t\n'\"\\", s[end]) == nullptr) ++end;
  if (end == begin || !s.substr(end).starts_with(kPieceStatus)) return 0;
  const std::string_view found = s.substr(begin, end - begin);
  if (!token.empty() && found != token) return 0;
  token = found;
  return end + kPieceStatus.size();
}

// The script of a batch's remote command, decoded; false when `command` is
// not one.
bool batchScript(std::string_view command, std::string& script) {
  constexpr std::string_view kOpen = "echo ", kClose = " | base64 -d | sh";
  constexpr std::string_view kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (!command.starts_with(kOpen) || !command.ends_with(kClose)) return false;
  command = command.substr(kOpen.size(), command.size() - kOpen.size() - kClose.size());
  unsigned long bits = 0;
  int held = 0;
  for (char c : command) {
    if (c == '=') break;
    const std::size_t d = kDigits.find(c);
    if (d == std::string_view::npos) return false;
    bits = (bits << 6) | d;
    held += 6;
    if (held >= 8) {
      held -= 8;
      script += static_cast<char>((bits >> held) & 255);
    }
  }
  return true;
}

struct Piece {
  std::string_view cmd;
  std::size_t answer;     // answers.size() when none matched
  std::string_view sent;  // the token the command holds, if its answer has one
};

// Splits `s` into the pieces of a batch; false when it is not one. A piece
// whose text starts with a recorded command followed by a closing is taken
// to hold that command (the longest such), so that a command containing a
// closing of its own is still recognised; otherwise the piece ends at its
// first closing.
bool splitBatch(std::string_view s, const std::vector<Answer>& answers, std::string_view& token,
                std::vector<Piece>& pieces) {
  while (!s.empty()) {
    if (!s.starts_with(kPieceOpen)) return false;
    s.remove_prefix(kPieceOpen.size());
    Piece piece{{}, answers.size(), {}};
    std::size_t used = 0;
    for (std::size_t k = 0; k < answers.size(); ++k) {
      std::string_view sent;
      const std::size_t length = commandAt(answers[k], s, sent);
      if (length == std::string_view::npos ||
          (piece.answer < answers.size() && length <= piece.cmd.size()))
        continue;
      std::string_view t = token;
      if (const std::size_t close = pieceClose(s.substr(length), t); close != 0) {
        piece = {s.substr(0, length), k, sent};
        used = length + close;
      }
    }
    if (piece.answer == answers.size()) {
      for (std::size_t at = s.find(kPieceClose); at != std::string_view::npos;
           at = s.find(kPieceClose, at + 1)) {
        std::string_view t = token;
        if (const std::size_t close = pieceClose(s.substr(at), t); close != 0) {
          piece.cmd = s.substr(0, at);
          used = at + close;
          break;
        }
      }
      if (used == 0) return false;
    }
    pieceClose(s.substr(piece.cmd.size()), token);
    pieces.push_back(piece);
    s.remove_prefix(used);
  }
  return !pieces.empty();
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
  if (const char* cpu = std::getenv("INSPECTOR_BENCH_CPU_MS"); cpu != nullptr) {
    burnCpu(std::strtol(cpu, nullptr, 10));
  }
  if (std::getenv("INSPECTOR_BENCH_HANDSHAKE_TIMEOUT") != nullptr) {
    long connect_timeout_s = 0;
    for (int k = 1; k < argc; ++k) {
      constexpr std::string_view kKey = "ConnectTimeout=";
      const std::string_view arg = argv[k];
      if (arg.substr(0, kKey.size()) == kKey) {
        connect_timeout_s = std::strtol(argv[k] + kKey.size(), nullptr, 10);
      }
    }
    if (connect_timeout_s > 0 && monotonicNs() - started > connect_timeout_s * 1000000000LL) {
      const std::string line = "ssh: connect to host " + std::string(host) +
                               " port 22: Connection timed out during banner exchange\n";
      (void)!::write(2, line.data(), line.size());
      ::_exit(255);
    }
  }
  const char* latency = std::getenv("INSPECTOR_BENCH_LATENCY_MS");
  pause(latency != nullptr ? std::strtol(latency, nullptr, 10) : 100);

  int status = 255;
  std::string served;  // the answers' numbers, for the log
  std::string_view token;
  std::vector<Piece> pieces;
  std::string_view sent;
  if (const std::size_t found = findAnswer(answers, command, sent); found < answers.size()) {
    std::string out, err;
    appendWithToken(out, answers[found].out, answers[found].token, sent);
    appendWithToken(err, answers[found].err, answers[found].token, sent);
    writeAll(STDOUT_FILENO, out);
    writeAll(STDERR_FILENO, err);
    status = answers[found].status;
    served = std::to_string(found);
  } else if (std::string script;
             batchScript(command, script) && splitBatch(script, answers, token, pieces)) {
    std::string out, err;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      int piece_status = 127;
      if (k > 0) served += ',';
      if (pieces[k].answer < answers.size()) {
        const Answer& answer = answers[pieces[k].answer];
        appendWithToken(out, answer.out, answer.token, pieces[k].sent);
        appendWithToken(err, answer.err, answer.token, pieces[k].sent);
        piece_status = answer.status;
        served += std::to_string(pieces[k].answer);
      } else {
        err += "sh: the benchmark has no recorded answer for command ";
        err += std::to_string(k + 1);
        err += " of the batch\n";
        served += '-';
      }
      out += "\nVELMO-END-";
      out += token;
      out += ' ';
      out += std::to_string(piece_status);
      out += '\n';
    }
    writeAll(STDOUT_FILENO, out);
    writeAll(STDERR_FILENO, err);
    status = 0;
  } else {
    writeAll(STDERR_FILENO, "ssh: the benchmark has no recorded answer for this command\n");
    served.push_back('-');
  }

  if (const char* log = std::getenv("INSPECTOR_BENCH_LOG"); log != nullptr) {
    const long long answered = monotonicNs();
    std::string line(host);
    line += ' ';
    line += served;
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
