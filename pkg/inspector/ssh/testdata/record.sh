# Sourced by the ssh and sshpass stand-ins: records the arguments (one file
# per argument, arg.1 ... arg.N, plus their count in argc) and, when set,
# the value of SSHPASS into $FAKE_SSH_RECORD/<program>/. Leaves the last two
# arguments in $target and $command.
rec="${FAKE_SSH_RECORD:?FAKE_SSH_RECORD is not set}/$(basename "$0")"
mkdir -p "$rec" || exit 97
target=
command=
n=0
for arg in "$@"; do
  n=$((n + 1))
  printf '%s' "$arg" > "$rec/arg.$n"
  target=$command
  command=$arg
done
echo "$n" > "$rec/argc"
if [ "${SSHPASS+set}" = set ]; then
  printf '%s' "$SSHPASS" > "$rec/SSHPASS"
fi
