#include "pkg/inspector/collector/collector.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "pkg/inspector/collector/probes.h"

namespace inspector {

namespace {

// Runs one probe; should it throw after all, the node gets the probe's zero
// record instead of the whole run ending.
template <typename Probe>
auto runProbe(Probe probe) -> decltype(probe()) {
  try {
    return probe();
  } catch (...) {
    return {};
  }
}

// Joins every started thread, however Collect is left.
class Joiner {
 public:
  explicit Joiner(std::vector<std::thread>& threads) : threads_(threads) {}
  Joiner(const Joiner&) = delete;
  Joiner& operator=(const Joiner&) = delete;
  ~Joiner() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::vector<std::thread>& threads_;
};

}  // namespace

NodeData collectNode(const platform::Deadline& ctx, const Node& node,
                     const std::vector<std::string>& subsystems, bool verbose,
                     const SSHCall& ssh) {
  NodeData data;
  data.Node = node;
  if (SubsystemSelected(subsystems, "rqlite")) {
    data.RQLite = runProbe([&] { return collectRQLite(ctx, node, verbose, ssh); });
  }
  if (SubsystemSelected(subsystems, "olric")) {
    data.Olric = runProbe([&] { return collectOlric(ctx, node, ssh); });
  }
  if (SubsystemSelected(subsystems, "ipfs")) {
    data.IPFS = runProbe([&] { return collectIPFS(ctx, node, ssh); });
  }
  if (SubsystemSelected(subsystems, "dns") && node.IsNameserver()) {
    data.DNS = runProbe([&] { return collectDNS(ctx, node, ssh); });
  }
  if (SubsystemSelected(subsystems, "wireguard") || SubsystemSelected(subsystems, "wg")) {
    data.WireGuard = runProbe([&] { return collectWireGuard(ctx, node, ssh); });
  }
  if (SubsystemSelected(subsystems, "system")) {
    data.System = runProbe([&] { return collectSystem(ctx, node, ssh); });
  }
  return data;
}

ClusterData Collect(const platform::Deadline& ctx, const std::vector<Node>& nodes,
                    const std::vector<std::string>& subsystems, bool verbose,
                    const CollectOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  ClusterData cluster;
  cluster.Nodes.reserve(nodes.size());
  std::mutex mu;

  // Declared before the threads, so it goes only after every task (and so
  // every session, with its master) has ended.
  std::unique_ptr<ControlDir> control_dir;
  std::optional<platform::Error> control_dir_error;
  if (options.Multiplex) {
    auto made = ControlDir::Create();
    if (made.ok()) {
      control_dir = std::move(made).value();
    } else {
      control_dir_error = made.error();
    }
  }

  // Each task owns its copy of the node (and, multiplexed, its session); the
  // map insertion is the only shared write, and the lock is held for nothing
  // else.
  auto task = [&](Node node) {
    NodeData data;
    if (control_dir) {
      SSHSession session(node, control_dir->ControlPath());
      data = collectNode(ctx, node, subsystems, verbose,
                         [&session](const platform::Deadline& d, const Node&, const std::string& c) {
                           return session.Run(d, c);
                         });
    } else if (control_dir_error) {
      // Without a directory for the sockets no master can start: every
      // probe fails with the reason.
      data = collectNode(ctx, node, subsystems, verbose,
                         [&](const platform::Deadline&, const Node&, const std::string&) {
                           SSHResult failed;
                           failed.Err = control_dir_error;
                           return failed;
                         });
    } else {
      data = collectNode(ctx, node, subsystems, verbose);
    }
    std::lock_guard<std::mutex> lock(mu);
    cluster.Nodes.insert_or_assign(node.Host, std::move(data));
  };

  {
    std::vector<std::thread> threads;
    threads.reserve(nodes.size());
    Joiner joiner(threads);
    for (const Node& node : nodes) {
      try {
        threads.emplace_back(task, node);
      } catch (const std::system_error&) {
        // No thread to be had (process or memory limits): this node's
        // probes run on the calling thread instead.
        task(node);
      }
    }
  }

  cluster.Duration =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  return cluster;
}

}  // namespace inspector
