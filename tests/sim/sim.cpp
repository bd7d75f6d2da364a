#include "tests/sim/sim.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

extern char** environ;

namespace sim {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRootVar = "INSPECTOR_SIM_ROOT";

Status failure(std::string message) { return Status{platform::Error{std::move(message)}}; }

Status fromErrorCode(std::string_view what, const std::error_code& ec) {
  if (!ec) return Status{};
  return failure(std::string(what) + ": " + ec.message());
}

platform::Result<std::string> readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::Error{"read " + path.string() + ": cannot open"};
  std::ostringstream data;
  data << in.rdbuf();
  if (in.bad()) return platform::Error{"read " + path.string() + ": read error"};
  return data.str();
}

Status writeWhole(const fs::path& path, std::string_view content) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fromErrorCode("create " + path.parent_path().string(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) return failure("write " + path.string() + ": failed");
  return Status{};
}

std::vector<std::string> splitNul(const std::string& data) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    parts.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Finds the login target the way the ssh stand-in does: after the program
// name(s) and the options -n, -o X and -i X.
Call describeCall(std::vector<std::string> argv, std::optional<std::string> sshpass) {
  Call call;
  std::size_t i = 0;
  if (i < argv.size() && argv[i] == "sshpass") {
    ++i;
    if (i < argv.size() && argv[i] == "-e") ++i;
  }
  if (i < argv.size() && argv[i] == "ssh") ++i;
  while (i < argv.size()) {
    const std::string& a = argv[i];
    if (a == "-o" || a == "-i") {
      i += 2;
    } else if (a.size() > 1 && a[0] == '-') {
      ++i;
    } else {
      break;
    }
  }
  if (i < argv.size()) {
    call.target = argv[i];
    std::size_t at = call.target.rfind('@');
    call.host = at == std::string::npos ? call.target : call.target.substr(at + 1);
  }
  if (i + 1 < argv.size()) call.command = argv.back();
  call.argv = std::move(argv);
  call.sshpass = std::move(sshpass);
  return call;
}

// Reads both pipes until the child has closed them.
void drain(int outFd, int errFd, std::string& out, std::string& err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[k]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[k].fd);
        fds[k].fd = -1;
        --open;
      }
    }
  }
}

std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

platform::Result<std::unique_ptr<Cluster>> Cluster::Create(std::string_view name) {
  const fs::path source = fs::path(kSimDir) / "clusters" / std::string(name);
  std::error_code ec;
  if (!fs::is_directory(source / "hosts", ec)) {
    return platform::Error{"no simulated cluster " + source.string()};
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/inspector-sim-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    return platform::Error{"mkdtemp " + pattern + ": " + std::strerror(errno)};
  }
  std::unique_ptr<Cluster> cluster(new Cluster(pattern));
  fs::copy(source / "hosts", fs::path(pattern) / "hosts", fs::copy_options::recursive, ec);
  if (ec) return platform::Error{"copy hosts of " + std::string(name) + ": " + ec.message()};
  if (fs::exists(source / "inventory.conf", ec)) {
    fs::copy_file(source / "inventory.conf", cluster->InventoryPath(), ec);
    if (ec) return platform::Error{"copy inventory of " + std::string(name) + ": " + ec.message()};
  }
  fs::create_directory(fs::path(pattern) / "calls", ec);
  if (ec) return platform::Error{"create calls dir: " + ec.message()};
  return cluster;
}

Cluster::~Cluster() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->value) {
      setenv(it->name.c_str(), it->value->c_str(), 1);
    } else {
      unsetenv(it->name.c_str());
    }
  }
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::string Cluster::HostDir(std::string_view host) const {
  return (fs::path(root_) / "hosts" / std::string(host)).string();
}

std::vector<std::string> Cluster::Hosts() const {
  std::vector<std::string> hosts;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path(root_) / "hosts", ec)) {
    if (entry.is_directory()) hosts.push_back(entry.path().filename().string());
  }
  std::sort(hosts.begin(), hosts.end());
  return hosts;
}

Status Cluster::MarkDown(std::string_view host) { return WriteFile(host, "down", ""); }

Status Cluster::MarkHanging(std::string_view host) { return WriteFile(host, "hang", "300\n"); }

Status Cluster::SetDelay(std::string_view host, int seconds) {
  return WriteFile(host, "delay", std::to_string(seconds) + "\n");
}

Status Cluster::RemoveHost(std::string_view host) {
  std::error_code ec;
  fs::remove_all(HostDir(host), ec);
  return fromErrorCode("remove host " + std::string(host), ec);
}

Status Cluster::CloneHost(std::string_view from, std::string_view to) {
  std::error_code ec;
  if (!fs::is_directory(HostDir(from), ec)) return failure("no simulated host " + std::string(from));
  fs::copy(HostDir(from), HostDir(to), fs::copy_options::recursive, ec);
  return fromErrorCode("clone host " + std::string(from), ec);
}

Status Cluster::RequirePassword(std::string_view host, std::string_view password) {
  return WriteFile(host, "password", password);
}

Status Cluster::RequireKey(std::string_view host, std::string_view keyPath) {
  return WriteFile(host, "key", keyPath);
}

Status Cluster::WriteFile(std::string_view host, std::string_view rel, std::string_view content) {
  std::error_code ec;
  if (!fs::is_directory(HostDir(host), ec)) return failure("no simulated host " + std::string(host));
  return writeWhole(fs::path(HostDir(host)) / std::string(rel), content);
}

