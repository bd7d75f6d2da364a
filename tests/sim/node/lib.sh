# Sourced by every node stand-in. INSPECTOR_SIM_NODE is the fixture
# directory of the simulated host the command runs on. A tool named in the
# host's `missing-tools` file (one name a line) behaves as not installed;
# a call whose tool and arguments, joined by spaces, are a line of the
# host's `stall` file stalls: it sleeps 300 s without a word.
sim_tool=${0##*/}
if [ -z "$INSPECTOR_SIM_NODE" ] || [ ! -d "$INSPECTOR_SIM_NODE" ]; then
  echo "$sim_tool: INSPECTOR_SIM_NODE is not set to a simulated host" >&2
  exit 127
fi
if [ -f "$INSPECTOR_SIM_NODE/missing-tools" ] &&
   grep -qx "$sim_tool" "$INSPECTOR_SIM_NODE/missing-tools"; then
  echo "sh: 1: $sim_tool: not found" >&2
  exit 127
fi
if [ -f "$INSPECTOR_SIM_NODE/stall" ] &&
   grep -qxF -- "$sim_tool $*" "$INSPECTOR_SIM_NODE/stall"; then
  sleep 300
  exit 1
fi
node=$INSPECTOR_SIM_NODE
