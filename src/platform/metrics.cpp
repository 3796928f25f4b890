/*
 * Keeps named counters and gauges in one process-wide registry and renders them as Prometheus
 * text. An update turns its label list into the rendered label text and uses that as the key of a
 * series within its family, so rendering only joins name, key and value. One mutex guards the
 * whole registry. Writing the file works on a finished copy of the text, so disk I/O does not hold
 * up threads that count.
 */
#include "platform/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace driveferry::platform::metrics {
namespace {

struct Family {
  // A family that is counted before it is described renders with this type and without a HELP
  // line.
  std::string type = "untyped";
  std::string help;
  std::map<std::string, double> series;  // by rendered label set, "" for none
};

struct Registry {
  std::mutex mu;
  // The transparent comparator lets find() take a string_view without building a string first.
  std::map<std::string, Family, std::less<>> families;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // never destroyed: threads may count at exit
  return *registry;
}

// A label value as the format escapes it: backslash, quote, line break.
std::string Escape(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Label order is part of the key: a="1",b="2" and b="2",a="1" give two separate series, so callers
// must keep one order per metric.
std::string LabelText(const Labels& labels) {
  if (labels.empty()) return "";
  std::string out = "{";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ",";
    out += labels[i].first + "=\"" + Escape(labels[i].second) + "\"";
  }
  return out + "}";
}

std::string Number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Whole numbers below 1e15 print plainly, 3.0 as "3", and the bound keeps the cast within long
  // long. Other values get 17 significant digits, enough to read back the same double: 0.1 prints
  // as 0.10000000000000001.
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<long long>(value));
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", value);
  return buf;
}

// The caller must hold r.mu, also while it uses the returned reference.
Family& FamilyOf(Registry& r, std::string_view name) {
  auto it = r.families.find(name);
  if (it == r.families.end()) it = r.families.emplace(std::string(name), Family{}).first;
  return it->second;
}

}  // namespace

void Describe(std::string_view name, std::string_view type, std::string_view help) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  Family& f = FamilyOf(r, name);
  f.type = std::string(type);
  f.help = std::string(help);
}

void Add(std::string_view name, const Labels& labels, double value) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  FamilyOf(r, name).series[LabelText(labels)] += value;
}

void Set(std::string_view name, const Labels& labels, double value) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  FamilyOf(r, name).series[LabelText(labels)] = value;
}

void Clear(std::string_view name) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.families.find(name);
  if (it != r.families.end()) it->second.series.clear();
}

std::string Render() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  std::string out;
  for (const auto& [name, f] : r.families) {
    if (!f.help.empty()) out += "# HELP " + name + " " + f.help + "\n";
    out += "# TYPE " + name + " " + f.type + "\n";
    // Clear() empties the series but keeps the family, so a cleared metric shows 0 here instead of
    // vanishing.
    if (f.series.empty()) out += name + " 0\n";
    for (const auto& [labels, value] : f.series) out += name + labels + " " + Number(value) + "\n";
  }
  return out;
}

std::string WriteFile(const std::string& path) {
  const std::string text = Render();
  const std::string temp = path + ".tmp";
  // The collector reads *.prom files only: the temporary never counts.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return "open " + temp + ": " + std::strerror(errno);
  std::string error;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "write " + temp + ": " + std::strerror(errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The umask of a service (0077) would keep the collector out.
  if (error.empty() && ::fchmod(fd, 0644) != 0) error = "chmod " + temp + ": " + std::strerror(errno);
  if (::close(fd) != 0 && error.empty()) error = "close " + temp + ": " + std::strerror(errno);
  // Only a complete, closed file is renamed, so a reader of `path` sees the old text or the new
  // one, and a failed write leaves the old one in place.
  if (error.empty() && ::rename(temp.c_str(), path.c_str()) != 0) {
    error = "rename " + temp + " to " + path + ": " + std::strerror(errno);
  }
  if (!error.empty()) ::unlink(temp.c_str());
  return error;
}

void ResetForTesting() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.families.clear();
}

}  // namespace driveferry::platform::metrics
