#include "tests/sim/sim.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "pkg/platform/process.h"
#include "pkg/platform/strings.h"
#include "tests/support/processes.h"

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

// The arguments of a NUL-terminated list.
std::vector<std::string> splitNul(std::string_view data) {
  if (data.empty()) return {};
  if (data.back() == '\0') data.remove_suffix(1);
  const std::vector<std::string_view> parts = platform::Split(data, std::string_view("\0", 1));
  return {parts.begin(), parts.end()};
}

// Finds the login target the way the ssh stand-in does: after the program
// name(s) and the options: -o X, -i X and -O X take a value.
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
    if (a == "-o" || a == "-i" || a == "-O") {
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

}  // namespace

std::string SimDir() { return INSPECTOR_SIM_DIR; }
std::string InspectorBinary() { return INSPECTOR_BINARY; }

platform::Result<std::unique_ptr<Cluster>> Cluster::Create(std::string_view name) {
  const fs::path source = fs::path(SimDir()) / "clusters" / std::string(name);
  std::error_code ec;
  if (!fs::is_directory(source / "hosts", ec)) {
    return platform::Error{"no simulated cluster " + source.string()};
  }
  std::unique_ptr<Cluster> cluster(new Cluster());
  if (!cluster->dir_.OK()) return platform::Error{cluster->dir_.error()};
  const fs::path root = cluster->root_;
  fs::copy(source / "hosts", root / "hosts", fs::copy_options::recursive, ec);
  if (ec) return platform::Error{"copy hosts of " + std::string(name) + ": " + ec.message()};
  if (fs::exists(source / "inventory.conf", ec)) {
    fs::copy_file(source / "inventory.conf", cluster->InventoryPath(), ec);
    if (ec) return platform::Error{"copy inventory of " + std::string(name) + ": " + ec.message()};
    // Kept private, as an operator keeps an inventory with passwords.
    fs::permissions(cluster->InventoryPath(), fs::perms::owner_read | fs::perms::owner_write, ec);
  }
  for (const char* dir : {"calls", "connects"}) {
    fs::create_directory(root / dir, ec);
    if (ec) return platform::Error{std::string("create ") + dir + " dir: " + ec.message()};
  }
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

Status Cluster::FailConnection(std::string_view host, std::string_view message) {
  return WriteFile(host, "ssh-error", message);
}

Status Cluster::MarkHanging(std::string_view host) { return WriteFile(host, "hang", "300\n"); }

Status Cluster::SetConnectTimeout(std::string_view host, int seconds) {
  return WriteFile(host, "connect-timeout", std::to_string(seconds) + "\n");
}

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
  if (!fs::is_directory(HostDir(from), ec))
    return failure("no simulated host " + std::string(from));
  fs::copy(HostDir(from), HostDir(to), fs::copy_options::recursive, ec);
  return fromErrorCode("clone host " + std::string(from), ec);
}

Status Cluster::AddHost(std::string_view host) {
  std::error_code ec;
  fs::create_directories(HostDir(host), ec);
  return fromErrorCode("add host " + std::string(host), ec);
}

Status Cluster::RequirePassword(std::string_view host, std::string_view password) {
  return WriteFile(host, "password", password);
}

Status Cluster::RequireKey(std::string_view host, std::string_view key_path) {
  return WriteFile(host, "key", key_path);
}

Status Cluster::WriteFile(std::string_view host, std::string_view rel, std::string_view content) {
  std::error_code ec;
  if (!fs::is_directory(HostDir(host), ec))
    return failure("no simulated host " + std::string(host));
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
  if (!text.OK()) return Status{text.error()};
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
  if (!text.OK()) return Status{text.error()};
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
    if (!s.OK()) return s;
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
  Status written = writeWhole(InventoryPath(), text);
  std::error_code ec;
  fs::permissions(InventoryPath(), fs::perms::owner_read | fs::perms::owner_write, ec);
  return written;
}

std::string Cluster::PathValue() const {
  const std::string bin = SimDir() + "/bin";
  const char* path = std::getenv("PATH");
  if (path == nullptr || *path == '\0') return bin;
  if (std::string_view(path).starts_with(bin + ":")) return path;  // already activated
  return bin + ":" + path;
}

std::vector<std::string> Cluster::Env() const {
  return {"PATH=" + PathValue(), std::string(kRootVar) + "=" + root_, "HOME=" + root_ + "/home",
          "XDG_CONFIG_HOME=" + root_ + "/home/.config"};
}

Status Cluster::Activate() {
  const std::string path = PathValue();
  for (const char* name : {"PATH", kRootVar, "HOME", "XDG_CONFIG_HOME"}) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old != nullptr ? std::optional<std::string>(old) : std::nullopt});
  }
  const std::string home = root_ + "/home";
  const std::string config = home + "/.config";
  if (setenv("PATH", path.c_str(), 1) != 0 || setenv(kRootVar, root_.c_str(), 1) != 0 ||
      setenv("HOME", home.c_str(), 1) != 0 || setenv("XDG_CONFIG_HOME", config.c_str(), 1) != 0) {
    return failure(std::string("setenv: ") + std::strerror(errno));
  }
  return Status{};
}

platform::Result<ToolRun> Cluster::RunTool(const std::vector<std::string>& args) const {
  return RunTool(args, Env());
}

