# Sourced by every node stand-in. INSPECTOR_SIM_NODE is the fixture
# directory of the simulated host the command runs on. A tool named in the
# host's `missing-tools` file (one name a line) behaves as not installed.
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
node=$INSPECTOR_SIM_NODE
