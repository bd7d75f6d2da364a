#!/usr/bin/env bash
# Builds the tool alone (-DBUILD_TESTING=OFF, with GoogleTest made
# unfindable to prove it is not needed), installs it into a scratch prefix,
# builds the Debian package with CPack and inspects it with dpkg-deb: its
# fields, its files, and the packaged program's --version and manual page.
# Prints the package's path last. Exits non-zero on the first fault.
set -euo pipefail
cd "$(dirname "$0")/.."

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
for f in bin/inspector share/man/man1/inspector.1.gz \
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
for d in openssh-client libc6 libstdc++6 libfmt; do
  [[ $depends == *"$d"* ]] || fail "Depends lacks $d: $depends"
done
[[ $(field Recommends) == *sshpass* ]] || fail "Recommends lacks sshpass: $(field Recommends)"

listing=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for f in ./usr/bin/inspector ./usr/share/man/man1/inspector.1.gz \
  ./usr/share/bash-completion/completions/inspector ./usr/share/zsh/vendor-completions/_inspector; do
  grep -qxF "$f" <<<"$listing" || fail "the package lacks $f"
done

dpkg-deb --extract "$deb" "$work/root"
[ "$("$work/root/usr/bin/inspector" --version)" = "$want" ] || fail "packaged --version differs"
page=$(MANWIDTH=80 man -l "$work/root/usr/share/man/man1/inspector.1.gz" 2>&1)
grep -q "inspector $version" <<<"$page" || fail "the packaged manual page does not name version $version"
grep -q -- "--version" <<<"$page" || fail "the packaged manual page does not list --version"

echo "package: $deb ($(field Depends); recommends $(field Recommends))"
