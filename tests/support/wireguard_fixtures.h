#pragma once
// WireGuard records for the tests of the checks and reports, written as the
// probe's output: their peers are read from it as the WireGuard probe reads
// them, so that a fixture stays one report.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/inspector/collector/probe_parsers.h"
#include "pkg/inspector/collector/records.h"

namespace testsupport {

// The record of a WireGuard probe that printed `show` ("": it failed), with
// wg0 `up` at `ip`: peers read from `show` as the probe reads them, only
// with wg0 up.
inline inspector::WireGuardData WireGuardRecord(bool up, std::string_view show, std::string ip) {
  inspector::WireGuardData wg;
  wg.InterfaceUp = up;
  wg.Printed = !show.empty();
  wg.WgIP = std::move(ip);
  wg.Peers = up ? inspector::parseWgShow(show) : std::nullopt;
  return wg;
}

// `wg` as if its probe had printed `show`, wg0 as up and at the address it was.
inline void SetWireGuardShow(inspector::WireGuardData& wg, std::string_view show) {
  wg = WireGuardRecord(wg.InterfaceUp, show, wg.WgIP);
}

}  // namespace testsupport
