#!/usr/bin/env bash
# Installs what building, testing, packaging (dpkg-dev for dpkg-shlibdeps,
# groff-base and man-db to check the manual page, zsh to test its
# completion and, with tcsh and fish, as a login shell, lintian to check the
# package) and running the tool need on Debian or Ubuntu. Idempotent:
# installs only missing packages; uses sudo when not root.
set -euo pipefail

packages=(
  cmake ninja-build g++
  libfmt-dev nlohmann-json3-dev libgtest-dev
  openssh-client sshpass
  openssh-server curl python3 iproute2 passwd util-linux bsdutils procps
  # the test cluster's WireGuard: a userspace wg0 per node, configured by wg
  wireguard-go wireguard-tools
  dpkg-dev groff-base man-db zsh lintian
  # login shells the one-call transport is tested under (zsh, above, too)
  tcsh fish
  # the metrics' 0.0.4 text serialiser and, with civetweb's headers, the
  # exporter's HTTP server (--listen) the tool links
  prometheus-cpp-dev libcivetweb-dev
  # the OpenMetrics parser the tests read --format=openmetrics with (/usr/bin/python3)
  python3-prometheus-client
  # promtool, which checks the --format=prometheus output in the tests, the
  # Prometheus server that scrapes the exporter in the cluster tests, and
  # node_exporter, whose textfile collector the cluster tests read it with;
  # the services the packages also bring are neither started nor left enabled
  prometheus prometheus-node-exporter
  # the fuzz step only (scripts/fuzz.sh): clang with libFuzzer and the sanitizer runtimes
  clang-14 libclang-rt-14-dev
  # the format stage of scripts/test.sh, against .clang-format
  clang-format-14
  # the expectations file's TOML parser (used header-only)
  libtomlplusplus-dev
  # GNU parallel, which runs the shards of the tested recipe in docs/shards.md
  parallel
  # the test cluster's Raft node server (tests/cluster/raftnode), built
  # offline in GOPATH mode, and the Raft partitions it is cut by
  golang-go golang-github-hashicorp-raft-dev golang-github-hashicorp-raft-boltdb-dev nftables
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
echo "install-deps: installing ${missing[*]}" >&2

# openssh-server is only wanted for the test cluster, whose nodes run their
# own sshd with their own config, prometheus only for promtool and the
# tests' own loopback server, prometheus-node-exporter only for the tests'
# own loopback exporter: the packages must not start (or leave enabled) the
# system's SSH service, a Prometheus server or a node_exporter. A
# policy-rc.d that refuses every start is put in place for the install when
# none exists, and removed afterwards.
policy=/usr/sbin/policy-rc.d
own_policy=no
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 755 "$policy"
  own_policy=yes
  trap '"${sudo[@]}" rm -f "$policy"' EXIT
fi

"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

for p in "${missing[@]}"; do
  if [ "$p" = openssh-server ] && [ -d /run/systemd/system ]; then
    "${sudo[@]}" systemctl disable --now --quiet ssh.service ssh.socket 2>/dev/null || true
  fi
  if [ "$p" = prometheus ] && [ -d /run/systemd/system ]; then
    "${sudo[@]}" systemctl disable --now --quiet prometheus.service 2>/dev/null || true
  fi
  # Its postinst enables the service even where systemd does not run; a
  # disable without --now works on the unit files alone.
  if [ "$p" = prometheus-node-exporter ] && command -v systemctl >/dev/null; then
    now=()
    [ -d /run/systemd/system ] && now=(--now)
    "${sudo[@]}" systemctl disable "${now[@]}" --quiet prometheus-node-exporter.service 2>/dev/null || true
  fi
done
[ "$own_policy" = no ] || { "${sudo[@]}" rm -f "$policy"; trap - EXIT; }
