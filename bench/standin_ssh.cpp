// A stand-in for the OpenSSH client used by the scale benchmark. It reaches
// no host: it optionally burns some CPU, waits a fixed latency, then writes
// the recorded answer (standard output, standard error, exit status) of the
// remote command it was given. The benchmark measures the caller, not this
// program, so starting it must cost as little as possible: it is linked
// static and without the C and C++ libraries (its own entry point, system
// calls and a few string helpers, memory from one arena in its bss). Linked
// with glibc, even statically, a start cost 0.3 ms more CPU on the
// benchmark's virtual machine, most of it glibc's CPU identification at
// start-up (cpuid traps to the hypervisor, about 3 us each): at 10,000
// calls three CPU-seconds taken from the tool under test on the same cores
// (docs/performance.md, "What the stand-in costs"). x86-64 and AArch64.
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

#include <cstddef>
#include <cstdint>
#include <string_view>

// ---- what the C and C++ libraries would give: system calls, memory, text ----

extern "C" {
// The compiler may call these for copies and comparisons of its own.
void* memcpy(void* to, const void* from, std::size_t n) {
  auto* d = static_cast<unsigned char*>(to);
  const auto* s = static_cast<const unsigned char*>(from);
  while (n-- > 0) *d++ = *s++;
  return to;
}
void* memmove(void* to, const void* from, std::size_t n) {
  auto* d = static_cast<unsigned char*>(to);
  const auto* s = static_cast<const unsigned char*>(from);
  if (d < s) return memcpy(to, from, n);
  while (n-- > 0) d[n] = s[n];
  return to;
}
void* memset(void* to, int c, std::size_t n) {
  auto* d = static_cast<unsigned char*>(to);
  while (n-- > 0) *d++ = static_cast<unsigned char>(c);
  return to;
}
int memcmp(const void* a, const void* b, std::size_t n) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (; n > 0; --n, ++x, ++y) {
    if (*x != *y) return *x < *y ? -1 : 1;
  }
  return 0;
}
void* memchr(const void* a, int c, std::size_t n) {
  const auto* x = static_cast<const unsigned char*>(a);
  for (; n > 0; --n, ++x) {
    if (*x == static_cast<unsigned char>(c)) return const_cast<unsigned char*>(x);
  }
  return nullptr;
}
std::size_t strlen(const char* s) {
  std::size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}
}

namespace std {
// std::string_view's checked members end here when their position is out of
// range; nothing here passes one.
[[noreturn]] void __throw_out_of_range_fmt(const char*, ...) { __builtin_trap(); }
}  // namespace std

namespace {

#if defined(__x86_64__)
enum : long {
  kRead = 0,
  kWrite = 1,
  kClose = 3,
  kNanosleep = 35,
  kClockGettime = 228,
  kExitGroup = 231,
  kOpenat = 257
};
long syscall6(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
  long r = 0;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall"
                   : "=a"(r)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return r;
}
#elif defined(__aarch64__)
enum : long {
  kRead = 63,
  kWrite = 64,
  kClose = 57,
  kNanosleep = 101,
  kClockGettime = 113,
  kExitGroup = 94,
  kOpenat = 56
};
long syscall6(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
}
#else
#error "the stand-in ssh makes its own system calls: x86-64 or AArch64 only"
#endif

constexpr long kEINTR = 4;
constexpr long kAtCwd = -100;
constexpr long kOpenRead = 02000000;                        // O_RDONLY | O_CLOEXEC
constexpr long kOpenAppend = 01 | 0100 | 02000 | 02000000;  // O_WRONLY|O_CREAT|O_APPEND|O_CLOEXEC
constexpr int kStdout = 1, kStderr = 2;

[[noreturn]] void exitWith(int status) {
  syscall6(kExitGroup, status);
  __builtin_unreachable();
}

long sysRead(int fd, char* buf, std::size_t n) {
  return syscall6(kRead, fd, reinterpret_cast<long>(buf), static_cast<long>(n));
}
long sysWrite(int fd, const char* buf, std::size_t n) {
  return syscall6(kWrite, fd, reinterpret_cast<long>(buf), static_cast<long>(n));
}
int sysOpen(const char* path, long flags) {
  return static_cast<int>(syscall6(kOpenat, kAtCwd, reinterpret_cast<long>(path), flags, 0644));
}
void sysClose(int fd) { syscall6(kClose, fd); }

char** g_environ = nullptr;

const char* getEnv(std::string_view name) {
  for (char** e = g_environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return *e + name.size() + 1;
  }
  return nullptr;
}

// A decimal number at the start of `s` (as strtol would read it, base 10).
long decimal(const char* s) {
  long value = 0;
  bool negative = false;
  if (*s == '-') {
    negative = true;
    ++s;
  }
  for (; *s >= '0' && *s <= '9'; ++s) value = value * 10 + (*s - '0');
  return negative ? -value : value;
}

[[noreturn]] void fail(std::string_view message);

// Memory for the one call this process serves, never given back.
alignas(16) char g_arena[std::size_t{256} << 20];
std::size_t g_arena_used = 0;

char* allocate(std::size_t n) {
  n = (n + 15) & ~std::size_t{15};
  if (n > sizeof g_arena - g_arena_used) fail("out of memory");
  char* p = g_arena + g_arena_used;
  g_arena_used += n;
  return p;
}

// A growing string in the arena.
class Text {
 public:
  Text() = default;
  explicit Text(std::string_view s) { *this += s; }
  Text& operator+=(std::string_view s) {
    reserve(size_ + s.size());
    memcpy(data_ + size_, s.data(), s.size());
    size_ += s.size();
    return *this;
  }
  Text& operator+=(char c) { return *this += std::string_view(&c, 1); }
  void push_back(char c) { *this += c; }
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    std::size_t grown = capacity_ < 256 ? 256 : capacity_ * 2;
    if (grown < n) grown = n;
    char* bigger = allocate(grown);
    if (size_ > 0) memcpy(bigger, data_, size_);
    data_ = bigger;
    capacity_ = grown;
  }
  void resize(std::size_t n) {
    reserve(n);
    size_ = n;
  }
  char* data() { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  operator std::string_view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
};

// The decimal digits of `value`.
Text toText(long long value) {
  char digits[24];
  std::size_t at = sizeof digits;
  const bool negative = value < 0;
  unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value)
                                  : static_cast<unsigned long long>(value);
  do {
    digits[--at] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  if (negative) digits[--at] = '-';
  return Text(std::string_view(digits + at, sizeof digits - at));
}

// A list of at most N items.
template <class T, std::size_t N>
class List {
 public:
  void push_back(const T& item) {
    if (count_ == N) fail("too many answers or commands");
    items_[count_++] = item;
  }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const T& operator[](std::size_t i) const { return items_[i]; }

