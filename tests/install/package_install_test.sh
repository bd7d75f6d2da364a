#!/usr/bin/env bash
# Installs the Debian package DEB on this machine and tries the installed
# program as a user meets it, from a directory without
# scripts/remote-nodes.conf, without --config and with an empty user
# configuration directory: it names the places it looked in, then reads
# /etc/velmo/remote-nodes.conf once that exists, and the installed bash
# and zsh completions (loaded from where the shells look) complete --env
# and --hosts from that file; `man velmo-inspect` shows the manual page.
# Afterwards it purges the package and removes what it added under
# /etc/velmo.
#
# Needs root. It is skipped without root, when an inspector package is
# installed already or when /etc/velmo/remote-nodes.conf exists (neither
# is its to replace); under CI=true a skip fails.
# Usage: package_install_test.sh DEB
set -euo pipefail

deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
here=$(cd "$(dirname "$0")" && pwd)
conf=/etc/velmo/remote-nodes.conf
skip() {
  echo "package install test skipped: $*"
  [[ ${CI:-} != true ]] || { echo "package install test: a skip fails under CI=true"; exit 1; }
  exit 0
}

[ "$(id -u)" -eq 0 ] || skip "installing $deb needs root"
if dpkg-query -W -f='${Status}' inspector 2>/dev/null | grep -q 'install ok installed'; then
  skip "an inspector package is installed already"
fi
[ ! -e "$conf" ] || skip "$conf exists already"
# The machine's expectations file would be read by every run below.
[ ! -e /etc/velmo/inspect.toml ] || skip "/etc/velmo/inspect.toml exists"

work=$(mktemp -d)
installed=no made_dir=no made_conf=no
apt=(apt-get -y -q -o DPkg::Lock::Timeout=300 --no-install-recommends)
cleanup() {
  [ "$made_conf" = no ] || rm -f "$conf"
  [ "$made_dir" = no ] || rmdir /etc/velmo
  if [ "$installed" = yes ]; then
    DEBIAN_FRONTEND=noninteractive "${apt[@]}" purge inspector >"$work/purge.log" 2>&1 ||
      { cat "$work/purge.log"; echo "package install test: could not purge inspector"; }
  fi
  rm -rf "$work"
}
trap cleanup EXIT

installed=yes
DEBIAN_FRONTEND=noninteractive "${apt[@]}" install "$deb" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; echo "package install test: apt-get install $deb failed"; exit 1; }

failures=0
# check WHAT GOT WANT
check() {
  [[ $2 == "$3" ]] && return 0
  printf 'FAIL: %s:\ngot:\n%s\nwant:\n%s\n' "$1" "$2" "$3"
  failures=$((failures + 1))
}
# Runs a command in the empty directory, with an empty home and no
# XDG_CONFIG_HOME, the installed program first on PATH.
mkdir -p "$work/cwd" "$work/home"
in_empty_dir() {
  (cd "$work/cwd" && env -u XDG_CONFIG_HOME HOME="$work/home" PATH="/usr/bin:/bin" "$@" 2>&1)
}

got=$(in_empty_dir inspector --env pkgtest; echo "exit status $?")
check "the installed program without any inventory" "$got" "\
Error loading config: open config: open scripts/remote-nodes.conf: No such file or directory
(also looked for $work/home/.config/velmo/remote-nodes.conf and $conf)
exit status 1"

# The manual page under the name of this command in the larger velmo tool:
# man finds a page and renders the text of inspector's own.
man_text() { in_empty_dir env MANPAGER=cat MANWIDTH=80 man "$1"; }
if in_empty_dir man -w velmo-inspect >/dev/null; then
  page=$(man_text inspector || true)
  check "man velmo-inspect renders inspector's page" "$(man_text velmo-inspect)" "$page"
  # Justified text: runs of blanks squeezed.
  [[ $(tr -s ' ' <<<"$page") == *"inspector - health report"* ]] ||
    check "man inspector renders its NAME line" "$page" "inspector - health report ..."
else
  check "man -w velmo-inspect" "$(in_empty_dir man -w velmo-inspect)" "the installed page's path"
fi

if [ ! -d /etc/velmo ]; then
  mkdir /etc/velmo
  made_dir=yes
fi
made_conf=yes
cat >"$conf" <<'EOF'
pkgtest|ops@192.0.2.1||node
pkgtest|ops@192.0.2.2||node
other|ops@192.0.2.3||node
EOF

# No node matches --hosts: the run stops before any login, after the
# inventory was read.
got=$(in_empty_dir inspector --env pkgtest --hosts absent; echo "exit status $?")
check "the installed program with $conf" "$got" "\
Error: no nodes of environment \"pkgtest\" match --hosts and --exclude
exit status 1"

# The installed example expectations file is read whole: the run goes on
# to the same end.
example=/usr/share/doc/inspector/examples/inspect.toml
got=$(in_empty_dir inspector --expect "$example" --verbose --env pkgtest --hosts absent; echo "exit status $?")
check "the installed program with $example" "$got" "\
Expectations: $example
Inventory: $conf
Error: no nodes of environment \"pkgtest\" match --hosts and --exclude
exit status 1"

got=$(in_empty_dir bash --norc --noprofile -c '
  source /usr/share/bash-completion/completions/inspector
  COMP_WORDS=(inspector --env ""); COMP_CWORD=2; _inspector; echo "${COMPREPLY[*]}"
  COMP_WORDS=(inspector --env pkgtest --hosts ""); COMP_CWORD=4; _inspector; echo "${COMPREPLY[*]}"')
check "the installed bash completion of --env and --hosts" "$got" "pkgtest other
192.0.2.1 192.0.2.2"

if command -v zsh >/dev/null; then
  # No directory added to fpath: the shell's own includes the package's.
  got=$(in_empty_dir zsh -f "$here/zsh_complete.zsh" "" "inspector --env " "inspector --env pkgtest --hosts ")
  check "the installed zsh completion of --env and --hosts" "$got" "other pkgtest
192.0.2.1 192.0.2.2"
else
  echo "zsh not installed: the installed zsh completion not tried"
  [[ ${CI:-} != true ]] || failures=$((failures + 1))
fi

if ((failures > 0)); then
  echo "package install test: $failures check(s) failed"
  exit 1
fi
echo "package install test: all checks passed"
