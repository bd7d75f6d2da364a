"""Reads metrics text with Debian's python3-prometheus-client and prints
every sample as one line, 'NAME{LABEL="VALUE",...} VALUE' with the labels
sorted and the value to 12 significant digits, so that two texts can
be compared sample for sample. Usage: metrics_samples.py openmetrics|prometheus
FILE. An OpenMetrics text goes through the library's strict OpenMetrics
parser (which wants "# EOF", TYPE before samples, units matching names);
any error it raises is printed and the exit status is 1."""
import json
import sys

from prometheus_client.openmetrics.parser import text_string_to_metric_families as openmetrics_families
from prometheus_client.parser import text_string_to_metric_families as prometheus_families


def main():
    kind, path = sys.argv[1], sys.argv[2]
    with open(path, encoding="utf-8") as f:
        text = f.read()
    parse = openmetrics_families if kind == "openmetrics" else prometheus_families
    try:
        lines = []
        for family in parse(text):
            for s in family.samples:
                labels = ",".join("%s=%s" % (k, json.dumps(v, ensure_ascii=False)) for k, v in sorted(s.labels.items()))
                lines.append("%s{%s} %.12g" % (s.name, labels, float(s.value)))
    except Exception as e:  # the parser's complaint, whatever its type
        print("%s: %s" % (type(e).__name__, e))
        return 1
    sys.stdout.write("".join(l + "\n" for l in lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
