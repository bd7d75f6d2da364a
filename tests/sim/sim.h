#pragma once
// Test support: a simulated cluster for the process under test.
//
// The stand-in `ssh` and `sshpass` of tests/sim/bin, put first on PATH, reach
// simulated hosts under a root directory named by INSPECTOR_SIM_ROOT: each
// host is a directory hosts/<host>/ of fixture files (RQLite answers, unit
// states, tool outputs) and marker files (down, hang, delay, ...), and each
// call is recorded under calls/. tests/sim/README.md lists the files.
//
// A Cluster is a fresh root holding a copy of one of the clusters under
// tests/sim/clusters; tests derive degraded variants by editing that copy.
// The root is removed when the Cluster is destroyed.
//
// The stand-ins also serve the SSH runner's own tests: they record every
// call in one format (argv and SSHPASS, see Calls()) and run the command
// with a real /bin/sh, so any shell text can stand for the remote side.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/result.h"
#include "tests/support/test_support.h"

namespace sim {

// The simulator's source directory (tests/sim: bin/ holds the ssh and
// sshpass stand-ins) and the built tool, fixed at build time.
std::string SimDir();
std::string InspectorBinary();

// Outcome of one set-up step.
struct Status {
  std::optional<platform::Error> err;
  bool OK() const { return !err; }
  std::string message() const { return err ? err->message : std::string(); }
};

// One ssh or sshpass invocation as a stand-in saw it.
struct Call {
  std::vector<std::string> argv;       // program name first: "ssh" or "sshpass"
  std::optional<std::string> sshpass;  // SSHPASS, when it was set
  std::string target;                  // the user@host argument ("" if none found)
  std::string host;                    // the part after its last "@"
  std::string command;                 // the last argument
};

// The tool's line on standard error after a run of every subsystem
// without --all-checks over a simulated cluster: what it collected that no
// check judged.
inline constexpr std::string_view kNotJudgedByDefault =
    "Collected but not judged: olric, ipfs, dns, wireguard, system (to judge: --all-checks, or "
    "all_checks = true in the expectations file)\n";
// The same line for other subsystems.
inline std::string NotJudged(std::string_view subsystems) {
  std::string line = "Collected but not judged: ";
  line.append(subsystems);
  line.append(" (to judge: --all-checks, or all_checks = true in the expectations file)\n");
  return line;
}

// Output of one run of the built tool.
struct ToolRun {
  int exit_code = -1;  // exit status; -1 when ended by a signal
  std::string out;
  std::string err;
};

class Cluster {
 public:
  // A fresh root (a TempDir) with copies of clusters/<name>/hosts and, if
  // there is one, clusters/<name>/inventory.conf.
  static platform::Result<std::unique_ptr<Cluster>> Create(std::string_view name);

  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  const std::string& Root() const { return root_; }
  std::string HostDir(std::string_view host) const;
  std::vector<std::string> Hosts() const;  // sorted

  // ---- host state ----
  Status MarkDown(std::string_view host);     // connection refused, exit 255
  Status MarkHanging(std::string_view host);  // never answers
  // Every connection attempt waits `seconds`, then fails as ssh's
  // ConnectTimeout does ("Connection timed out", exit 255).
  Status SetConnectTimeout(std::string_view host, int seconds);
  Status SetDelay(std::string_view host, int seconds);  // every call waits first
  Status RemoveHost(std::string_view host);             // hostname no longer resolves
  // The client itself fails with `message` on standard error, exit 255.
  Status FailConnection(std::string_view host, std::string_view message);
  Status CloneHost(std::string_view from, std::string_view to);
  Status AddHost(std::string_view host);  // an empty host: any login, no tools' files
  Status RequirePassword(std::string_view host, std::string_view password);
  Status RequireKey(std::string_view host, std::string_view key_path);

  // ---- fixture files, paths relative to the host directory ----
  Status WriteFile(std::string_view host, std::string_view rel, std::string_view content);
  Status RemoveFile(std::string_view host, std::string_view rel);
  platform::Result<std::string> ReadFile(std::string_view host, std::string_view rel) const;
  Status SetUnit(std::string_view host, std::string_view unit, std::string_view state);
  // Sets the member at `pointer` (JSON pointer, "/store/raft/commit_index") of
  // a JSON fixture to the JSON text `value`, or removes it.
  Status SetJSON(std::string_view host, std::string_view rel, std::string_view pointer,
                 std::string_view value);
  Status RemoveJSON(std::string_view host, std::string_view rel, std::string_view pointer);
  // RQLite not running at all: every request fails like a closed port.
  Status StopRQLite(std::string_view host);
  // The readiness endpoint answers with HTTP `code` (curl -f then exits 22).
  Status SetReadyzCode(std::string_view host, int code);

  // ---- inventory ----
  std::string InventoryPath() const;  // <root>/inventory.conf
  Status WriteInventory(const std::vector<std::string>& lines);

  // ---- environment for the process under test ----
  std::string PathValue() const;  // sim bin dir, then the current PATH
  // "PATH=...", "INSPECTOR_SIM_ROOT=...", and HOME and XDG_CONFIG_HOME in
  // the root (<root>/home, <root>/home/.config), so that no user's file
  // (the expectations file, the inventory's fallbacks) is read.
  std::vector<std::string> Env() const;
  // Sets them in this process (for in-process tests, before any thread
  // starts); the previous values come back when the Cluster is destroyed.
  Status Activate();

  // Runs the built tool with `args` and Env(), standard input empty, and
  // waits for it.
  platform::Result<ToolRun> RunTool(const std::vector<std::string>& args) const;
  // The same with `env` in place of Env().
  platform::Result<ToolRun> RunTool(const std::vector<std::string>& args,
                                    const std::vector<std::string>& env) const;
  // Env() with a PATH on which `program` (say "sshpass") is not found: the
  // stand-in ssh, then links to everything else on the current PATH.
  platform::Result<std::vector<std::string>> EnvWithout(std::string_view program) const;

  // ---- recorded calls ----
  // Every call so far, oldest first; a call made through sshpass appears once.
  platform::Result<std::vector<Call>> Calls() const;
  platform::Result<std::vector<Call>> CallsTo(std::string_view host) const;
  // Waits up to 20 s until the process whose id `pidfile` holds (written
  // by the tool's wrapper as it starts) has called `host`; that id, or
  // whatever the file held when the time ran out (0: nothing).
  pid_t WaitForCallTo(const std::string& pidfile, std::string_view host) const;
  // Waits up to 20 s until a call to `host`, marked hanging, has begun to
  // hang (the ssh stand-in sleeping in its place); false when none did.
  bool WaitForHang(std::string_view host) const;
  // Connection attempts the ssh stand-in made to `host`.
  int Connects(std::string_view host) const;
  Status ClearCalls();  // the connection counts too

 private:
  Cluster() : dir_("inspector-sim"), root_(dir_.path().string()) {}

  testsupport::TempDir dir_;
  std::string root_;
  struct SavedEnv {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<SavedEnv> saved_;
};

// The set-up most simulator tests share: Cluster::Create(name), for a test
// that cannot go on without it. Throws std::runtime_error saying why the
// cluster could not be made, which fails the calling test (from SetUp,
// before its body runs), as testsupport::ReadFixture does.
std::unique_ptr<Cluster> NewCluster(std::string_view name);
// NewCluster, then Activate() for an in-process test; throws likewise.
std::unique_ptr<Cluster> NewActiveCluster(std::string_view name);

}  // namespace sim
