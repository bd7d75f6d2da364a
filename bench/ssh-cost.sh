#!/usr/bin/env bash
# What one ssh login costs the workstation, the figures docs/scale.md's model
# is built on: a real sshd in a network namespace of its own (velmo-cost,
# loopback only), logged into by key N times in a row for each key exchange,
# and for each:
#
#   cpu       the client's CPU seconds per login (user + system of the ssh
#             children, from the shell's `times`), the remote command `true`
#   private   the private memory (Private_Clean + Private_Dirty of
#             /proc/PID/smaps_rollup) of one ssh client holding a session
#             open, in KiB, the median of M clients connected at once
#   fds       the descriptors that client holds open
#
# Root only; not part of the tests. Everything it starts is stopped by pid
# and the namespace removed, also on failure.
#
#   bench/ssh-cost.sh [--logins 40] [--held 20] [--kex "ALG ..."]
set -euo pipefail

logins=40
held=20
kexes="sntrup761x25519-sha512@openssh.com curve25519-sha256 ecdh-sha2-nistp256 diffie-hellman-group14-sha256 diffie-hellman-group16-sha512"
while [ $# -gt 0 ]; do
  case $1 in
    --logins) logins=$2; shift 2 ;;
    --held) held=$2; shift 2 ;;
    --kex) kexes=$2; shift 2 ;;
    *) echo "usage: bench/ssh-cost.sh [--logins N] [--held M] [--kex \"ALG ...\"]" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "ssh-cost: needs root (a network namespace and sshd)" >&2; exit 1; }

ns=velmo-cost
[ ! -e "/run/netns/$ns" ] || { echo "ssh-cost: namespace $ns exists (left over?)" >&2; exit 1; }
dir=$(mktemp -d /tmp/velmo-cost.XXXXXX)
sshd_pid=""
held_pids=()
cleanup() {
  for p in "${held_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -z "$sshd_pid" ] || kill "$sshd_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  [ ! -e "/run/netns/$ns" ] || ip netns del "$ns"
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$ns"
ip netns exec "$ns" ip link set lo up
ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$dir/client_key"
cp "$dir/client_key.pub" "$dir/authorized_keys"
chmod 600 "$dir/authorized_keys"
cat >"$dir/sshd_config" <<EOF
ListenAddress 127.0.0.1:2222
HostKey $dir/host_key
AuthorizedKeysFile $dir/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
MaxStartups 200:30:400
MaxSessions 200
PidFile none
EOF
ip netns exec "$ns" /usr/sbin/sshd -D -e -f "$dir/sshd_config" 2>"$dir/sshd.log" &
sshd_pid=$!
listening=no
for _ in $(seq 50); do
  if ip netns exec "$ns" bash -c '</dev/tcp/127.0.0.1/2222' 2>/dev/null; then listening=yes; break; fi
  sleep 0.1
done
[ "$listening" = yes ] || { echo "ssh-cost: sshd did not start:" >&2; cat "$dir/sshd.log" >&2; exit 1; }

ssh_args=(-p 2222 -i "$dir/client_key" -o BatchMode=yes -o StrictHostKeyChecking=no
  -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR)

printf '%-36s %10s %12s %5s\n' kex cpu_s/login private_KiB fds
for kex in $kexes; do
  # The client's CPU per login: the ssh children's user + system time,
  # counted by the process that waits for them.
  cpu=$(ip netns exec "$ns" /usr/bin/python3 -c '
import resource, subprocess, sys
n, args = int(sys.argv[1]), sys.argv[2:]
for _ in range(n):
    subprocess.run(args, check=True)
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print("%.4f" % ((r.ru_utime + r.ru_stime) / n))
' "$logins" ssh "${ssh_args[@]}" -o KexAlgorithms="$kex" root@127.0.0.1 true)
  held_pids=()
  for i in $(seq "$held"); do
    ip netns exec "$ns" ssh "${ssh_args[@]}" -o KexAlgorithms="$kex" root@127.0.0.1 'echo up; sleep 60' \
      >"$dir/held.$i.out" 2>&1 &
    held_pids+=($!)
  done
  # Each client has logged in once its remote command has started.
  for _ in $(seq 100); do
    up=$(cat "$dir"/held.*.out 2>/dev/null | grep -c '^up$' || true)
    [ "$up" -ge "$held" ] && break
    sleep 0.1
  done
  privs=()
  fds=0
  for p in "${held_pids[@]}"; do
    # ip netns exec execs ssh: the pid is the client's own.
    priv=$(awk '/^Private_(Clean|Dirty):/ { s += $2 } END { print s }' "/proc/$p/smaps_rollup")
    privs+=("$priv")
    fds=$(ls "/proc/$p/fd" | wc -l)
  done
  median=$(printf '%s\n' "${privs[@]}" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  printf '%-36s %10s %12s %5s\n' "$kex" "$cpu" "$median" "$fds"
  for p in "${held_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait "${held_pids[@]}" 2>/dev/null || true
  held_pids=()
  rm -f "$dir"/held.*.out
done
