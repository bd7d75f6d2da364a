# bash completion for inspector.
#
# The flags come from the program's own usage text (`inspector -h`), so a new
# flag is offered without a change here; a flag listed there with a "string"
# or "duration" word takes a value. Values: the two report formats for
# --format, the subsystem names (comma-separated) for --subsystem, the
# statuses (comma-separated) for --only, auto/always/never for --color, files for
# --config, and for --env the environments of the inventory that --config
# names on the line (default scripts/remote-nodes.conf, else the user's and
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
    config)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      ;;
    env)
      # The last --config on the line wins, as in the program; without one,
      # a missing default is looked for where the program looks.
      local config=scripts/remote-nodes.conf i given=''
      for ((i = 1; i < ${#words[@]}; i++)); do
        case ${words[i]} in
          -config | --config)
            given=1
            if [[ ${words[i + 1]-} == = ]]; then
              config=${words[i + 2]-}
            else
              config=${words[i + 1]-}
            fi
            ;;
          -config=* | --config=*) given=1 config=${words[i]#*=} ;;
        esac
      done
      if [[ -z $given && ! -e $config ]]; then
        local user_dir=''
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
      [[ $config == "~/"* ]] && config=$HOME/${config#"~/"}
      local env
      while IFS= read -r env; do
        [[ $env == "$cur"* ]] && COMPREPLY+=("$env")
      done < <(_inspector_envs "$config")
      ;;
    format)
      mapfile -t COMPREPLY < <(compgen -W "table json" -- "$cur")
      ;;
    color)
      mapfile -t COMPREPLY < <(compgen -W "auto always never" -- "$cur")
      ;;
    only)
      local done_statuses=''
      [[ $cur == *,* ]] && done_statuses=${cur%,*},
      mapfile -t COMPREPLY < <(compgen -P "$done_statuses" -W "fail warn pass skip" -- "${cur##*,}")
      ;;
    subsystem)
      # Complete the last element of a comma-separated list.
      local done_part=''
      [[ $cur == *,* ]] && done_part=${cur%,*},
      mapfile -t COMPREPLY < <(compgen -P "$done_part" \
        -W "rqlite olric ipfs dns wg system network all" -- "${cur##*,}")
      ;;
  esac
  if [[ -n $prefix ]]; then
    COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
  fi
  return 0
}

complete -F _inspector inspector
