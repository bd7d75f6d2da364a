#pragma once
// The metrics as prometheus-cpp's families, for the exporter mode, which
// hands them to the pull library's HTTP exposer at each scrape; the same
// families --format=prometheus serialises.

#include <prometheus/metric_family.h>

#include <vector>

#include "pkg/inspector/report/report.h"

namespace inspector {

std::vector<prometheus::MetricFamily> PrometheusFamilies(const Results& results,
                                                         const RunFacts& facts);

}  // namespace inspector
