#pragma once
// Each probe's remote command, the probe itself (exactly one SSH call) and
// the pure parser that turns its SSHResult (or RQLite's answers) into its
// section record. Internal to collection; declared here so that the driver
// and the tests share them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/inspector/collector/collector.h"
#include "pkg/inspector/ssh/ssh.h"

namespace inspector {

// ---- remote command texts ----

// The RQLite probe's separator in a call of its own.
inline constexpr std::string_view kRQLiteSeparator = "===INSPECTOR_SEP===";
// The separator of a call with `token` (NewBatchToken), random in a node's
// one call: "===INSPECTOR_SEP_" TOKEN "==="; kRQLiteSeparator for "".
std::string rqliteSeparator(std::string_view token);
// The four-section RQLite probe with the separator of `token`. With a
// token (a node's one call) each request is bounded by `limit` (curl -m),
// the member list and readiness asked for a member timeout of half of it,
// curl's own failure line kept, the readiness's HTTP status printed (no
// -f), and the probe ends with kProbeLimitStatus once a request timed out.
std::string rqliteCommand(std::string_view token, std::chrono::seconds limit = {});
extern const std::string kRQLiteCommand;  // rqliteCommand(""), 408 bytes
extern const std::string kOlricCommand;
extern const std::string kIPFSCommand;
extern const std::string kDNSCommand;
extern const std::string kWireGuardCommand;
std::string systemCommand();  // eleven commands joined by " && "
// `command` run by `sh -c` under coreutils' `timeout` with `limit`: the
// form of the service probes in a node's one call.
std::string limitedCommand(const std::string& command, std::chrono::seconds limit);

// ---- probes: one call of `ssh` each, never an error of their own ----

// With `token` "" the command is kRQLiteCommand.
RQLiteData collectRQLite(const SSHCall& ssh, const platform::Deadline& deadline, const Node& node,
                         std::string_view token);
OlricData collectOlric(const SSHCall& ssh, const platform::Deadline& deadline, const Node& node);
IPFSData collectIPFS(const SSHCall& ssh, const platform::Deadline& deadline, const Node& node);
DNSData collectDNS(const SSHCall& ssh, const platform::Deadline& deadline, const Node& node);
WireGuardData collectWireGuard(const SSHCall& ssh, const platform::Deadline& deadline,
                               const Node& node);
SystemData collectSystem(const SSHCall& ssh, const platform::Deadline& deadline, const Node& node);

// ---- what the probes make of a run ----

// Cut at the separators that end a line, `separator` being the call's.
RQLiteData rqliteFromResult(const SSHResult& run, std::string_view separator = kRQLiteSeparator);
OlricData olricFromResult(const SSHResult& run);
IPFSData ipfsFromResult(const SSHResult& run);
DNSData dnsFromResult(const SSHResult& run);
WireGuardData wireGuardFromResult(const SSHResult& run);
SystemData systemFromResult(const SSHResult& run);
// The peers of a `wg show` report (lines before its "interface:" line are
// ignored); nullopt when there is no interface line or a peer's line
// cannot be read. A latest handshake that wg says is ahead of the clock is
// read as such (HandshakeAhead), not as unreadable.
std::optional<std::vector<WireGuardPeer>> parseWgShow(std::string_view text);
// A `wg show` duration ("1 minute, 5 seconds", "Now") in seconds.
std::optional<std::int64_t> parseWgDuration(std::string_view text);
// The host probe's "MEM:" and "DISK:" lines after their prefix, by the
// rules of HostMemory and HostDisk.
std::optional<HostMemory> parseFreeLine(std::string_view fields);
std::optional<HostDisk> parseDfLine(std::string_view fields);

// ---- RQLite answers ----

// nullopt when `raw` is not one JSON object (or null) with only white space
// after it, or when it nests containers more than 64 deep.
// When the status has no runtime.memory.heap_alloc, the heap is read from
// memstats.HeapAlloc of the /debug/vars document `debugVarsRaw` (if any).
std::optional<RQLiteStatus> parseRQLiteStatus(std::string_view raw,
                                              std::string_view debugVarsRaw = {});
std::optional<RQLiteNodes> parseRQLiteNodes(std::string_view raw);
// What begins the line of the readiness request's HTTP status in a node's
// one call ("HTTP:503"), which then decides readiness; without it (a call
// of its own, curl -f) the "EXIT:" status does. A component is ready only
// when its line says "ok".
inline constexpr std::string_view kReadyzHTTPStatusPrefix = "HTTP:";
RQLiteReadyz parseRQLiteReadyz(std::string_view raw);

}  // namespace inspector
