#include "pkg/cli/exporter.h"

#include <CivetServer.h>
#include <civetweb.h>
#include <fmt/format.h>
#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_type.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace cli {
namespace {

using platform::Duration;

// The scrape timeout header of the request a civetweb worker thread is
// serving, and when the request came: its begin_request callback sets
// them, and the collection of the same request, on the same thread, reads
// them. The pull library hands the collectable no request, so this is the
// one way to it.
thread_local std::string scrape_timeout_header;
thread_local std::chrono::steady_clock::time_point scrape_arrived;

int beginRequest(mg_connection* conn) {
  const char* value = mg_get_header(conn, "X-Prometheus-Scrape-Timeout-Seconds");
  scrape_timeout_header = value == nullptr ? "" : value;
  scrape_arrived = std::chrono::steady_clock::now();
  return 0;  // civetweb goes on to the handler
}

// The scrapes' inspections: one at a time, shared by the scrapes that came
// while it ran, and kept for min_interval. The pull library collects for
// one request at a time, so a scrape that came during an inspection finds
// it finished when its turn comes, and is served its result.
class ScrapeRuns : public prometheus::Collectable {
 public:
  ScrapeRuns(const ExporterOptions& options, Inspection inspect)
      : options_(options), inspect_(std::move(inspect)) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    const Duration timeout = ScrapeTimeout(scrape_timeout_header, options_.timeout);
    std::unique_lock lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    // An inspection that ended after this request came is as fresh as one
    // started for it.
    const bool in_flight = have_ && scrape_arrived <= finished_;
    if (in_flight || (have_ && options_.min_interval > Duration::zero() &&
                      now - finished_ < options_.min_interval)) {
      return withAge(now);
    }
    if (running_) {
      const std::uint64_t generation = generation_;
      done_.wait(lock, [&] { return generation_ != generation; });
      return withAge(std::chrono::steady_clock::now());
    }
    running_ = true;
    lock.unlock();
    std::vector<prometheus::MetricFamily> fresh;
    try {
      fresh = inspect_(timeout);
    } catch (const std::exception&) {
      // Nothing to serve: the scrape gets only the age of no result.
    }
    lock.lock();
    cached_ = std::move(fresh);
    finished_ = std::chrono::steady_clock::now();
    have_ = true;
    running_ = false;
    ++generation_;
    done_.notify_all();
    return withAge(finished_);
  }

 private:
  // The result held, and velmo_inspect_result_age_seconds; under mu_.
  std::vector<prometheus::MetricFamily> withAge(std::chrono::steady_clock::time_point now) const {
    std::vector<prometheus::MetricFamily> out = cached_;
    prometheus::MetricFamily age;
    age.name = "velmo_inspect_result_age_seconds";
    age.help =
        "Age of the inspection this scrape serves: 0 unless --min-interval kept an earlier one.";
    age.type = prometheus::MetricType::Gauge;
    prometheus::ClientMetric m;
    m.label.push_back({"env", options_.env});
    m.gauge.value = std::chrono::duration<double>(now - finished_).count();
    age.metric.push_back(std::move(m));
    out.push_back(std::move(age));
    return out;
  }

  const ExporterOptions options_;
  const Inspection inspect_;
  mutable std::mutex mu_;
  mutable std::condition_variable done_;
  mutable bool running_ = false;
  mutable bool have_ = false;
  mutable std::uint64_t generation_ = 0;
  mutable std::chrono::steady_clock::time_point finished_{};
  mutable std::vector<prometheus::MetricFamily> cached_;
};

}  // namespace

Duration ScrapeTimeout(std::string_view header, Duration timeout) {
  double seconds = 0;
  const auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), seconds);
  if (header.empty() || ec != std::errc() || end != header.data() + header.size() ||
      !(seconds >= 0) || seconds > 1e9) {
    return timeout;
  }
  const auto scraper =
      std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds - 0.5));
  return std::clamp(scraper, Duration::zero(), std::max(timeout, Duration::zero()));
}

int ServeMetrics(const ExporterOptions& options, const Inspection& inspect,
                 const std::function<void()>& wait, std::ostream& err) {
  std::string address = options.listen;
  if (address.starts_with(':')) address = "127.0.0.1" + address;
  CivetCallbacks callbacks;
  callbacks.begin_request = beginRequest;
  const auto runs = std::make_shared<ScrapeRuns>(options, inspect);
  std::unique_ptr<prometheus::Exposer> exposer;
  try {
    exposer = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", address, "num_threads", "8"}, &callbacks);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    err << fmt::format("Error: cannot listen on {}: {}\n", address, e.what());
    return 1;
  }
  exposer->RegisterCollectable(runs);
  const std::vector<int> ports = exposer->GetListeningPorts();
  const std::string host = address.substr(0, address.rfind(':'));
  err << fmt::format("Listening on {}:{}\n", host, ports.empty() ? 0 : ports.front());
  err.flush();
  wait();
  exposer.reset();  // answers the scrapes in flight, then ends its threads
  return 0;
}

}  // namespace cli
