// The process's metrics for a monitoring system: labelled counters and
// gauges kept in memory, rendered in the Prometheus text format (as
// node_exporter's textfile collector reads it) and written to a file
// atomically. Any module may count here by name; the names and labels are
// the caller's.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace driveferry::platform::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

// Gives a metric its TYPE ("counter" or "gauge") and HELP lines, so that it
// is listed, with 0 for its unlabelled value, before anything counts it.
void Describe(std::string_view name, std::string_view type, std::string_view help);

// Adds `value` to the series `name` with `labels`. Safe from any thread.
void Add(std::string_view name, const Labels& labels = {}, double value = 1);
// Sets the series `name` with `labels` to `value`.
void Set(std::string_view name, const Labels& labels, double value);

// Drops every series of `name` (its TYPE and HELP stay): for gauges of
// things that come and go, set afresh before each write.
void Clear(std::string_view name);

// Every metric in the text exposition format, metrics by name, series by
// labels.
std::string Render();

// Writes Render() to `path` through a temporary file beside it, renamed
// over it, readable by all (the collector runs as another user). Returns
// the error text, empty on success.
std::string WriteFile(const std::string& path);

void ResetForTesting();

}  // namespace driveferry::platform::metrics
