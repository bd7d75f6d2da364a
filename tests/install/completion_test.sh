#!/usr/bin/env bash
# The shell completions against the built program: bash with the completion
# sourced and COMP_WORDS set as bash would split the line, checking
# COMPREPLY; zsh with _arguments replaced by a recorder, checking the
# specifications it receives, and in a real interactive zsh (through
# zsh_complete.zsh), checking the words offered for whole lines.
# Usage: completion_test.sh INSPECTOR COMPLETION_DIR
set -uo pipefail

inspector=$1
[[ $inspector == */* ]] && inspector=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
dir=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# The flags of the program's own usage text, as "--name" words; a one-letter
# flag has its description on the same line, after a tab.
flags=$("$inspector" -h 2>&1 >/dev/null | sed -n 's/^  -\([A-Za-z0-9][A-Za-z0-9_-]*\)\([ \t].*\)\{0,1\}$/--\1/p' | tr '\n' ' ')
for f in --config --env --format --q --quiet --subsystem --version; do
  [[ " $flags" == *" $f "* ]] || { echo "FAIL: $f not in the usage text of $inspector"; failures=$((failures + 1)); }
done

mkdir -p "$work/scripts" "$work/other"
cat >"$work/scripts/remote-nodes.conf" <<'EOF'
# environment|user@host|password|role|key path
devnet|ubuntu@192.0.2.10||nameserver|keys/ns1
devnet|ubuntu@192.0.2.11|pw|node
  testnet|ops@192.0.2.20||node
   # devcomment|x@y||node
EOF
cat >"$work/other/nodes.conf" <<'EOF'
staging|ops@192.0.2.30||node|
stage-2|ops@192.0.2.31||node|
short|ops@192.0.2.32
EOF
cat >"$work/other/v6.conf" <<'EOF'
v6|root@2001:db8::1||node
v6|root@2001:db8::2||node
EOF
cd "$work" || exit 1

# Each case: the expected COMPREPLY (space-joined), then the words of the
# line up to the cursor, the last one being the word completed.
bash_cases=(
  "$flags--help|inspector|"
  "--fanout --format --from --from-newest|inspector|--f"
  "--verbose --version|inspector|--env|devnet|--ver"
  "table json prometheus openmetrics nagios|inspector|--format|"
  "json|inspector|--format|=|j"
  "--format=json|inspector|--format=j"
  "rqlite|inspector|-subsystem|rq"
  "rqlite,olric|inspector|--subsystem|rqlite,o"
  "devnet testnet|inspector|--env|"
  "testnet|inspector|--env|t"
  "staging stage-2|inspector|--config|other/nodes.conf|--env|sta"
  "staging|inspector|--config|=|other/nodes.conf|-env|=|staging"
  "--env=stage-2|inspector|--config=other/nodes.conf|--env=stage"
  "|inspector|--config|absent.conf|--env|"
  "other/nodes.conf|inspector|--config|other/n"
  "|inspector|--timeout|"
  "--watch|inspector|--wat"
  "|inspector|--watch|"
  "|inspector|--watch|=|"
  "auto always never|inspector|--color|"
  "--color=never|inspector|--color=n"
  "fail,warn|inspector|--only|fail,w"
  "skip|inspector|--only|=|s"
  "192.0.2.10 192.0.2.11 192.0.2.20|inspector|--hosts|"
  "192.0.2.10 192.0.2.11|inspector|--env|devnet|--hosts|"
  "192.0.2.10,192.0.2.11|inspector|--env=devnet|--exclude|192.0.2.10,"
  "192.0.2.30|inspector|--config|other/nodes.conf|--env|staging|--hosts|=|"
  "fail,warn fail,pass fail,skip|inspector|--only|fail,"
  "rqlite,olric|inspector|--subsystem|rqlite,o"
  "|inspector|--subsystem|rqlite,rq"
)
for c in "${bash_cases[@]}"; do
  IFS='|' read -r -a fields <<<"$c"
  want=${fields[0]}
  words=("${fields[@]:1}")
  [[ $c == *"|" ]] && words+=("")
  words[0]=$inspector
  got=$(bash --norc --noprofile -c '
    source "$1/inspector.bash"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _inspector; echo "${COMPREPLY[*]}"' bash "$dir" "${words[@]}" 2>&1)
  if [[ $got != "${want% }" ]]; then
    echo "FAIL bash: ${words[*]:1}: got \"$got\", want \"${want% }\""
    failures=$((failures + 1))
  fi
done

# Where --env completes from without --config: scripts/remote-nodes.conf
# when it exists, else $XDG_CONFIG_HOME/velmo (when absolute), else
# ~/.config/velmo, as the program looks. Each case: the environments
# expected, the directory completed in, XDG_CONFIG_HOME, HOME.
mkdir -p "$work/nodefault" "$work/xdg/velmo" "$work/home/.config/velmo" "$work/emptyhome"
cp "$work/other/nodes.conf" "$work/xdg/velmo/remote-nodes.conf"
cp "$work/other/v6.conf" "$work/home/.config/velmo/remote-nodes.conf"
fallback_cases=(
  "devnet testnet|$work|$work/xdg|$work/home"
  "staging stage-2|$work/nodefault|$work/xdg|$work/home"
  "v6|$work/nodefault|xdg|$work/home"
  "v6|$work/nodefault||$work/home"
  "|$work/nodefault|$work/emptyhome|$work/home"
)
for c in "${fallback_cases[@]}"; do
  IFS='|' read -r want cwd xdg home <<<"$c"
  got=$(cd "$cwd" && XDG_CONFIG_HOME=$xdg HOME=$home bash --norc --noprofile -c '
    source "$1/inspector.bash"
    COMP_WORDS=("$2" --env ""); COMP_CWORD=2
    _inspector; echo "${COMPREPLY[*]}"' bash "$dir" "$inspector" 2>&1)
  if [[ $got != "$want" ]]; then
    echo "FAIL bash: --env in $cwd, XDG_CONFIG_HOME=$xdg HOME=$home: got \"$got\", want \"$want\""
    failures=$((failures + 1))
  fi
done

if command -v zsh >/dev/null; then
  # The specifications _arguments receives, one a line.
  specs=$(zsh -f -c '
    _arguments() { print -rl -- "$@" }
    words=("$1" "")
    source "$2/_inspector"' zsh "$inspector" "$dir" 2>&1)
  for f in $flags --help; do
    grep -q -- "^\(([^)]*)\)\{0,1\}$f=\{0,1\}\[" <<<"$specs" ||
      { echo "FAIL zsh: no _arguments entry for $f in:"; echo "$specs"; failures=$((failures + 1)); }
  done
  for want in '--env=[Environment to inspect (devnet, testnet)]:environment:_inspector_envs' \
    '--format=[Output format (table, json, prometheus, openmetrics, nagios) (default "table")]:format:(table json prometheus openmetrics nagios)' \
    '--verbose[Verbose output]' \
    '--q[Short for --quiet]' \
    '--watch=[Table\: run again every this long until interrupted; on a terminal redraw the screen, changed lines marked *]:duration: ' \
    '--only=[List only results of these statuses (fail,warn,pass,skip); the summary counts all]:statuses:{_inspector_list statuses status fail warn pass skip}'; do
    grep -qxF -- "$want" <<<"$specs" ||
      { echo "FAIL zsh: missing \"$want\" in:"; echo "$specs"; failures=$((failures + 1)); }
  done

  # Whole lines in a real zsh; each case: the words offered (sorted), then
  # the line up to the cursor.
  mkdir -p "$work/.path"
  cp "$work/other/nodes.conf" "$work/other/my nodes.conf"
  ln -sf "$inspector" "$work/.path/inspector"
  zsh_cases=(
    "devnet testnet|inspector --env "
    "testnet|inspector --verbose --env t"
    "stage-2 staging|inspector --config other/nodes.conf --env sta"
    "stage-2 staging|inspector --config=other/nodes.conf --env="
    "|inspector --config absent.conf --env "
    "stage-2 staging|inspector --config other/my\\ nodes.conf --env "
    "json nagios openmetrics prometheus table|inspector --format "
    "pass skip warn|inspector --only fail,"
    "skip|inspector --only=fail,warn,pass,"
    "|inspector --only fail,f"
    "olric|inspector --subsystem rqlite,o"
    "|inspector --subsystem rqlite,rq"
    "192.0.2.10 192.0.2.11 192.0.2.20|inspector --hosts "
    "192.0.2.10 192.0.2.11|inspector --env devnet --hosts "
    "192.0.2.11|inspector --env=devnet --exclude 192.0.2.10,"
    "|inspector --env devnet --hosts 192.0.2.11,192.0.2.10,"
    "192.0.2.30|inspector --config other/nodes.conf --env staging --hosts="
    "2001:db8::1 2001:db8::2|inspector --config other/v6.conf --hosts 2001:"
    "2001:db8::1|inspector --config other/v6.conf --exclude 2001:db8::2,"
  )
  lines=() wants=()
  for c in "${zsh_cases[@]}"; do
    wants+=("${c%%|*}") lines+=("${c#*|}")
  done
  mapfile -t gots < <(PATH=$work/.path:$PATH zsh -f "$here/zsh_complete.zsh" "$dir" "${lines[@]}" 2>&1)
  for i in "${!lines[@]}"; do
    [[ ${gots[i]-} == "${wants[i]}" ]] ||
      { echo "FAIL zsh: ${lines[i]}: got \"${gots[i]-}\", want \"${wants[i]}\""; failures=$((failures + 1)); }
  done
  ((${#gots[@]} == ${#lines[@]})) ||
    { echo "FAIL zsh: ${#gots[@]} answers to ${#lines[@]} lines: ${gots[*]}"; failures=$((failures + 1)); }

  for c in "${fallback_cases[@]}"; do
    IFS='|' read -r want cwd xdg home <<<"$c"
    want=$(printf '%s\n' $want | LC_ALL=C sort | paste -sd ' ')
    got=$(cd "$cwd" && XDG_CONFIG_HOME=$xdg HOME=$home PATH=$work/.path:$PATH \
      zsh -f "$here/zsh_complete.zsh" "$dir" "inspector --env " 2>&1)
    [[ $got == "$want" ]] ||
      { echo "FAIL zsh: --env in $cwd, XDG_CONFIG_HOME=$xdg HOME=$home: got \"$got\", want \"$want\""; failures=$((failures + 1)); }
  done
else
  echo "zsh not installed: zsh completion not tested"
  [[ ${CI:-} == true ]] && failures=$((failures + 1))
fi

if ((failures > 0)); then
  echo "$failures completion check(s) failed"
  exit 1
fi
echo "completion: all checks passed"
