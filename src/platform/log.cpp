#include "platform/log.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>
#include <cstdio>
#include <mutex>
#include <utility>

#include "platform/log_context.h"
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

// The registered secrets, indexed for a scan of a line that costs a few bit
// tests per byte when nothing matches. Immutable once built: Log takes a
// reference to the current one and scans without holding the lock, and a
// registration builds a new one.
class SecretIndex {
 public:
  explicit SecretIndex(const std::deque<std::pair<std::shared_ptr<const std::string>, bool>>& all) {
    for (const auto& entry : all) {
      const std::string& v = *entry.first;
      first_pair_[PairOf(v.data())] = true;
      by_prefix_[PrefixOf(v.data())].push_back(entry.first);
    }
    // Longest first, so that of two secrets starting at one byte the longer
    // is cut out whole.
    for (auto& [prefix, values] : by_prefix_) {
      std::sort(values.begin(), values.end(),
                [](const auto& a, const auto& b) { return a->size() > b->size(); });
    }
  }

  bool empty() const { return by_prefix_.empty(); }

  // Appends `text` to `out` with every secret replaced.
  void Apply(std::string_view text, std::string& out) const {
    size_t copied = 0;  // text[0, copied) is in `out`
    size_t i = 0;
    while (i + kMinSecretLength <= text.size()) {
      if (!first_pair_[PairOf(text.data() + i)]) {
        ++i;
        continue;
      }
      size_t match = MatchAt(text, i);
      if (match == 0) {
        ++i;
        continue;
      }
      out.append(text.substr(copied, i - copied));
      out.append("[redacted]");
      i += match;
      copied = i;
    }
    out.append(text.substr(copied));
  }

 private:
  static size_t PairOf(const char* p) {
    return static_cast<unsigned char>(p[0]) << 8 | static_cast<unsigned char>(p[1]);
  }
  static uint32_t PrefixOf(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  size_t MatchAt(std::string_view text, size_t i) const {
    auto it = by_prefix_.find(PrefixOf(text.data() + i));
    if (it == by_prefix_.end()) return 0;
    for (const auto& value : it->second) {
      if (text.substr(i, value->size()) == *value) return value->size();
    }
    return 0;
  }

  std::bitset<65536> first_pair_;
  std::unordered_map<uint32_t, std::vector<std::shared_ptr<const std::string>>> by_prefix_;
};
static_assert(kMinSecretLength >= 4, "the index keys on the first four bytes");

struct Secrets {
  std::mutex mu;
  // Registration order; the flag marks values kept for ever. Guarded by mu.
  std::deque<std::pair<std::shared_ptr<const std::string>, bool>> values;
  std::shared_ptr<const SecretIndex> index;  // guarded by mu
};

Secrets& TheSecrets() {
  static Secrets* secrets = new Secrets;  // never destroyed: threads may log at exit
  return *secrets;
}

std::shared_ptr<const SecretIndex> CurrentIndex() {
  Secrets& s = TheSecrets();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.index;
}

void RedactInto(const SecretIndex* index, std::string_view text, std::string& out) {
  if (index == nullptr || index->empty()) {
    out.append(text);
  } else {
    index->Apply(text, out);
  }
}

}  // namespace

void RegisterSecret(std::string_view value, bool keep_forever) {
  if (value.size() < kMinSecretLength) return;
  Secrets& s = TheSecrets();
  std::lock_guard<std::mutex> lock(s.mu);
  for (auto& entry : s.values) {
    if (*entry.first == value) {
      entry.second = entry.second || keep_forever;
      return;
    }
  }
  s.values.emplace_back(std::make_shared<const std::string>(value), keep_forever);
  while (s.values.size() > kMaxSecrets) {
    auto oldest = std::find_if(s.values.begin(), s.values.end(),
                               [](const auto& entry) { return !entry.second; });
    if (oldest == s.values.end()) break;
    s.values.erase(oldest);
  }
  s.index = std::make_shared<const SecretIndex>(s.values);
}

std::string Redact(std::string_view text) {
  std::shared_ptr<const SecretIndex> index = CurrentIndex();
  std::string out;
  out.reserve(text.size());
  RedactInto(index.get(), text, out);
  return out;
}

void ClearSecretsForTesting() {
  Secrets& s = TheSecrets();
  std::lock_guard<std::mutex> lock(s.mu);
  s.values.clear();
  s.index.reset();
}

std::string OutsideText(std::string_view text) {
  std::string out = Redact(text);
  for (char& ch : out) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7f) ch = '?';
  }
  if (out.size() > kMaxOutsideText) {
    size_t keep = kMaxOutsideText;
    // Not in the middle of a UTF-8 sequence.
    while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
    const size_t left_out = out.size() - keep;
    out.resize(keep);
    out += "... (" + std::to_string(left_out) + " bytes left out)";
  }
  return out;
}

namespace {

// Writes one finished line (time prefix and line break included).
void Emit(std::string_view message, const std::string& line) {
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

}  // namespace

void Log(std::string_view message) {
  const std::string time = TimePrefix();
  std::string line = time;
  line.reserve(line.size() + message.size() + 1);
  std::shared_ptr<const SecretIndex> index = CurrentIndex();
  RedactInto(index.get(), message, line);
  if (line.back() != '\n') line.push_back('\n');
  // The thread's context may add a line that names whose work this was.
  LogContext* context = LogContext::Current();
  const std::string follow_up = context != nullptr ? context->Observe(message) : std::string();

  std::lock_guard<std::mutex> lock(LogMutex());
  Emit(message, line);
  // Under the same lock: no other thread's line comes between the two.
  if (!follow_up.empty()) Emit(follow_up, time + follow_up + "\n");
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
