#!/usr/bin/env bash
# Builds the tool alone (-DBUILD_TESTING=OFF, with GoogleTest made
# unfindable to prove it is not needed), installs it into a scratch prefix,
# builds the Debian package with CPack and inspects it with dpkg-deb: its
# fields, its files, the packaged program's --version and manual page, and
# the changelog and example of its documentation directory. Then lintian
# must find no error in it, and tests/install/package_install_test.sh
# installs it and tries it (as root only). Prints the package's path last.
# Exits non-zero on the first fault.
set -euo pipefail
cd "$(dirname "$0")/.."
# The package's directories get the mode they are created with: 0755 under
# any umask of the caller's.
umask 022

build=${1:-build/package}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package: $*" >&2; exit 1; }

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON --no-warn-unused-cli -DINSPECTOR_WERROR=ON >/dev/null
cmake --build "$build"

version=$(sed -n 's/^project(inspector VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt"

# The install rules, into a prefix of our own.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
docs=(share/doc/inspector/copyright share/doc/inspector/changelog.gz
  share/doc/inspector/examples/remote-nodes.conf share/doc/inspector/examples/inspect.toml
  share/doc/inspector/examples/prometheus/velmo-inspect-rules.yml
  share/doc/inspector/examples/nagios/velmo-inspect.cfg
  share/doc/inspector/examples/icinga2/velmo-inspect.conf
  share/doc/inspector/examples/systemd/velmo-inspect-exporter.service
  share/doc/inspector/examples/systemd/velmo-inspect-textfile.service
  share/doc/inspector/examples/systemd/velmo-inspect-textfile.timer)
for f in bin/inspector share/man/man1/inspector.1.gz "${docs[@]}" \
  share/bash-completion/completions/inspector share/zsh/vendor-completions/_inspector; do
  [ -f "$work/prefix/$f" ] || fail "cmake --install did not install $f"
done

# --version: name, the project's version, and the checkout's revision.
line=$("$work/prefix/bin/inspector" --version)
want="inspector $version"
if rev=$(git describe --always --dirty --tags 2>/dev/null) &&
  [ "$(git rev-parse --show-toplevel)" = "$(pwd -P)" ]; then
  want="$want (revision $rev)"
fi
[ "$line" = "$want" ] || fail "--version printed \"$line\", want \"$want\""

(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/inspector_"$version"_*.deb 2>/dev/null || true)
[ -f "$deb" ] || fail "cpack made no inspector_${version}_*.deb"

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = inspector ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), want $version"
depends=$(field Depends)
for d in openssh-client libc6 libstdc++6 libfmt libprometheus-cpp-core libprometheus-cpp-pull libcivetweb; do
  [[ $depends == *"$d"* ]] || fail "Depends lacks $d: $depends"
done
[[ $(field Recommends) == *sshpass* ]] || fail "Recommends lacks sshpass: $(field Recommends)"

listing=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for f in ./usr/bin/inspector ./usr/share/man/man1/inspector.1.gz "${docs[@]/#/./usr/}" \
  ./usr/share/bash-completion/completions/inspector ./usr/share/zsh/vendor-completions/_inspector; do
  grep -qxF "$f" <<<"$listing" || fail "the package lacks $f"
done

dpkg-deb --extract "$deb" "$work/root"
[ "$("$work/root/usr/bin/inspector" --version)" = "$want" ] || fail "packaged --version differs"
page=$(MANWIDTH=80 man -l "$work/root/usr/share/man/man1/inspector.1.gz" 2>&1)
grep -q "inspector $version" <<<"$page" || fail "the packaged manual page does not name version $version"
grep -q -- "--version" <<<"$page" || fail "the packaged manual page does not list --version"

# The changelog's one entry: the package's version, by its maintainer.
doc=$work/root/usr/share/doc/inspector
zcat "$doc/changelog.gz" >"$work/changelog" || fail "changelog.gz is not gzip"
for f in Version Maintainer; do
  got=$(dpkg-parsechangelog -l "$work/changelog" -S "$f")
  [ "$got" = "$(field "$f")" ] || fail "the changelog's $f is \"$got\", the package's \"$(field "$f")\""
done
cmp -s "$doc/examples/remote-nodes.conf" scripts/remote-nodes.conf.example ||
  fail "the packaged example differs from scripts/remote-nodes.conf.example"
cmp -s "$doc/examples/inspect.toml" share/doc/examples/inspect.toml ||
  fail "the packaged example differs from share/doc/examples/inspect.toml"
"$work/root/usr/bin/inspector" --expect "$doc/examples/inspect.toml" --config /dev/null --env none \
  2>"$work/expect.err" && fail "the packaged example expectations ran against an empty inventory"
grep -q "^Error: no nodes found" "$work/expect.err" ||
  fail "the packaged example expectations file does not parse: $(cat "$work/expect.err")"

# lintian: an error fails the package; its warnings and info tags are shown.
command -v lintian >/dev/null || fail "lintian is not installed (bash scripts/install-deps.sh)"
lintian --display-info --fail-on error "$deb" || fail "lintian found errors in $deb"

bash tests/install/package_install_test.sh "$deb"

echo "package: $deb ($(field Depends); recommends $(field Recommends))"
