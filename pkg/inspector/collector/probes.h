#pragma once
// The probes that collection runs on a node, each exactly one RunSSH call,
// and the pure functions that turn a probe's SSHResult (or RQLite's answers)
// into its section record. Internal to collection; declared here so that
// the driver and the tests share them.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/inspector/collector/collector.h"
#include "pkg/inspector/ssh/ssh.h"

namespace inspector {

// ---- remote command texts ----

extern const std::string kRQLiteCommand;     // the four-section RQLite probe (408 bytes)
extern const std::string kOlricCommand;
extern const std::string kIPFSCommand;
extern const std::string kDNSCommand;
extern const std::string kWireGuardCommand;
std::string systemCommand();                 // eleven commands joined by " && "

// ---- probes: one SSH call each, never an error of their own ----

RQLiteData collectRQLite(const platform::Deadline& ctx, const Node& node, bool verbose);
OlricData collectOlric(const platform::Deadline& ctx, const Node& node);
IPFSData collectIPFS(const platform::Deadline& ctx, const Node& node);
DNSData collectDNS(const platform::Deadline& ctx, const Node& node);
WireGuardData collectWireGuard(const platform::Deadline& ctx, const Node& node);
SystemData collectSystem(const platform::Deadline& ctx, const Node& node);

// ---- what the probes make of a run ----

RQLiteData rqliteFromResult(const SSHResult& run);
OlricData olricFromResult(const SSHResult& run);
IPFSData ipfsFromResult(const SSHResult& run);
DNSData dnsFromResult(const SSHResult& run);
WireGuardData wireGuardFromResult(const SSHResult& run);
SystemData systemFromResult(const SSHResult& run);

// ---- RQLite answers ----

// nullopt when `raw` is not one JSON object (or null) with only white space after it.
// When the status has no runtime.memory.heap_alloc, the heap is read from
// memstats.HeapAlloc of the /debug/vars document `debugVarsRaw` (if any).
std::optional<RQLiteStatus> parseRQLiteStatus(std::string_view raw, std::string_view debugVarsRaw = {});
std::optional<RQLiteNodes> parseRQLiteNodes(std::string_view raw);
RQLiteReadyz parseRQLiteReadyz(std::string_view raw);

// Lenient member readers over a decoded object: 0 / false when the member
// is missing or of another kind (see the conversion rules in the source).
std::uint64_t jsonUint64(const nlohmann::json& m, const std::string& key);
bool jsonBool(const nlohmann::json& m, const std::string& key);

}  // namespace inspector
