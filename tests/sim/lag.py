"""Makes a node lag in a status.json answer (the one argument, rewritten in
place): its commit index 50 ahead of what it has applied. Used by the demo's
simulated cluster and the real test cluster's "lagging" scenario alike."""
import json
import sys

path = sys.argv[1]
with open(path) as f:
    doc = json.load(f)
raft = doc["store"]["raft"]
raft["commit_index"] = raft["applied_index"] + 50
with open(path, "w") as f:
    json.dump(doc, f, separators=(",", ":"))
