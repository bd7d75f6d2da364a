// The metrics in Prometheus' text exposition format, version 0.0.4, for
// node_exporter's textfile collector, serialised by prometheus-cpp's core
// library: every family with its HELP and TYPE lines and all its samples
// together, no sample timestamps (which that collector refuses).

#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <prometheus/metric_type.h>
#include <prometheus/text_serializer.h>

#include <exception>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/inspector/report/metrics.h"
#include "pkg/inspector/report/prometheus_families.h"
#include "pkg/inspector/report/report.h"
#include "pkg/inspector/report/write.h"

namespace inspector {

std::vector<prometheus::MetricFamily> PrometheusFamilies(const Results& results,
                                                         const RunFacts& facts) {
  std::vector<prometheus::MetricFamily> families;
  for (MetricFamily& f : BuildMetrics(results, facts)) {
    prometheus::MetricFamily pf;
    pf.name = f.info ? f.name + "_info" : f.name;
    pf.help = f.help;
    pf.type = prometheus::MetricType::Gauge;
    for (MetricSample& s : f.samples) {
      prometheus::ClientMetric m;
      for (auto& [key, text] : s.labels) m.label.push_back({key, std::move(text)});
      m.gauge.value = s.value;
      pf.metric.push_back(std::move(m));
    }
    families.push_back(std::move(pf));
  }
  return families;
}

void PrintPrometheus(const Results& results, const RunFacts& facts, std::ostream& out) {
  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, PrometheusFamilies(results, facts));
  writeReport(out, text.str());
}

}  // namespace inspector
