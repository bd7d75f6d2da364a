# Completes command lines in a real interactive zsh (on a pseudo-terminal,
# the completion system loaded by compinit) and prints, for each line, the
# words offered for its last word: sorted, each once, space-separated, one
# output line per input line. A wrapper of compadd records what each call
# adds after matching it against the word typed, then makes the call.
# Runs in the caller's directory and environment (PATH must find the
# command); FPATH_DIR goes first on fpath, or nothing is added when empty.
# Usage: zsh -f zsh_complete.zsh FPATH_DIR LINE...
zmodload zsh/zpty zsh/zselect || exit 2

fpath_dir=$1
shift
work=$(mktemp -d) || exit 2
trap 'zpty -d complete 2>/dev/null; rm -rf $work' EXIT
export ZSH_COMPLETE_OUT=$work/out ZSH_COMPLETE_FPATH=$fpath_dir
: >$ZSH_COMPLETE_OUT

cat >$work/setup.zsh <<'EOF'
PS1='' RPS1=''
unsetopt beep list_beep auto_list auto_menu
[[ -n $ZSH_COMPLETE_FPATH ]] && fpath=($ZSH_COMPLETE_FPATH $fpath)
autoload -Uz compinit && compinit -u -D
compadd() {
  local -a added
  builtin compadd -O added "$@"
  (( $#added )) && print -rl -- M:${^added} >>$ZSH_COMPLETE_OUT
  builtin compadd "$@"
}
zsh-complete-record() {
  zle complete-word
  print -r -- END >>$ZSH_COMPLETE_OUT
  BUFFER='' CURSOR=0
}
zle -N zsh-complete-record
bindkey '^T' zsh-complete-record
print -r -- END >>$ZSH_COMPLETE_OUT
EOF

# Waits until the record holds $1 END lines, reading what the terminal
# shows meanwhile so that its buffer never fills; gives up after 20 s.
wait_for() {
  local -a lines
  local junk i
  for ((i = 0; i < 400; i++)); do
    lines=(${(f)"$(<$ZSH_COMPLETE_OUT)"})
    (( ${#${(@M)lines:#END}} >= $1 )) && return 0
    while zpty -r -t complete junk; do :; done
    zselect -t 5
  done
  print -u2 "zsh_complete: no answer from the shell to line $(($1 - 1))"
  exit 1
}

zpty complete zsh -f -i || exit 2
zpty -w complete "source ${(q)work}/setup.zsh"
wait_for 1
n=1
for line in "$@"; do
  zpty -w -n complete "$line"$'\C-t'
  wait_for $((++n))
done

# The record, one case between two END lines, sorted byte-wise.
export LC_ALL=C
typeset -a words
n=0
for line in "${(@f)$(<$ZSH_COMPLETE_OUT)}"; do
  if [[ $line == END ]]; then
    (( n++ > 0 )) && print -r -- "${(j: :)${(@ou)words}}"
    words=()
  else
    words+=(${line#M:})
  fi
done
