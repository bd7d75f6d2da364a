#include "pkg/inspector/collector/collector.h"

#include <array>
#include <functional>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "pkg/inspector/collector/probe_parsers.h"

namespace inspector {

namespace {

using ProbeFill = void (*)(const SSHCall&, const platform::Deadline&, const Node&, NodeData&);

// One probe of the table: the subsystem names that select it, whether only
// nameservers get it, and how it fills its section of the node's record.
struct ProbeRow {
  std::array<std::string_view, 2> names;  // selected by either; "" is no name
  bool nameserver_only;
  ProbeFill fill;
};

// Runs `probe` into `Section`; should it throw after all, the section gets
// the probe's zero record instead of the whole run ending.
template <auto Section, auto Probe>
void fill(const SSHCall& ssh, const platform::Deadline& deadline, const Node& node, NodeData& data) {
  try {
    data.*Section = Probe(ssh, deadline, node);
  } catch (...) {
    (data.*Section).emplace();
  }
}

// The probes in the order they run on a node. A new probe is one row here
// plus its collect function and parser.
constexpr ProbeRow kProbes[] = {
    {{kSubsystemRQLite, ""}, false, fill<&NodeData::RQLite, collectRQLite>},
    {{kSubsystemOlric, ""}, false, fill<&NodeData::Olric, collectOlric>},
    {{kSubsystemIPFS, ""}, false, fill<&NodeData::IPFS, collectIPFS>},
    {{kSubsystemDNS, ""}, true, fill<&NodeData::DNS, collectDNS>},
    {{kSubsystemWireGuard, kSubsystemWG}, false, fill<&NodeData::WireGuard, collectWireGuard>},
    {{kSubsystemSystem, ""}, false, fill<&NodeData::System, collectSystem>},
};

bool selected(const ProbeRow& row, const std::vector<std::string>& subsystems) {
  for (std::string_view name : row.names) {
    if (!name.empty() && SubsystemSelected(subsystems, name)) return true;
  }
  return false;
}

// One node's probes through a session of its own, whose master has ended
// when this returns.
NodeData collectOverSession(const platform::Deadline& deadline, const Node& node,
                            const std::vector<std::string>& subsystems, const ControlDir& dir) {
  SSHSession session(node, dir.ControlPath());
  NodeData data = collectNode(
      deadline, node, subsystems,
      [&session](const platform::Deadline& d, const Node&, const std::string& command) {
        return session.Run(d, command);
      });
  session.Close();
  return data;
}

}  // namespace

NodeData collectNode(const platform::Deadline& deadline, const Node& node,
                     const std::vector<std::string>& subsystems, const SSHCall& run) {
  NodeData data;
  data.Node = node;
  for (const ProbeRow& row : kProbes) {
    if (!selected(row, subsystems)) continue;
    if (row.nameserver_only && !node.IsNameserver()) continue;
    // The probe's call, noting on the node why its connection failed, if it did.
    const SSHCall noted = [&run, &data, &row](const platform::Deadline& d, const Node& n,
                                              const std::string& command) {
      SSHResult result = run(d, n, command);
      if (std::optional<std::string> reason = ConnectionFailureReason(result)) {
        data.ConnectionFailures.push_back({std::string(row.names[0]), std::move(*reason)});
      }
      return result;
    };
    row.fill(noted, deadline, node, data);
  }
  return data;
}

ClusterData Collect(const platform::Deadline& deadline, const std::vector<Node>& nodes,
                    const std::vector<std::string>& subsystems, const CollectOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  SSHCall run = options.run ? options.run : SSHCall(RunSSH);
  ClusterData cluster;
  cluster.Nodes.reserve(nodes.size());
  std::mutex mu;

  // Declared before the threads, so it goes only after every task, and so
  // every session with its master, has ended.
  std::unique_ptr<ControlDir> control_dir;
  if (options.multiplex) {
    auto made = ControlDir::Create();
    if (made.ok()) {
      control_dir = std::move(made).value();
    } else {
      // No directory for the sockets, so no master: every probe fails with
      // the reason.
      run = [err = made.error()](const platform::Deadline&, const Node&, const std::string&) {
        SSHResult failed;
        failed.Err = err;
        return failed;
      };
    }
  }

  // Each task owns its copy of the node (and, multiplexed, its session); the
  // map insertion is the only shared write, and the lock is held for nothing
  // else.
  auto task = [&](const Node& node) {
    NodeData data = control_dir ? collectOverSession(deadline, node, subsystems, *control_dir)
                                : collectNode(deadline, node, subsystems, run);
    if (options.on_node_done) {
      try {
        options.on_node_done(data);
      } catch (...) {
      }
    }
    std::lock_guard<std::mutex> lock(mu);
    cluster.Nodes.insert_or_assign(node.Host, std::move(data));
  };

  {
    // Declared after everything the tasks use, so that leaving this block
    // joins every started thread first, however it is left.
    std::vector<std::jthread> threads;
    threads.reserve(nodes.size());
    for (const Node& node : nodes) {
      try {
        std::function<void()> job = [&task, node] { task(node); };
        threads.push_back(options.start_thread ? options.start_thread(std::move(job))
                                               : std::jthread(std::move(job)));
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
