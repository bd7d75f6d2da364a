/*
 * Reads the node inventory, a text file of pipe-delimited lines, into Node records and narrows
 * such lists by environment, host pattern or shard. LoadNodes opens the file, pulls lines through
 * a buffered reader and parses each one, stopping at the first bad line, so a caller gets the
 * whole list or an error. It stamps each node with its line number, which InventoryWarnings later
 * uses to point at repeated hosts. The filters return copies in the order of their input and leave
 * that input untouched, so they can be chained.
 */
#include "pkg/inspector/config/config.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "pkg/platform/errno_text.h"
#include "pkg/platform/fd.h"
#include "pkg/platform/quote.h"
#include "pkg/platform/strings.h"
#include "pkg/platform/unicode.h"

namespace inspector {
namespace {

// On success the caller owns the descriptor and has to close it; LoadNodes hands it to a UniqueFd
// at once. On an error nothing is left open.
platform::Result<int> openInventory(const std::string& path) {
  int fd = platform::RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return platform::Error{fmt::format("open {}: {}", path, platform::ErrnoText(errno))};
  // Opening a directory for reading succeeds on Linux; refuse it here so
  // that the failure reads as an open error rather than a read error.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return platform::Error{fmt::format("open {}: {}", path, platform::ErrnoText(EISDIR))};
  }
  return fd;
}

// Reads lines of at most kMaxInventoryLine bytes before their line feed.
class LineReader {
 public:
  LineReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  // Next line without its "\n" (and without one "\r" before it), nullopt at
  // the end of the file or on an error (then error() is set).
  std::optional<std::string> Next() {
    // Collects one line across as many buffer fills as it needs, so a line may straddle two reads.
    std::string line;
    for (;;) {
      if (pos_ == len_ && !fill()) {
        // An empty line at this point means the file ended right after a line feed, so there is no
        // further line to give. After a read error the partial line is dropped, not passed off as
        // a last line.
        if (error_ || line.empty()) return std::nullopt;
        return dropCR(std::move(line));  // a last line without a line feed
      }
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      std::size_t take = nl ? static_cast<const char*>(nl) - start : len_ - pos_;
      // Checked before the append, so `line` never grows past the limit, even for a file without
      // line feeds. A "\r" before the line feed counts towards it.
      if (line.size() + take > kMaxInventoryLine) {
        error_ = platform::Error{
            fmt::format("line {} is longer than {} bytes", lines_ + 1, kMaxInventoryLine)};
        return std::nullopt;
      }
      line.append(start, take);
      pos_ += take;
      if (nl) {
        ++pos_;
        ++lines_;
        return dropCR(std::move(line));
      }
    }
  }

  const std::optional<platform::Error>& error() const { return error_; }

 private:
  static std::string dropCR(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  bool fill() {
    ssize_t n = platform::RetryEintr([&] { return ::read(fd_, buf_, sizeof buf_); });
    if (n < 0)
      error_ = platform::Error{fmt::format("read {}: {}", path_, platform::ErrnoText(errno))};
    // Reset on failure and at the end too, so that Next() finds the buffer empty and never returns
    // old bytes twice.
    pos_ = 0;
    len_ = n > 0 ? static_cast<std::size_t>(n) : 0;
    return n > 0;
  }

  int fd_;
  std::string path_;
  char buf_[16384];
  // The bytes of buf_ from pos_ up to len_ are read but not yet returned; when the two are equal
  // the buffer is used up.
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::size_t lines_ = 0;  // complete lines returned so far
  std::optional<platform::Error> error_;
};

// True when `field` holds a C0 control byte other than the tab.
bool hasControl(std::string_view field) {
  for (char c : field) {
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be
    // negative there and pass for control bytes.
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return true;
  }
  return false;
}

platform::Result<Node> parseLine(std::string_view line, std::size_t number) {
  // At most five fields: the key path takes the rest, "|" included.
  std::vector<std::string_view> f = platform::Split(line, "|", 5);
  if (f.size() < 4) {
    return platform::Error{fmt::format("line {}: expected at least 4 pipe-delimited fields, got {}",
                                       number, f.size())};
  }
  // The last "@" splits the field, so "a@b@host" gives user "a@b" and host "host".
  std::size_t at = f[1].rfind('@');
  if (at == std::string_view::npos) {
    return platform::Error{
        fmt::format("line {}: expected user@host format, got {}", number, platform::Quote(f[1]))};
  }
  // A control byte would be cut or acted on by ssh and the shell, so the
  // target probed would differ from the one reported. Tabs are data.
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (!hasControl(f[i])) continue;
    if (i == 2) {  // the password is not echoed
      return platform::Error{
          fmt::format("line {}: expected no control characters in field 3 (password)", number)};
    }
    return platform::Error{
        fmt::format("line {}: expected no control characters in field {}, got {}", number, i + 1,
                    platform::Quote(f[i]))};
  }
  Node node;
  node.Environment = f[0];
  node.User = f[1].substr(0, at);
  node.Host = f[1].substr(at + 1);
  node.Password = f[2];
  node.Role = f[3];
  if (f.size() == 5) node.SSHKey = f[4];
  return node;
}

}  // namespace

