#pragma once
// The exporter mode of the inspect command (--listen ADDR:PORT): an HTTP
// server, prometheus-cpp's pull library, whose /metrics runs one inspection
// per scrape in the 0.0.4 text format. A scrape's deadline is the
// scraper's own timeout (its X-Prometheus-Scrape-Timeout-Seconds header)
// less half a second, capped by --timeout, and --timeout without the
// header; nodes that have not answered by then are in the series as not
// reached. Scrapes that overlap share the inspection in flight; with a
// minimum interval, a result younger than it is served again, its age in
// velmo_inspect_result_age_seconds. The caller supplies the inspection and
// the wait for the end of the service.

#include <prometheus/metric_family.h>

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/duration.h"

namespace cli {

// One inspection within `timeout`, as the metrics' families.
using Inspection = std::function<std::vector<prometheus::MetricFamily>(platform::Duration timeout)>;

struct ExporterOptions {
  std::string listen;  // ADDR:PORT; an empty ADDR is 127.0.0.1
  std::string env;     // the env label of the exporter's own series
  platform::Duration timeout{
      0};  // the cap of a scrape's deadline, and the deadline without the header
  platform::Duration min_interval{0};  // 0: every scrape inspects, unless one is in flight
};

// The deadline of one scrape: `header` (seconds, as Prometheus sends it)
// less half a second, at most `timeout`, at least zero; `timeout` when the
// header is empty or not a number.
platform::Duration ScrapeTimeout(std::string_view header, platform::Duration timeout);

// Binds options.listen, says "Listening on ADDR:PORT" on `err`, serves
// /metrics until `wait` returns, then stops serving once the scrapes in
// flight are answered; returns 0. When the address cannot be bound, says
// "Error: ..." on `err` and returns 1.
int ServeMetrics(const ExporterOptions& options, const Inspection& inspect,
                 const std::function<void()>& wait, std::ostream& err);

}  // namespace cli
