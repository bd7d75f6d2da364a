// The metrics' families, built once for both text formats: the run's own
// gauges, the status of each check on each node, and the values the checks
// read, taken from the collection's records as the checks take them.

#include "pkg/inspector/report/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/inspector/checks/node.h"
#include "pkg/inspector/checks/rqlite.h"
#include "pkg/platform/duration.h"
#include "pkg/platform/strings.h"
#include "pkg/platform/terminal_text.h"
#include "pkg/platform/unicode.h"

namespace inspector {
namespace {

// Turns a run's results and the data collected from its nodes into one ordered list of metric
// families. BuildMetrics fills a FamilyList with the run's gauges, then the check series, then
// node values through addRQLite, addSystem and addWireGuard, and Take hands over what was
// gathered. Label text is cleaned and made unique in FamilyList::Add, so callers pass it raw. A
// family's place is set by the first call that names it, so the order of calls is the order of
// output.
constexpr std::string_view kMetricsReplacement = "\xef\xbf\xbd";  // U+FFFD
// Stands for a handshake that never happened: it exceeds any stale limit and wins any maximum, so
// such a peer needs no case of its own.
constexpr double kInf = std::numeric_limits<double>::infinity();

using Labels = std::vector<std::pair<std::string, std::string>>;

// The families in the order they are written, each found by name.
class FamilyList {
 public:
  // Help and unit count only in the call that creates the family; later calls get the existing one
  // unchanged. The reference points into families_, so it must not be kept across a call that may
  // add another family.
  MetricFamily& Get(std::string_view name, std::string_view help, std::string_view unit = "") {
    const auto it = at_.find(std::string(name));
    if (it != at_.end()) return families_[it->second];
    // The size before the push is the index the new family is about to get, so this line has to
    // come first.
    at_.emplace(std::string(name), families_.size());
    families_.push_back({std::string(name), std::string(help), std::string(unit), false, {}});
    return families_.back();
  }
  // A sample whose label values, once made valid, are those of an earlier
  // one of its family (node texts that differ only in invalid bytes) gets
  // the first of "#2", "#3", ... still free appended to its node label
  // (its last label when it has none).
  void Add(std::string_view name, std::string_view help, std::string_view unit, Labels labels,
           double value) {
    // Cleaning comes before the duplicate test, since two different raw texts can become equal
    // only here.
    for (auto& [key, text] : labels) text = MetricLabelText(text);
    MetricFamily& family = Get(name, help, unit);
    std::unordered_set<std::string>& taken = taken_[family.name];
    // The insert both tests and records the key. A repeated sample without labels is kept as it
    // is, because there is no label to number.
    if (!taken.insert(labelKey(labels)).second && !labels.empty()) {
      auto tag = std::find_if(labels.begin(), labels.end(),
                              [](const auto& l) { return l.first == "node"; });
      if (tag == labels.end()) tag = labels.end() - 1;
      const std::string base = tag->second;
      // With node "a" already taken, a second "a" becomes "a#2"; a third finds "a#2" taken as well
      // and becomes "a#3". The number is always put on the base text, so suffixes do not pile up.
      for (std::size_t n = 2;; ++n) {
        tag->second = fmt::format("{}#{}", base, n);
        if (taken.insert(labelKey(labels)).second) break;
      }
    }
    family.samples.push_back({std::move(labels), value});
  }
  // Moves the families out, which leaves the list spent: call it once, after the last Add. A
  // family that was created by Get but never given a sample is dropped.
  std::vector<MetricFamily> Take() {
    std::vector<MetricFamily> out;
    for (MetricFamily& f : families_) {
      if (!f.samples.empty()) out.push_back(std::move(f));
    }
    return out;
  }

 private:
  // Joins the values alone, which is enough because the samples of one family carry the same label
  // names in the same order. The terminator keeps "ab", "c" apart from "a", "bc".
  static std::string labelKey(const Labels& labels) {
    std::string key;
    for (const auto& [name, text] : labels) {
      key += text;
      key += '\0';  // never in a value: MetricLabelText writes it as a visible escape
    }
    return key;
  }