platform::Result<std::vector<Node>> LoadNodes(const std::string& path) {
  platform::Result<int> fd = openInventory(path);
  if (!fd.OK()) return platform::Wrap("open config: ", fd.error());
  platform::UniqueFd file(fd.value());

  LineReader reader(file.get(), path);
  std::vector<Node> nodes;
  std::size_t number = 0;
  while (std::optional<std::string> raw = reader.Next()) {
    // Blank lines and comments count as well, so the number in a message is the one an editor
    // shows.
    ++number;
    std::string_view line = *raw;
    // An editor's byte-order mark would otherwise make the first node's
    // environment "\xEF\xBB\xBFdevnet", dropping it from every --env.
    if (number == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    line = platform::TrimSpace(line);
    // Tested after trimming, so an indented "#" also starts a comment.
    if (line.empty() || line.front() == '#') continue;
    platform::Result<Node> node = parseLine(line, number);
    if (!node.OK()) return node.error();
    node.value().Line = number;
    nodes.push_back(std::move(node).value());
  }
  // Next() ends the loop in the same way for the end of the file and for an error. Without this
  // check a failed read would return a shortened list as if it were complete.
  if (reader.error()) return platform::Wrap("reading config: ", *reader.error());
  return nodes;
}

std::vector<std::string> InventoryWarnings(const std::string& path,
                                           const std::vector<Node>& nodes) {
  std::vector<std::string> warnings;
  std::unordered_map<std::string, std::size_t> first_line;  // host -> line
  for (const Node& n : nodes) {
    const auto [it, added] = first_line.try_emplace(n.Host, n.Line);
    if (added) continue;
    warnings.push_back(
        fmt::format("lines {} and {} of {} both name host {}: it is probed twice and "
                    "reported once",
                    it->second, n.Line, path, platform::Quote(n.Host)));
  }
  const bool passwords =
      std::any_of(nodes.begin(), nodes.end(), [](const Node& n) { return !n.Password.empty(); });
  struct stat st {};
  // Any group or other bit is enough: mode 0644 warns, 0600 does not. When stat fails, this
  // warning is left out.
  if (passwords && ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    warnings.push_back(
        fmt::format("permissions {:04o} for {} are too open: it holds passwords; chmod 600 it",
                    st.st_mode & 07777, platform::Quote(path)));
  }
  return warnings;
}

std::vector<std::string> ConfigSearchPaths(std::string_view rel) {
  std::vector<std::string> paths;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // An unset, empty or relative value is passed over, and HOME is tried instead. The /etc path
  // always comes last, and no path is checked for existence.
  if (xdg != nullptr && xdg[0] == '/') {
    paths.push_back(fmt::format("{}/{}", xdg, rel));
  } else if (home != nullptr && home[0] == '/') {
    paths.push_back(fmt::format("{}/.config/{}", home, rel));
  }
  paths.push_back(fmt::format("/etc/{}", rel));
  return paths;
}

std::vector<std::string> FallbackInventoryPaths() {
  return ConfigSearchPaths("velmo/remote-nodes.conf");
}

std::vector<Node> FilterByEnv(const std::vector<Node>& nodes, std::string_view env) {
  std::vector<Node> kept;
  for (const Node& n : nodes) {
    if (n.Environment == env) kept.push_back(n);
  }
  return kept;
}

namespace {

// Patterns are shell globs matched against the whole host or the whole name: "10.0.*" matches host
// 10.0.3.7. An empty pattern list matches nothing.
bool matchesAny(const Node& node, const std::vector<std::string>& patterns) {
  const std::string name = node.Name();
  for (const std::string& p : patterns) {
    if (fnmatch(p.c_str(), node.Host.c_str(), 0) == 0) return true;
    if (fnmatch(p.c_str(), name.c_str(), 0) == 0) return true;
  }
  return false;
}

}  // namespace

std::vector<Node> FilterByHosts(const std::vector<Node>& nodes,
                                const std::vector<std::string>& hosts,
                                const std::vector<std::string>& exclude) {
  std::vector<Node> kept;
  for (const Node& n : nodes) {
    // An empty `hosts` selects every node, whereas an empty `exclude` drops none. A node matched
    // by both lists is dropped.
    if (!hosts.empty() && !matchesAny(n, hosts)) continue;
    if (matchesAny(n, exclude)) continue;
    kept.push_back(n);
  }
  return kept;
}

// 64-bit FNV-1a, with the multiplication wrapping modulo 2^64. The same text gives the same value
// in every run and on every machine, which std::hash does not promise.
std::uint64_t NodeHash(std::string_view text) {
  std::uint64_t h = 14695981039346656037ULL;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return h;
}

std::optional<Shard> ParseShard(std::string_view text) {
  const auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    // Seven digits at most, so the sum below cannot overflow. Refusing leading zeros leaves one
    // spelling for each number: "0" is read, "01" is not.
    if (digits.empty() || digits.size() > 7 || (digits.size() > 1 && digits[0] == '0')) {
      return std::nullopt;
    }
    std::uint64_t v = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  };
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint64_t> index = number(text.substr(0, slash));
  const std::optional<std::uint64_t> count = number(text.substr(slash + 1));
  // The index counts from zero: "0/4" to "3/4" are accepted, "4/4" and "0/0" are not. "1/2/3" has
  // already failed, since its second part "2/3" is not all digits.
  if (!index || !count || *count == 0 || *count > kMaxShards || *index >= *count)
    return std::nullopt;
  return Shard{*index, *count};
}

std::vector<Node> FilterByShard(const std::vector<Node>& nodes, const Shard& shard) {
  std::vector<Node> kept;
  for (const Node& n : nodes) {
    if (shard.Holds(n)) kept.push_back(n);
  }
  return kept;
}

}  // namespace inspector
