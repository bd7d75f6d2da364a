#!/usr/bin/env python3
"""The check × scenario table of docs/report.md, from the live results that
run-tests.py --live-table wrote (one file per transport):

    tests/cluster/live-table.py ONE_CALL.json [PER_PROBE.json]

Prints Markdown: one row per check, one column per scenario; a cell is the
statuses of the check's results (node numbers for those that did not
pass) and the figure read: the message of the worst result, shortened.
With the second file, the cells whose counts of statuses differ with
--multiplex=false follow, as a list.
"""

import collections
import json
import re
import sys

ORDER = {"fail": 0, "warn": 1, "skip": 2, "pass": 3}


def load(path):
    with open(path) as f:
        rows = json.load(f)
    table = collections.OrderedDict()
    scenarios = []
    for scenario, _transport, check, node, status, message in rows:
        if scenario not in scenarios:
            scenarios.append(scenario)
        table.setdefault(check, {}).setdefault(scenario, []).append((node, status, message))
    return table, scenarios


def node_no(node):
    m = re.search(r"\.1(\d)$", node)
    return "n" + m.group(1) if m else "cluster"


def shorten(text, width=60):
    text = text.replace("velmo-e2e@10.213.7.1", "n").replace("|", "/")
    return text if len(text) <= width else text[:width - 1] + "…"


def cell(results):
    """"pass · figure" when every result passed, else each status other
    than pass with its nodes, then the worst result's figure."""
    if not results:
        return "–"
    worst = min(results, key=lambda r: ORDER[r[1]])
    if worst[1] == "pass":
        return "pass · " + shorten(worst[2], 32)
    counts = collections.Counter(r[1] for r in results)
    parts = []
    for status in sorted(counts, key=ORDER.get):
        if status != "pass":
            nodes = ",".join(sorted({node_no(n) for n, s, _ in results if s == status}))
            parts.append("**%s** %s" % (status, nodes))
    return "%s · %s" % (" ".join(parts), shorten(worst[2], 56))


def summary(results):
    return sorted(collections.Counter(s for _, s, _ in results).items())


def main():
    table, scenarios = load(sys.argv[1])
    print("| check | " + " | ".join(scenarios) + " |")
    print("|---" * (len(scenarios) + 1) + "|")
    for check, by_scenario in table.items():
        # The id bare: the check tables of docs/report.md are those with `ids`.
        print("| %s | " % check + " | ".join(cell(by_scenario.get(s, [])) for s in scenarios) + " |")
    if len(sys.argv) > 2:
        other, _ = load(sys.argv[2])
        print()
        for check, by_scenario in other.items():
            for s, results in by_scenario.items():
                mine = table.get(check, {}).get(s, [])
                if s in scenarios and summary(mine) != summary(results):
                    print("- `%s`, %s: %s (one call per node: %s)" % (check, s, cell(results), cell(mine)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