 private:
  T items_[N] = {};
  std::size_t count_ = 0;
};

bool inSet(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }
bool isAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const long n = sysWrite(fd, data.data(), data.size());
    if (n == -kEINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void fail(std::string_view message) {
  Text line("ssh: ");
  line += message;
  line += '\n';
  writeAll(kStderr, line);
  exitWith(255);
}

bool readFile(const char* path, Text& out) {
  const int fd = sysOpen(path, kOpenRead);
  if (fd < 0) return false;
  // Room for the whole of a usual answers file first: growing would copy it
  // into fresh pages.
  constexpr std::size_t kChunk = std::size_t{64} << 10;
  out.reserve(std::size_t{1} << 20);
  for (;;) {
    out.reserve(out.size() + kChunk);
    const std::size_t had = out.size();
    const long n = sysRead(fd, out.data() + had, kChunk);
    if (n == -kEINTR) continue;
    if (n <= 0) break;
    out.resize(had + static_cast<std::size_t>(n));
  }
  sysClose(fd);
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

using Answers = List<Answer, 1024>;

bool parseAnswers(std::string_view s, Answers& answers) {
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
bool takesArgument(char c) { return inSet(c, "BbcDEeFIiJLlmOoPpQRSWw"); }

// Consumes the options at argv[i...]; false when an option lacks its argument.
bool skipOptions(int argc, char** argv, int& i) {
  while (i < argc && argv[i][0] == '-' && argv[i][1] != '\0') {
    if (std::string_view(argv[i]) == "--") {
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

// The kernel's struct timespec on a 64-bit machine.
struct Timespec {
  long sec, nsec;
};

long long clockNs(long clock) {
  Timespec ts{0, 0};
  syscall6(kClockGettime, clock, reinterpret_cast<long>(&ts));
  return ts.sec * 1000000000LL + ts.nsec;
}

long long monotonicNs() { return clockNs(1); }   // CLOCK_MONOTONIC
long long processCpuNs() { return clockNs(2); }  // CLOCK_PROCESS_CPUTIME_ID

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
  Timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (syscall6(kNanosleep, reinterpret_cast<long>(&ts), reinterpret_cast<long>(&ts)) ==
         -kEINTR) {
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
      if (!isAlnum(c)) return std::string_view::npos;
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
std::size_t findAnswer(const Answers& answers, std::string_view command, std::string_view& sent) {
  for (std::size_t k = 0; k < answers.size(); ++k) {
    if (commandAt(answers[k], command, sent) == command.size()) return k;
  }
  return answers.size();
}

// Appends `text` to `out` with each occurrence of `token` (when not "")
// replaced by `sent`.
void appendWithToken(Text& out, std::string_view text, std::string_view token,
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
  while (end < s.size() && !inSet(s[end], " \t\n'\"\\")) ++end;
  if (end == begin || !s.substr(end).starts_with(kPieceStatus)) return 0;
  const std::string_view found = s.substr(begin, end - begin);
  if (!token.empty() && found != token) return 0;
  token = found;
  return end + kPieceStatus.size();
}

// The script of a batch's remote command, decoded; false when `command` is
// not one.
bool batchScript(std::string_view command, Text& script) {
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
  std::size_t answer = 0;  // answers.size() when none matched
  std::string_view sent;   // the token the command holds, if its answer has one
};

using Pieces = List<Piece, 256>;

// Splits `s` into the pieces of a batch; false when it is not one. A piece
// whose text starts with a recorded command followed by a closing is taken
// to hold that command (the longest such), so that a command containing a
// closing of its own is still recognised; otherwise the piece ends at its
// first closing.
bool splitBatch(std::string_view s, const Answers& answers, std::string_view& token,
                Pieces& pieces) {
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

// In the bss: no page of them is touched before it is used.
Answers g_answers;
Pieces g_pieces;

}  // namespace

int run(int argc, char** argv) {
  const long long started = monotonicNs();
  int i = 1;
  if (!skipOptions(argc, argv, i)) fail("option requires an argument");
  if (i >= argc) fail("usage: ssh [options] destination [command ...]");
  std::string_view host = argv[i++];
  if (std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (!skipOptions(argc, argv, i)) fail("option requires an argument");
  Text command;
  for (; i < argc; ++i) {
    if (!command.empty()) command += ' ';
    command += argv[i];
  }

  const char* path = getEnv("INSPECTOR_BENCH_ANSWERS");
  Text file;
  Answers& answers = g_answers;
  if (path == nullptr || !readFile(path, file) || !parseAnswers(file, answers)) {
    fail("INSPECTOR_BENCH_ANSWERS does not name a readable answers file");
  }
  if (const char* cpu = getEnv("INSPECTOR_BENCH_CPU_MS"); cpu != nullptr) {
    burnCpu(decimal(cpu));
  }
  if (getEnv("INSPECTOR_BENCH_HANDSHAKE_TIMEOUT") != nullptr) {
    long connect_timeout_s = 0;
    for (int k = 1; k < argc; ++k) {
      constexpr std::string_view kKey = "ConnectTimeout=";
      const std::string_view arg = argv[k];
      if (arg.substr(0, kKey.size()) == kKey) {
        connect_timeout_s = decimal(argv[k] + kKey.size());
      }
    }
    if (connect_timeout_s > 0 && monotonicNs() - started > connect_timeout_s * 1000000000LL) {
      Text line("ssh: connect to host ");
      line += host;
      line += " port 22: Connection timed out during banner exchange\n";
      writeAll(kStderr, line);
      exitWith(255);
    }
  }
  const char* latency = getEnv("INSPECTOR_BENCH_LATENCY_MS");
  pause(latency != nullptr ? decimal(latency) : 100);

  int status = 255;
  Text served;  // the answers' numbers, for the log
  std::string_view token;
  Pieces& pieces = g_pieces;
  std::string_view sent;
  if (const std::size_t found = findAnswer(answers, command, sent); found < answers.size()) {
    Text out, err;
    appendWithToken(out, answers[found].out, answers[found].token, sent);
    appendWithToken(err, answers[found].err, answers[found].token, sent);
    writeAll(kStdout, out);
    writeAll(kStderr, err);
    status = answers[found].status;
    served = toText(found);
  } else if (Text script;
             batchScript(command, script) && splitBatch(script, answers, token, pieces)) {
    Text out, err;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      int piece_status = 127;
      if (k > 0) served += ',';
      if (pieces[k].answer < answers.size()) {
        const Answer& answer = answers[pieces[k].answer];
        appendWithToken(out, answer.out, answer.token, pieces[k].sent);
        appendWithToken(err, answer.err, answer.token, pieces[k].sent);
        piece_status = answer.status;
        served += toText(pieces[k].answer);
      } else {
        err += "sh: the benchmark has no recorded answer for command ";
        err += toText(k + 1);
        err += " of the batch\n";
        served += '-';
      }
      out += "\nVELMO-END-";
      out += token;
      out += ' ';
      out += toText(piece_status);
      out += '\n';
    }
    writeAll(kStdout, out);
    writeAll(kStderr, err);
    status = 0;
  } else {
    writeAll(kStderr, "ssh: the benchmark has no recorded answer for this command\n");
    served.push_back('-');
  }

  if (const char* log = getEnv("INSPECTOR_BENCH_LOG"); log != nullptr) {
    const long long answered = monotonicNs();
    Text line(host);
    line += ' ';
    line += served;
    line += ' ';
    line += toText(started);
    line += ' ';
    line += toText(answered);
    line += '\n';
    // One short O_APPEND write per call: lines from concurrent calls do not mix.
    const int fd = sysOpen(log, kOpenAppend);
    if (fd >= 0) {
      writeAll(fd, line);
      sysClose(fd);
    }
  }
  return status;
}

// The entry point: the kernel leaves argc, argv and the environment on the stack.
extern "C" [[noreturn]] void standinStart(long* stack) {
  const int argc = static_cast<int>(stack[0]);
  char** argv = reinterpret_cast<char**>(stack + 1);
  g_environ = argv + argc + 1;
  exitWith(run(argc, argv));
}

#if defined(__x86_64__)
__asm__(
    ".globl _start\n_start:\n xor %ebp, %ebp\n mov %rsp, %rdi\n and $-16, %rsp\n"
    " call standinStart\n hlt\n");
#else
__asm__(".globl _start\n_start:\n mov x29, #0\n mov x0, sp\n bl standinStart\n");
#endif
