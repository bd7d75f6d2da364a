# bash completion for inspector.
#
# The flags come from the program's own usage text (`inspector -h`), so a new
# flag is offered without a change here; a flag listed there with a "string"
# or "duration" word takes a value (a duration, as for --timeout or --watch,
# is typed: nothing is offered). Values: the four report formats for
# --format, the subsystem names (comma-separated) for --subsystem, the
# statuses (comma-separated, none twice) for --only, auto/always/never for
# --color, the inventory's hosts of the --env environment (comma-separated)
# for --hosts and --exclude, files for --config, --save, --since, --from and
# --expect, and
# for --env the environments of the inventory that --config names on the
# line (default scripts/remote-nodes.conf, else the user's and
# the system's velmo/remote-nodes.conf, as the program looks).

# Prints "name kind" for every flag of the usage text of program $1; kind is
# "string", "duration" or "bool".
_inspector_flags() {
  "$1" -h 2>&1 >/dev/null | sed -n \
    -e 's/^  -\([A-Za-z0-9][A-Za-z0-9_-]*\) \(string\|duration\)$/\1 \2/p' \
    -e 's/^  -\([A-Za-z0-9][A-Za-z0-9_-]*\)\(\t.*\)\{0,1\}$/\1 bool/p'
}

# Prints the environments of inventory file $1, each once, in file order:
# the first "|" field of every line that is not blank or a comment.
_inspector_envs() {
  [[ -r $1 && -f $1 ]] || return 0
  awk -F'|' '
    { sub(/^[ \t\r\v\f]+/, ""); sub(/[ \t\r\v\f]+$/, "") }
    $0 == "" || /^#/ { next }
    NF >= 4 && !seen[$1]++ { print $1 }' "$1" 2>/dev/null
}

# The value the line gives flag $1 (the last one wins), from the words
# after it: "--NAME V", "--NAME = V" (bash splits at "=") or "--NAME=V".
_inspector_flag_value() {
  local name=$1 value='' i
  shift
  local -a w=("$@")
  for ((i = 1; i < ${#w[@]}; i++)); do
    case ${w[i]} in
      -"$name" | --"$name")
        if [[ ${w[i + 1]-} == = ]]; then
          value=${w[i + 2]-}
        else
          value=${w[i + 1]-}
        fi
        ;;
      -"$name"=* | --"$name"=*) value=${w[i]#*=} ;;
    esac
  done
  printf '%s' "$value"
}

# The inventory the program would read for the line's words: --config's,
# else scripts/remote-nodes.conf, else (when that is missing) the user's
# and the system's velmo/remote-nodes.conf, as the program looks.
_inspector_config() {
  local config i user_dir=''
  config=$(_inspector_flag_value config "$@")
  if [[ -z $config ]]; then
    config=scripts/remote-nodes.conf
    if [[ ! -e $config ]]; then
      if [[ ${XDG_CONFIG_HOME-} == /* ]]; then
        user_dir=$XDG_CONFIG_HOME
      elif [[ ${HOME-} == /* ]]; then
        user_dir=$HOME/.config
      fi
      for i in ${user_dir:+"$user_dir/velmo/remote-nodes.conf"} /etc/velmo/remote-nodes.conf; do
        if [[ -e $i ]]; then
          config=$i
          break
        fi
      done
    fi
  fi
  [[ $config == "~/"* ]] && config=$HOME/${config#"~/"}
  printf '%s' "$config"
}

# Prints the hosts of inventory file $1 in environment $2 (every
# environment when empty), each once: the second field after its last "@".
_inspector_hosts() {
  [[ -r $1 && -f $1 ]] || return 0
  awk -F'|' -v env="$2" '
    { sub(/^[ \t\r\v\f]+/, ""); sub(/[ \t\r\v\f]+$/, "") }
    $0 == "" || /^#/ || NF < 4 { next }
    env != "" && $1 != env { next }
    { host = $2; sub(/.*@/, "", host); if (host != "" && !seen[host]++) print host }' "$1" 2>/dev/null
}

_inspector() {
  local cur=${COMP_WORDS[COMP_CWORD]} flag='' prefix=''
  local -a words=("${COMP_WORDS[@]:0:COMP_CWORD}")
  COMPREPLY=()

  # The word being completed is a flag's value when it follows a value flag
  # ("--env dev") or its "=": "--env=dev" is one word, or three when "=" is
  # in COMP_WORDBREAKS (bash's default).
  local n=${#words[@]} prev='' before=''
  ((n >= 1)) && prev=${words[n - 1]}
  ((n >= 2)) && before=${words[n - 2]}
  if [[ $cur == -*=* ]]; then
    flag=${cur%%=*} prefix=${cur%%=*}= cur=${cur#*=}
  elif [[ $cur == = ]]; then
    flag=$prev cur=''
  elif [[ $prev == = ]]; then
    flag=$before
  elif [[ $prev == -* ]]; then
    flag=$prev
  fi
  flag=${flag#-}
  flag=${flag#-}

  local name kind value_flag=''
  local -a flags=()
  while read -r name kind; do
    flags+=("--$name")
    [[ $name == "$flag" && $kind != bool ]] && value_flag=$name
  done < <(_inspector_flags "${COMP_WORDS[0]}")

  case $value_flag in
    '')
      if [[ $cur == -* || -z $cur ]]; then
        mapfile -t COMPREPLY < <(compgen -W "${flags[*]} --help" -- "$cur")
      fi
      ;;
    config | save | since | from | expect)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      ;;
    env)
      local env config
      config=$(_inspector_config "${words[@]}")
      while IFS= read -r env; do
        [[ $env == "$cur"* ]] && COMPREPLY+=("$env")
      done < <(_inspector_envs "$config")
      ;;
    hosts | exclude)
      # The hosts of the line's --env environment (every one without it),
      # the last element of a comma-separated list, none offered twice.
      local config done_part='' host
      config=$(_inspector_config "${words[@]}")
      [[ $cur == *,* ]] && done_part=${cur%,*},
      while IFS= read -r host; do
        [[ ,$done_part == *",$host,"* ]] && continue
        [[ $host == "${cur##*,}"* ]] && COMPREPLY+=("$done_part$host")
      done < <(_inspector_hosts "$config" "$(_inspector_flag_value env "${words[@]}")")
      ;;
    format)
      mapfile -t COMPREPLY < <(compgen -W "table json prometheus openmetrics nagios" -- "$cur")
      ;;
    color)
      mapfile -t COMPREPLY < <(compgen -W "auto always never" -- "$cur")
      ;;
    only)
      local done_statuses=''
      [[ $cur == *,* ]] && done_statuses=${cur%,*},
      local -a statuses=()
      local s
      for s in fail warn pass skip; do [[ ,$done_statuses == *",$s,"* ]] || statuses+=("$s"); done
      mapfile -t COMPREPLY < <(compgen -P "$done_statuses" -W "${statuses[*]}" -- "${cur##*,}")
      ;;
    subsystem)
      # Complete the last element of a comma-separated list.
      local done_part=''
      [[ $cur == *,* ]] && done_part=${cur%,*},
      local -a names=()
      local s
      for s in rqlite olric ipfs dns wg system network all; do
        [[ ,$done_part == *",$s,"* ]] || names+=("$s")
      done
      mapfile -t COMPREPLY < <(compgen -P "$done_part" -W "${names[*]}" -- "${cur##*,}")
      ;;
  esac
  if [[ -n $prefix ]]; then
    COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
  fi
  return 0
}

complete -F _inspector inspector