  std::vector<MetricFamily> families_;
  // Name to index in families_. Indices, unlike pointers, stay right while the vector grows.
  std::unordered_map<std::string, std::size_t> at_;
  // For each family, the label keys already in use, including those made by numbering.
  std::unordered_map<std::string, std::unordered_set<std::string>> taken_;
};

// Rounds down to the millisecond and turns negative spans into 0: 1.2349 s gives 1234 ms and so
// 1.234.
double seconds(std::chrono::nanoseconds d) {
  const std::int64_t ms =
      std::max<std::int64_t>(0, std::chrono::floor<std::chrono::milliseconds>(d).count());
  return static_cast<double>(ms) / 1000.0;
}

// The values rise from pass through skip and warn to fail, so the larger of two is the worse one;
// BuildMetrics relies on this when it merges results. An unknown status counts as skip.
int metricStatus(std::string_view status) {
  if (status == StatusPass) return kMetricPass;
  if (status == StatusWarn) return kMetricWarn;
  if (status == StatusFail) return kMetricFail;
  return kMetricSkip;
}

std::string lowerSeverity(Severity sev) {
  std::string out(String(sev));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The highest severity each catalogued check can have.
const std::unordered_map<std::string_view, Severity>& catalogueSeverities() {
  // Built on the first call and kept for the life of the program. The keys are views of the
  // catalogues' identifiers, so the catalogues must stay in place.
  static const std::unordered_map<std::string_view, Severity> severities = [] {
    std::unordered_map<std::string_view, Severity> out;
    for (const auto* catalogue : {&checks::RQLiteCatalogue(), &checks::NodeCatalogue()}) {
      for (const checks::CheckInfo& info : *catalogue) {
        // An identifier met again finds its earlier entry, so the result is the highest severity
        // over all its outcomes; one without outcomes stays Low.
        Severity& s = out.emplace(info.id, Severity::Low).first->second;
        for (const checks::CheckOutcome& o : info.outcomes) s = std::max(s, o.severity);
      }
    }
    return out;
  }();
  return severities;
}

// Writes nothing when the section is absent or incomplete, so a missing sample means "not known"
// and is never shown as 0.
void addRQLite(FamilyList& fam, const Labels& node, const NodeData& d) {
  if (!d.RQLite || d.IncompleteSection(kSubsystemRQLite) != nullptr) return;
  const RQLiteData& r = *d.RQLite;
  fam.Add("velmo_rqlite_responsive",
          "1 when the node's RQLite HTTP API answered its status request.", "", node,
          r.Responsive ? 1 : 0);
  if (r.Readyz) {
    fam.Add("velmo_rqlite_ready", "1 when the node's RQLite readiness endpoint said ready.", "",
            node, r.Readyz->Ready ? 1 : 0);
  }
  // The two gauges above are already written here, so a node without a status still reports
  // whether it was responsive.
  if (!r.Status) return;
  const RQLiteStatus& s = *r.Status;
  const auto add = [&](std::string_view name, std::string_view help, double value,
                       std::string_view unit = "") { fam.Add(name, help, unit, node, value); };
  add("velmo_rqlite_term", "Raft term the node is in.", static_cast<double>(s.Term));
  add("velmo_rqlite_commit_index", "Raft commit index of the node.",
      static_cast<double>(s.CommitIndex));
  add("velmo_rqlite_applied_index", "Raft applied index of the node.",
      static_cast<double>(s.AppliedIndex));
  add("velmo_rqlite_fsm_index", "Index the node's state machine has applied.",
      static_cast<double>(s.FsmIndex));
  add("velmo_rqlite_db_applied_index", "Index the node's database has applied.",
      static_cast<double>(s.DBAppliedIndex));
  add("velmo_rqlite_last_log_index", "Index of the last entry in the node's Raft log.",
      static_cast<double>(s.LastLogIndex));
  add("velmo_rqlite_last_snapshot_index", "Index of the node's last snapshot (0: none).",
      static_cast<double>(s.LastSnapshot));
  // Each index is converted before the subtraction, so an applied index that is ahead gives a
  // negative gap: 100 less 103 is -3, with no unsigned wraparound.
  add("velmo_rqlite_commit_applied_gap", "Commit index less applied index of the node.",
      static_cast<double>(s.CommitIndex) - static_cast<double>(s.AppliedIndex));
  add("velmo_rqlite_fsm_pending", "Entries waiting for the node's state machine.",
      static_cast<double>(s.FsmPending));
  add("velmo_rqlite_peers", "Peers the node's Raft configuration counts.",
      static_cast<double>(s.NumPeers));
  add("velmo_rqlite_db_size_bytes", "Size of the node's database.", static_cast<double>(s.DBSize),
      "bytes");
  add("velmo_rqlite_heap_bytes", "Heap the node's RQLite process has allocated.",
      static_cast<double>(s.HeapAlloc), "bytes");
  add("velmo_rqlite_goroutines", "Goroutines of the node's RQLite process.",
      static_cast<double>(s.Goroutines));
  add("velmo_rqlite_leader", "1 when the node is the Raft leader.",
      s.RaftState == "Leader" ? 1 : 0);
  // Left out when the node did not say, so that 0 means a reported non-voter.
  if (s.VoterReported) add("velmo_rqlite_voter", "1 when the node is a voter.", s.Voter ? 1 : 0);
  if (s.RaftState == "Follower" && !s.LastContact.empty()) {
    const platform::Result<platform::Duration> contact = platform::ParseDuration(s.LastContact);
    // Text that does not parse, or a negative duration, yields no sample rather than a wrong
    // number.
    if (contact.OK() && contact.value().count() >= 0) {
      add("velmo_rqlite_last_contact_seconds",
          "Time since the follower last heard from its leader.", platform::Seconds(contact.value()),
          "seconds");
    }
  }
}

void addSystem(FamilyList& fam, const Labels& node, const NodeData& d) {
  if (!d.System || d.IncompleteSection(kSubsystemSystem) != nullptr) return;
  const SystemData& s = *d.System;
  if (s.Memory) {
    // Both sides are converted first, since integer division would cut the ratio to 0: 2048 of
    // 8192 MiB gives 0.25.
    fam.Add("velmo_node_memory_used_ratio",
            "Memory in use over the node's total, as free -m shows them.", "ratio", node,
            static_cast<double>(s.Memory->UsedMiB) / static_cast<double>(s.Memory->TotalMiB));
    fam.Add("velmo_node_memory_total_bytes", "Memory of the node, as free -m shows it.", "bytes",
            node, static_cast<double>(s.Memory->TotalMiB) * 1048576.0);
  }
  if (s.Disk) {
    fam.Add("velmo_node_disk_used_ratio",
            "Use of the node's root file system, as df's Use% shows it.", "ratio", node,
            static_cast<double>(s.Disk->UsedPercent) / 100.0);
  }
  // Sorted by unit name so that the samples' order does not depend on how Services is arranged.
  // The views borrow its strings.
  std::vector<std::pair<std::string_view, std::string_view>> units(s.Services.begin(),
                                                                   s.Services.end());
  std::sort(units.begin(), units.end());
  for (const auto& [unit, state] : units) {
    Labels labels = node;
    labels.emplace_back("unit", unit);
    fam.Add("velmo_node_unit_active",
            "1 when systemctl is-active said the unit runs (active or reloading).", "",
            std::move(labels), UnitRunning(state) ? 1 : 0);
  }
}

// The host of the node whose wg0 address a peer's allowed IPs cover.
struct WgAddressBook {
  // Views into the NodeData records, which must outlive the book.
  std::vector<std::pair<std::string_view, std::string_view>> by_ip;  // wg0 address, host

  // The first match wins, by allowed IP and then by the book's order. The node itself is passed
  // over, so a wide range that also covers its own address does not name it as its own peer.
  std::optional<std::string_view> Find(const WireGuardPeer& peer, std::string_view self) const {
    for (const std::string& cidr : peer.AllowedIPs) {
      for (const auto& [ip, host] : by_ip) {
        if (host != self && checks::cidrContains(cidr, ip)) return host;
      }
    }
    return std::nullopt;
  }
};

void addWireGuard(FamilyList& fam, const Labels& node, const NodeData& d, const WgAddressBook& book,
                  bool per_peer) {
  if (!d.WireGuard || d.IncompleteSection(kSubsystemWireGuard) != nullptr) return;
  const WireGuardData& w = *d.WireGuard;
  fam.Add("velmo_wireguard_interface_up", "1 when the node's wg0 is up with an IPv4 address.", "",
          node, w.InterfaceUp ? 1 : 0);
  // With the interface down only the 0 above is written; peer counts would say nothing about the
  // peers.
  if (!w.InterfaceUp) return;
  const std::optional<std::vector<WireGuardPeer>>& peers = w.Peers;
  // An unset list differs from an empty one: unset ends here, while empty goes on to report 0
  // peers and 0 stale.
  if (!peers) return;
  std::size_t stale = 0;
  double oldest = 0;
  std::vector<std::pair<std::string_view, double>> ages;  // peer host, age
  for (const WireGuardPeer& p : *peers) {
    // No handshake yet, or one ahead of the clock: as old as can be.
    const double age =
        p.HandshakeAge && !p.HandshakeAhead ? static_cast<double>(*p.HandshakeAge) : kInf;
    // Strictly above the limit: an age equal to it is not yet stale.
    if (age > static_cast<double>(checks::kHandshakeStaleSeconds)) ++stale;
    oldest = std::max(oldest, age);
    // Tested after the counting, so the totals cover all peers even when the series for single
    // peers are off. A peer whose host is not found is likewise only counted.
    if (!per_peer) continue;
    const std::optional<std::string_view> host = book.Find(p, d.Node.Host);
    if (!host) continue;
    // Entries for one host are merged here because FamilyList::Add would otherwise take the second
    // for another node and number its node label.
    const auto known =
        std::find_if(ages.begin(), ages.end(), [&](const auto& a) { return a.first == *host; });
    if (known == ages.end()) {
      ages.emplace_back(*host, age);
    } else {
      known->second = std::max(known->second, age);  // a node listed twice: its worse entry
    }
  }
  fam.Add("velmo_wireguard_peers", "Peers listed on the node's wg0.", "", node,
          static_cast<double>(peers->size()));
  fam.Add("velmo_wireguard_peers_stale",
          fmt::format("Peers of the node without a handshake in the last {} seconds.",
                      checks::kHandshakeStaleSeconds),
          "", node, static_cast<double>(stale));
  // Without peers the age would still be its initial 0, which would read as a handshake just made.
  if (!peers->empty()) {
    fam.Add("velmo_wireguard_handshake_oldest_age_seconds",
            "Age of the oldest latest handshake among the node's peers (+Inf: one has none).",
            "seconds", node, oldest);
  }
  for (const auto& [host, age] : ages) {
    Labels labels = node;
    labels.emplace_back("peer", host);
    fam.Add(
        "velmo_wireguard_peer_handshake_age_seconds",
        "Age of the latest handshake with the peer node, by the host its allowed IPs name (+Inf: none).",
        "seconds", std::move(labels), age);
  }
}

}  // namespace

std::string MetricLabelText(std::string_view text) {
  std::string buf;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Handled ahead of the control test, so that a line feed passes through raw.
    if (c == '\n') {
      buf += '\n';
      ++i;
      continue;
    }
    const platform::DecodedRune d = platform::DecodeRune(text.substr(i));
    // The width tells a bad byte from a genuine U+FFFD in the text, which takes three bytes and is
    // copied as it is. One bad byte is replaced at a time, so decoding resumes at the very next
    // byte.
    if (d.rune == platform::kRuneError && d.width == 1) {
      buf += kMetricsReplacement;
    } else if (platform::IsTerminalControl(d.rune)) {
      platform::AppendTerminalSafe(buf, text.substr(i, d.width));
    } else {
      buf.append(text.substr(i, d.width));
    }
    i += d.width;
  }
  return buf;
}

// Keeps the order of the selected checkers and does not remove an identifier that two of them
// name.
std::vector<std::string> SelectedNodeChecks(const std::vector<std::string>& subsystems,
                                            bool all_checks) {
  std::vector<std::string> out;
  for (const Checker* checker : SelectedCheckers(subsystems, all_checks)) {
    out.insert(out.end(), checker->node_checks.begin(), checker->node_checks.end());
  }
  return out;
}

// Without facts.data there are no nodes: the run's gauges and the series drawn from the results
// are still written, but no node values.
std::vector<MetricFamily> BuildMetrics(const Results& results, const RunFacts& facts) {
  FamilyList fam;
  const std::string& env = facts.env;
  const Labels run = {{"env", env}};
  fam.Add("velmo_inspect_run_timestamp_seconds", "Unix time at which the run finished its checks.",
          "seconds", run, seconds(facts.finished.time_since_epoch()));
  fam.Add("velmo_inspect_run_duration_seconds",
          "Wall time of the whole run, from its start to the report.", "seconds", run,
          seconds(facts.wall_duration));
  fam.Add("velmo_inspect_nodes", "Nodes the run inspected.", "", run,
          static_cast<double>(facts.nodes_inspected));
  fam.Add("velmo_inspect_nodes_reached",
          "Nodes the run inspected that a call got through to over SSH.", "", run,
          static_cast<double>(facts.nodes_reached));
  // The family is absent from a run that finished; no 0 is written.
  if (facts.interrupted) {
    fam.Add("velmo_inspect_interrupted",
            "1 when a stop (SIGINT) cut the run short: the results cover what came before it.", "",
            run, 1);
  }
  const Summary s = results.Summary();
  // All four statuses are written, zero counts included, so each series exists in every run.
  for (const auto& [status, n] :
       {std::pair{StatusPass, s.passed}, std::pair{StatusWarn, s.warned},
        std::pair{StatusFail, s.failed}, std::pair{StatusSkip, s.skipped}}) {
    fam.Add("velmo_inspect_results", "Results of the run by status.", "",
            {{"env", env}, {"status", std::string(status)}}, n);
  }

  // The nodes in inventory order, each found by its display name.
  std::vector<const NodeData*> nodes;
  if (facts.data != nullptr) nodes = InventoryOrder(*facts.data);
  std::unordered_map<std::string, const NodeData*> by_name;
  for (const NodeData* d : nodes) by_name.emplace(d->Node.Name(), d);
  // Results name a node by its display name, while the series use its host. A name no node has,
  // such as the empty one of a cluster-wide result, comes back unchanged.
  const auto hostOf = [&](const std::string& name) -> std::string {
    const auto it = by_name.find(name);
    return it == by_name.end() ? name : it->second->Node.Host;
  };

  // Each check once, in order of its first result, then the selected ones
  // that gave none; its severity the catalogue's highest (else its
  // results'), and its worst status on each node.
  struct CheckSeries {
    std::string id, name, subsystem;
    Severity severity = Severity::Low;
    // Turned off by a single result without a node; the check is then no longer filled in on nodes
    // where it gave nothing.
    bool per_node = true;
    std::vector<std::pair<std::string, int>> worst;   // host, status value
    std::unordered_map<std::string, std::size_t> at;  // host -> index in worst
  };
  std::vector<CheckSeries> checks;
  std::unordered_map<std::string, std::size_t> check_at;
  const auto& catalogued = catalogueSeverities();
  // Finds or creates the entry for an identifier. The reference is into the vector and may dangle
  // after the next call that adds a check, so each loop below uses it only within its own pass.
  const auto checkOf = [&](const std::string& id) -> CheckSeries& {
    const auto [it, added] = check_at.emplace(id, checks.size());
    if (added) {
      CheckSeries c;
      c.id = id;
      const auto known = catalogued.find(id);
      if (known != catalogued.end()) c.severity = known->second;
      checks.push_back(std::move(c));
    }
    return checks[it->second];
  };
  for (const CheckResult& r : results.Checks) {
    CheckSeries& c = checkOf(r.ID);
    if (c.name.empty()) {
      c.name = r.Name;
      c.subsystem = r.Subsystem;
    }
    // A catalogued check keeps its fixed severity whatever its results say. The severity is a
    // label, so letting it vary would start a new series each time.
    if (catalogued.find(r.ID) == catalogued.end()) c.severity = std::max(c.severity, r.Severity);
    if (r.Node.empty()) c.per_node = false;
    const std::string host = hostOf(r.Node);
    const auto [at, added] = c.at.emplace(host, c.worst.size());
    if (added) {
      c.worst.emplace_back(host, metricStatus(r.Status));
    } else {
      // Pass, warn, skip on one host are 0, 2, 1 and leave 2, the warning.
      c.worst[at->second].second = std::max(c.worst[at->second].second, metricStatus(r.Status));
    }
  }
  for (const std::string& id : facts.node_checks) {
    CheckSeries& c = checkOf(id);
    // An empty name marks a check that no result has described, so the catalogues supply the name.
    if (c.name.empty()) {
      for (const auto* catalogue : {&checks::RQLiteCatalogue(), &checks::NodeCatalogue()}) {
        for (const checks::CheckInfo& info : *catalogue) {
          if (info.id == id) c.name = info.name;
        }
      }
      // "rqlite.responsive" gives "rqlite"; an identifier without a dot is used whole.
      c.subsystem = id.substr(0, id.find('.'));
    }
  }
  for (const CheckSeries& c : checks) {
    // Get has to come before Add: it sets the help text, so the empty one passed below is ignored,
    // and it gives access to the info flag, which Add cannot set.
    fam.Get("velmo_inspect_check",
            "Name, subsystem and fixed severity of each check of the run; always 1.")
        .info = true;
    fam.Add("velmo_inspect_check", "", "",
            {{"env", env},
             {"check", c.id},
             {"name", c.name},
             {"subsystem", c.subsystem},
             {"check_severity", lowerSeverity(c.severity)}},
            1);
  }
  for (const CheckSeries& c : checks) {
    const Labels base = {{"env", env}, {"check", c.id}};
    const auto add = [&](const std::string& host, int value) {
      Labels labels = base;
      // The node label is not the last one here, but Add looks it up by name, so a number still
      // lands on the node and not on the severity.
      labels.emplace_back("node", host);
      labels.emplace_back("check_severity", lowerSeverity(c.severity));
      fam.Add(
          "velmo_inspect_check_status",
          "Worst status of the check's results on the node: 0 pass, 1 skip (also: not judged there), 2 warn, "
          "3 fail.",
          "", std::move(labels), value);
    };
    // Every node keeps the series of every per-node check; the results on
    // other nodes follow (a cluster-wide result has node "").
    std::vector<bool> written(c.worst.size(), false);
    if (c.per_node) {
      for (const NodeData* d : nodes) {
        const auto it = c.at.find(d->Node.Host);
        // A node without a result is written as skip, so its series does not vanish when a check
        // could not be judged there.
        if (it == c.at.end()) {
          add(d->Node.Host, kMetricSkip);
        } else {
          add(d->Node.Host, c.worst[it->second].second);
          written[it->second] = true;
        }
      }
    }
    // Picks up what the node loop did not write: hosts outside the inventory, the empty node, and
    // every entry of a check that is not per-node.
    for (std::size_t i = 0; i < c.worst.size(); ++i) {
      if (!written[i]) add(c.worst[i].first, c.worst[i].second);
    }
  }

  // What the checks read, node by node.
  WgAddressBook book;
  // A loop of its own, because the peers of the first node may be nodes that come last: the book
  // must be full before any peer is looked up.
  for (const NodeData* d : nodes) {
    if (d->WireGuard && d->WireGuard->InterfaceUp)
      book.by_ip.emplace_back(d->WireGuard->WgIP, d->Node.Host);
  }
  // Series for single peers grow with the square of the nodes: 10 nodes that all list each other
  // give 90. At the bound itself they are still written.
  const bool per_peer = nodes.size() <= kMetricsPeerNodeBound;
  for (const NodeData* d : nodes) {
    const Labels node = {{"env", env}, {"node", d->Node.Host}};
    // Written for every node, reached or not. The plugin report takes its list of hosts and their
    // order from this family, so a node left out here would lose its performance data there.
    fam.Add("velmo_inspect_node_up", "1 when a call of the run got through to the node over SSH.",
            "", node, d->Reached == true ? 1 : 0);
    addRQLite(fam, node, *d);
    addSystem(fam, node, *d);
    addWireGuard(fam, node, *d, book, per_peer);
  }
  return fam.Take();
}

}  // namespace inspector
