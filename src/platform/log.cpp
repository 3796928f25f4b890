#include "platform/log.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <utility>

#include "platform/systemd.h"

namespace driveferry::platform {
namespace {

// One lock for the log: it keeps lines of different threads apart and
// guards the sink. The sink runs under it, so once SetLogSink returns no
// thread is still inside the old sink (a test's capture may be gone by
// then). A sink must therefore never log itself.
std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

LogSink& Sink() {
  static LogSink sink;
  return sink;
}

std::mutex& PrintMutex() {
  static std::mutex mu;
  return mu;
}

// Writes all of `data`, resuming after partial writes and signals. A write
// that fails otherwise drops the rest: there is nowhere left to report it.
void WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string TimePrefix() {
  time_t now = ::time(nullptr);
  struct tm local {};
  char buf[32];
  if (::localtime_r(&now, &local) == nullptr ||
      ::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local) == 0) {
    return "0000/00/00 00:00:00 ";
  }
  return buf;
}

}  // namespace

void Log(std::string_view message) {
  std::string line = TimePrefix();
  line.reserve(line.size() + message.size() + 1);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');

  std::lock_guard<std::mutex> lock(LogMutex());
  if (Sink()) {
    Sink()(line);
  } else if (systemd::StderrIsJournal()) {
    // journald takes a leading "<N>" as the line's priority and strips it,
    // so the stored message is the line itself.
    std::string tagged(systemd::PriorityPrefix(message));
    tagged.append(line);
    WriteAll(STDERR_FILENO, tagged);
  } else {
    WriteAll(STDERR_FILENO, line);
  }
}

void Print(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(PrintMutex());
  WriteAll(STDOUT_FILENO, line);
}

void SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(LogMutex());
  Sink() = std::move(sink);
}

std::string FormatFixed2(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char small[64];
  int n = std::snprintf(small, sizeof small, "%.2f", value);
  if (n < 0) return "NaN";
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  // Huge magnitudes print every integer digit (up to 309 of them).
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.2f", value);
  big.resize(static_cast<size_t>(n));
  return big;
}

}  // namespace driveferry::platform