Status Cluster::RemoveFile(std::string_view host, std::string_view rel) {
  std::error_code ec;
  fs::remove(fs::path(HostDir(host)) / std::string(rel), ec);
  return fromErrorCode("remove " + std::string(rel), ec);
}

platform::Result<std::string> Cluster::ReadFile(std::string_view host, std::string_view rel) const {
  return readWhole(fs::path(HostDir(host)) / std::string(rel));
}

Status Cluster::SetUnit(std::string_view host, std::string_view unit, std::string_view state) {
  return WriteFile(host, "units/" + std::string(unit), std::string(state) + "\n");
}

Status Cluster::SetJSON(std::string_view host, std::string_view rel, std::string_view pointer,
                        std::string_view value) {
  auto text = ReadFile(host, rel);
  if (!text.ok()) return Status{text.error()};
  try {
    nlohmann::json doc = nlohmann::json::parse(text.value());
    doc[nlohmann::json::json_pointer(std::string(pointer))] = nlohmann::json::parse(value);
    return WriteFile(host, rel, doc.dump());
  } catch (const nlohmann::json::exception& e) {
    return failure("edit " + std::string(rel) + ": " + e.what());
  }
}

Status Cluster::RemoveJSON(std::string_view host, std::string_view rel, std::string_view pointer) {
  auto text = ReadFile(host, rel);
  if (!text.ok()) return Status{text.error()};
  try {
    nlohmann::json doc = nlohmann::json::parse(text.value());
    nlohmann::json::json_pointer ptr{std::string(pointer)};
    doc.at(ptr.parent_pointer()).erase(ptr.back());
    return WriteFile(host, rel, doc.dump());
  } catch (const nlohmann::json::exception& e) {
    return failure("edit " + std::string(rel) + ": " + e.what());
  }
}

Status Cluster::StopRQLite(std::string_view host) {
  for (const char* file : {"status.json", "nodes.json", "readyz.txt", "debug.json"}) {
    Status s = RemoveFile(host, file);
    if (!s.ok()) return s;
  }
  return Status{};
}

Status Cluster::SetReadyzCode(std::string_view host, int code) {
  return WriteFile(host, "readyz.txt.code", std::to_string(code) + "\n");
}

std::string Cluster::InventoryPath() const { return (fs::path(root_) / "inventory.conf").string(); }

Status Cluster::WriteInventory(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return writeWhole(InventoryPath(), text);
}

std::string Cluster::PathValue() const {
  const std::string bin = std::string(kSimDir) + "/bin";
  const char* path = std::getenv("PATH");
  if (path == nullptr || *path == '\0') return bin;
  if (std::string_view(path).starts_with(bin + ":")) return path;  // already activated
  return bin + ":" + path;
}

std::vector<std::string> Cluster::Env() const {
  return {"PATH=" + PathValue(), std::string(kRootVar) + "=" + root_};
}

Status Cluster::Activate() {
  const std::string path = PathValue();
  for (const char* name : {"PATH", kRootVar}) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old != nullptr ? std::optional<std::string>(old) : std::nullopt});
  }
  if (setenv("PATH", path.c_str(), 1) != 0 || setenv(kRootVar, root_.c_str(), 1) != 0) {
    return failure(std::string("setenv: ") + std::strerror(errno));
  }
  return Status{};
}

platform::Result<ToolRun> Cluster::RunTool(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{kInspectorBinary};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = Env();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("PATH=") || entry.starts_with(std::string(kRootVar) + "=")) continue;
    env.emplace_back(entry);
  }

  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return platform::Error{std::string("pipe: ") + std::strerror(errno)};
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return platform::Error{std::string("pipe: ") + std::strerror(errno)};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

  std::vector<char*> cargv = cStrings(argv);
  std::vector<char*> cenv = cStrings(env);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return platform::Error{"start " + argv[0] + ": " + std::strerror(rc)};
  }

  ToolRun run;
  drain(outPipe[0], errPipe[0], run.out, run.err);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return platform::Error{std::string("waitpid: ") + std::strerror(errno)};
  }
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

platform::Result<std::vector<Call>> Cluster::Calls() const {
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path(root_) / "calls", ec)) {
    if (entry.is_directory() && entry.path().extension() != ".tmp") dirs.push_back(entry.path());
  }
  if (ec) return platform::Error{"list calls: " + ec.message()};
  std::sort(dirs.begin(), dirs.end());

  std::vector<Call> calls;
  for (const fs::path& dir : dirs) {
    auto argv = readWhole(dir / "argv");
    if (!argv.ok()) return argv.error();
    std::optional<std::string> sshpass;
    if (fs::exists(dir / "sshpass", ec)) {
      auto value = readWhole(dir / "sshpass");
      if (!value.ok()) return value.error();
      sshpass = value.value();
    }
    calls.push_back(describeCall(splitNul(argv.value()), std::move(sshpass)));
  }
  return calls;
}

platform::Result<std::vector<Call>> Cluster::CallsTo(std::string_view host) const {
  auto all = Calls();
  if (!all.ok()) return all.error();
  std::vector<Call> mine;
  for (Call& c : all.value()) {
    if (c.host == host) mine.push_back(std::move(c));
  }
  return mine;
}

Status Cluster::ClearCalls() {
  std::error_code ec;
  const fs::path calls = fs::path(root_) / "calls";
  fs::remove_all(calls, ec);
  if (ec) return fromErrorCode("clear calls", ec);
  fs::create_directory(calls, ec);
  return fromErrorCode("clear calls", ec);
}

}  // namespace sim