platform::Result<std::vector<std::string>> Cluster::EnvWithout(std::string_view program) const {
  const fs::path dir = fs::path(root_) / ("path-without-" + std::string(program));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return platform::Error{"create " + dir.string() + ": " + ec.message()};
  // A wrapper, not a link: the stand-in finds its helpers next to itself.
  const fs::path ssh = dir / "ssh";
  if (Status st = writeWhole(ssh, "#!/bin/sh\nexec '" + SimDir() + "/bin/ssh' \"$@\"\n");
      !st.OK()) {
    return platform::Error{st.message()};
  }
  fs::permissions(ssh, fs::perms::owner_all, ec);
  const char* path = std::getenv("PATH");
  for (std::string_view piece : platform::Split(path != nullptr ? path : "", ":")) {
    const fs::path from = piece;
    if (from.empty() || from == fs::path(SimDir() + "/bin")) continue;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path name = it->path().filename();
      if (name == program || fs::exists(fs::symlink_status(dir / name))) continue;
      fs::create_symlink(it->path(), dir / name, ec);
      ec.clear();
    }
    ec.clear();
  }
  return std::vector<std::string>{"PATH=" + dir.string(), std::string(kRootVar) + "=" + root_,
                                  "HOME=" + root_ + "/home",
                                  "XDG_CONFIG_HOME=" + root_ + "/home/.config"};
}

platform::Result<ToolRun> Cluster::RunTool(const std::vector<std::string>& args,
                                           const std::vector<std::string>& env) const {
  std::vector<std::string> argv{InspectorBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Far beyond any run of the tool under test: a hung tool fails the test
  // instead of hanging the suite.
  platform::ProcessResult r =
      testsupport::Processes().Run(argv, env, platform::Deadline::After(std::chrono::minutes(5)));
  if (r.end != platform::ProcessEnd::kExited && r.end != platform::ProcessEnd::kSignaled) {
    return platform::Error{r.error};
  }
  if (r.deadline_exceeded) return platform::Error{"inspector did not end: " + r.error};
  ToolRun run;
  run.exit_code = r.end == platform::ProcessEnd::kExited ? r.exit_status : -1;
  run.out = std::move(r.out);
  run.err = std::move(r.err);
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
    if (!argv.OK()) return argv.error();
    std::optional<std::string> sshpass;
    if (fs::exists(dir / "sshpass", ec)) {
      auto value = readWhole(dir / "sshpass");
      if (!value.OK()) return value.error();
      sshpass = value.value();
    }
    calls.push_back(describeCall(splitNul(argv.value()), std::move(sshpass)));
  }
  return calls;
}

platform::Result<std::vector<Call>> Cluster::CallsTo(std::string_view host) const {
  auto all = Calls();
  if (!all.OK()) return all.error();
  std::vector<Call> mine;
  for (Call& c : all.value()) {
    if (c.host == host) mine.push_back(std::move(c));
  }
  return mine;
}

pid_t Cluster::WaitForCallTo(const std::string& pidfile, std::string_view host) const {
  using namespace std::chrono_literals;
  pid_t pid = 0;
  for (auto since = std::chrono::steady_clock::now();
       std::chrono::steady_clock::now() - since < 20s; std::this_thread::sleep_for(50ms)) {
    auto calls = CallsTo(host);
    pid = std::atoi(testsupport::ReadFile(pidfile).c_str());
    if (pid > 0 && calls.OK() && !calls.value().empty()) break;
  }
  return pid;
}

bool Cluster::WaitForHang(std::string_view host) const {
  using namespace std::chrono_literals;
  const fs::path marker = fs::path(HostDir(host)) / "hanging";
  for (auto since = std::chrono::steady_clock::now();
       std::chrono::steady_clock::now() - since < 20s; std::this_thread::sleep_for(20ms)) {
    const auto text = readWhole(marker);
    if (text.OK() && !text.value().empty()) return true;
  }
  return false;
}

int Cluster::Connects(std::string_view host) const {
  auto text = readWhole(fs::path(root_) / "connects" / std::string(host));
  if (!text.OK()) return 0;
  return static_cast<int>(std::count(text.value().begin(), text.value().end(), '\n'));
}

// Empties `dir` while stand-ins may be writing into it (a tool under
// --watch keeps calling): a fresh empty directory is swapped in under the
// name in one step, and the old one is removed under its new name, where no
// new path reaches it. A record being written across the swap is lost
// whole, never half kept.
static Status swapEmpty(const fs::path& dir) {
  std::error_code ec;
  const fs::path aside = dir.string() + ".cleared";
  fs::remove_all(aside, ec);
  if (ec) return fromErrorCode("remove " + aside.string(), ec);
  fs::create_directory(aside, ec);
  if (ec) return fromErrorCode("create " + aside.string(), ec);
  if (renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, aside.c_str(), RENAME_EXCHANGE) != 0) {
    return fromErrorCode("swap " + dir.string(), std::error_code(errno, std::generic_category()));
  }
  fs::remove_all(aside, ec);
  return fromErrorCode("remove " + aside.string(), ec);
}

Status Cluster::ClearCalls() {
  const Status calls = swapEmpty(fs::path(root_) / "calls");
  if (!calls.OK()) return calls;
  return swapEmpty(fs::path(root_) / "connects");
}

std::unique_ptr<Cluster> NewCluster(std::string_view name) {
  platform::Result<std::unique_ptr<Cluster>> made = Cluster::Create(name);
  if (!made.OK()) {
    throw std::runtime_error("create cluster " + std::string(name) + ": " + made.error().message);
  }
  return std::move(made).value();
}

std::unique_ptr<Cluster> NewActiveCluster(std::string_view name) {
  std::unique_ptr<Cluster> cluster = NewCluster(name);
  const Status active = cluster->Activate();
  if (!active.OK()) {
    throw std::runtime_error("activate cluster " + std::string(name) + ": " + active.message());
  }
  return cluster;
}

}  // namespace sim
