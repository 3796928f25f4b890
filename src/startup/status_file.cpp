/*
 * Passes a running worker's figures to a separate `--status` process through a small text file. On
 * the worker's side CollectStatus gathers the figures, RenderStatus turns them into lines and
 * WriteStatusFile swaps the file into place. RunStatus goes the other way: it finds the file
 * through conf.yaml, has ParseStatus read it, checks that its writer is still there and prints
 * what FormatStatus makes of it. RenderStatus and ParseStatus must agree on the header, the keys
 * and the order of fields. The same upload views also feed UploadsLead, for a one-line text, and
 * SetUploadGauges, for the metrics.
 */
#include "startup/status_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/file.h"
#include "platform/log.h"
#include "platform/metrics.h"
#include "platform/state_dir.h"
#include "platform/sys_error.h"
#include "platform/wall_clock.h"
#include "startup/exit_status.h"
#include "startup/metrics_file.h"
#include "task/stats.h"

namespace driveferry {
namespace {

namespace progress = task::progress;

// ParseStatus wants exactly this as the first line, so changing it makes older readers refuse the
// file. A new key needs no change here, since lines with unknown keys are skipped.
constexpr char kHeader[] = "driveferry status 1";
constexpr char kUploadBytes[] = "driveferry_upload_progress_bytes";
constexpr char kUploadTotal[] = "driveferry_upload_size_bytes";
constexpr char kUploadRate[] = "driveferry_upload_rate_bytes_per_second";
constexpr char kUploadLeft[] = "driveferry_upload_seconds_left";

std::string Mib(double bytes_per_second) {
  return platform::FormatFixed2(bytes_per_second / (1024.0 * 1024.0)) + " MiB/s";
}

// Whole percent, rounded down: 100% only once every byte is in.
std::string Percent(const progress::View& u) {
  // Also keeps an empty or unknown size from dividing by zero.
  if (u.total <= 0) return "0%";
  // The product is taken in 128 bits because bytes * 100 would overflow 64 bits for very large
  // counts. The division truncates: 999 of 1000 bytes gives 99%.
  return std::to_string(static_cast<int64_t>(static_cast<unsigned __int128>(u.bytes) * 100 /
                                             static_cast<uint64_t>(u.total))) +
         "%";
}

// A name for one line: printable, and cut (on a character's boundary) so
// that a long one leaves room for the figures.
std::string ShortName(const std::string& name, size_t most = 60) {
  std::string out = platform::OutsideText(name);
  // A line break left in a name would split its record in the status file, which is read line by
  // line.
  for (char& c : out) {
    if (c == '\n' || c == '\r' || c == '\t') c = '?';
  }
  if (out.size() <= most) return out;
  // Steps back while the first byte to be dropped is a UTF-8 continuation byte. With a limit of 60
  // and a two-byte character at offsets 59 and 60, the cut moves to 59 and the whole character
  // goes. The dots come on top, so the result may be three bytes longer than `most`.
  size_t cut = most;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  return out.substr(0, cut) + "...";
}

// A time of zero or less stands for something that has not happened yet. A `then` later than
// `now`, as after the clock was set back, counts as zero seconds ago.
std::string Ago(double now, double then) {
  if (then <= 0) return "never";
  return progress::Duration(std::max(0.0, now - then)) + " ago";
}

std::string Number(double v) {
  std::ostringstream out;
  // 17 significant digits bring a double back unchanged. The stream's default of 6 would write the
  // time 1700000123 as 1.7e+09 and lose the seconds that the freshness check in RunStatus needs.
  out.precision(17);
  out << v;
  return out.str();
}

}  // namespace

// The configured state directory wins over RUNTIME_DIRECTORY; with neither the result is empty,
// which callers must take as "no status file".
std::string StatusFilePath(const taskConfig& conf) {
  std::string dir = conf.state_dir;
  if (dir.empty()) {
    const char* runtime = std::getenv("RUNTIME_DIRECTORY");
    // systemd may list several directories separated by colons; the first is used. Without a colon
    // find gives npos and substr keeps the whole value.
    if (runtime != nullptr) dir = std::string(runtime).substr(0, std::string(runtime).find(':'));
  }
  if (dir.empty()) return "";
  if (dir.back() != '/') dir += '/';
  return dir + "status";
}

// The figures are read one after another, not under one lock, so a task that ends in between may
// show in the counts and not in the uploads, or the reverse.
StatusData CollectStatus(const std::string& version) {
  StatusData d;
  d.pid = static_cast<int64_t>(::getpid());
  d.version = version;
  d.written_unix = platform::UnixNow();
  d.last_poll_unix = LastPollUnix();
  const task::stats::Snapshot s = task::stats::Get();
  d.running = s.running;
  d.done = s.done;
  d.failed = s.failed;
  d.uploads = progress::Running();
  return d;
}

std::string RenderStatus(const StatusData& d) {
  std::string out = std::string(kHeader) + "\n";
  out += "pid " + std::to_string(d.pid) + "\n";
  out += "version " + ShortName(d.version, 200) + "\n";
  out += "written " + Number(d.written_unix) + "\n";
  out += "lastPoll " + Number(d.last_poll_unix) + "\n";
  out += "tasks " + std::to_string(d.running) + " " + std::to_string(d.done) + " " +
         std::to_string(d.failed) + "\n";
  for (const progress::View& u : d.uploads) {
    // The name last: it may hold blanks.
    out += "upload " + std::to_string(u.id) + " " + std::to_string(u.bytes) + " " +
           std::to_string(u.total) + " " + Number(u.rate) + " " + Number(u.seconds_left) + " " +
           Number(u.started_unix) + " " + ShortName(u.name, 1024) + "\n";
  }
  return out;
}

// Returns an empty text on success, else what is wrong. `out` is assigned only at the end, so a
// failed parse leaves the caller's data as it was.
std::string ParseStatus(const std::string& text, StatusData& out) {
  StatusData d;
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return "not a status file (no \"" + std::string(kHeader) + "\" line)";
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "pid") {
      words >> d.pid;
    } else if (key == "version") {
      // The rest of the line after the blanks, since a version text may itself hold blanks.
      std::getline(words >> std::ws, d.version);
    } else if (key == "written") {
      words >> d.written_unix;
    } else if (key == "lastPoll") {
      words >> d.last_poll_unix;
    } else if (key == "tasks") {
      words >> d.running >> d.done >> d.failed;
    } else if (key == "upload") {
      progress::View u;
      words >> u.id >> u.bytes >> u.total >> u.rate >> u.seconds_left >> u.started_unix;
      std::getline(words >> std::ws, u.name);
      if (words.bad()) return "line \"" + ShortName(line) + "\" does not read";
      d.uploads.push_back(std::move(u));
      continue;
    } else {
      continue;  // a later version's line
    }
    if (words.fail()) return "line \"" + ShortName(line) + "\" does not read";
  }
  out = std::move(d);
  return "";
}

// Returns an empty text or the error of the step that failed. The temp name is fixed for each
// path, so only one writer at a time may use a path. A reader sees either the old file or the new
// one, never a half-written one.
std::string WriteStatusFile(const std::string& path, const StatusData& data) {
  // Temp and rename, no fsync: a crash may lose the last second of a file
  // that is rewritten every second anyway, and is not worth a disk flush.
  const std::string text = RenderStatus(data);
  const std::string temp = path + ".tmp";
  // O_TRUNC reuses a temp file left by a crash, and O_NOFOLLOW makes the open fail if the name is
  // a symbolic link. Mode 0640 gives other users no access, as the file holds the names of
  // uploads.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return platform::OpError("open", temp, errno);
  if (!platform::WriteAll(fd, text)) {
    // Kept before close and unlink, either of which may overwrite errno.
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return platform::OpError("write", temp, err);
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return platform::OpError("rename", temp, err);
  }
  return "";
}

// Two lines of totals, then two lines for each upload, or one line saying that there is none.
std::vector<std::string> FormatStatus(const StatusData& d, double now) {
  std::vector<std::string> out;
  out.push_back(d.version + ": pid " + std::to_string(d.pid) + ", status of " +
                Ago(now, d.written_unix));
  out.push_back("tasks: running " + std::to_string(d.running) + ", done " +
                std::to_string(d.done) + ", failed " + std::to_string(d.failed) +
                "; last poll answered " + Ago(now, d.last_poll_unix));
  if (d.uploads.empty()) {
    out.push_back("no upload running");
    return out;
  }
  constexpr int kBar = 30;
  for (const progress::View& u : d.uploads) {
    const double share =
        u.total > 0 ? static_cast<double>(u.bytes) / static_cast<double>(u.total) : 0;
    // Half of the bytes fills 15 of the 30 places. The clamp keeps both string lengths below valid
    // when bytes exceed the total.
    const int filled = std::clamp(static_cast<int>(share * kBar), 0, kBar);
    const std::string bar = "[" + std::string(static_cast<size_t>(filled), '#') +
                            std::string(static_cast<size_t>(kBar - filled), '.') + "]";
    out.push_back("task #" + std::to_string(u.id) + "  " + ShortName(u.name));
    std::string figures = "  " + bar + " " + Percent(u) + "  " + std::to_string(u.bytes) + " of " +
                          std::to_string(u.total) + " bytes  ";
    // Without a rate there is no time left to work out, so neither figure is shown.
    if (u.rate > 0) {
      figures += Mib(u.rate) + "  " + progress::Duration(u.seconds_left) + " left";
    } else {
      figures += "starting";
    }
    figures += "  (running " + progress::Duration(std::max(0.0, now - u.started_unix)) + ")";
    out.push_back(figures);
  }
  return out;
}

// Made to stand in front of other text: it ends in "; " unless it is empty. Five uploads give the
// first two by name, then "+3 more".
std::string UploadsLead(const std::vector<progress::View>& uploads) {
  if (uploads.empty()) return "";
  std::string out = "uploading ";
  constexpr size_t kNamed = 2;
  for (size_t i = 0; i < uploads.size() && i < kNamed; ++i) {
    const progress::View& u = uploads[i];
    if (i > 0) out += "; ";
    out += ShortName(u.name, 40) + " " + Percent(u);
    if (u.rate > 0) out += ", " + Mib(u.rate) + ", " + progress::Duration(u.seconds_left) + " left";
  }
  if (uploads.size() > kNamed) out += "; +" + std::to_string(uploads.size() - kNamed) + " more";
  return out + "; ";
}

void SetUploadGauges(const std::vector<progress::View>& uploads) {
  namespace metrics = platform::metrics;
  // A static's initializer runs once per process, even with several threads calling, so the
  // descriptions are registered a single time.
  static const bool described = [] {
    metrics::Describe(kUploadBytes, "gauge", "Bytes Graph has taken of each running session upload.");
    metrics::Describe(kUploadTotal, "gauge", "Size of the file of each running session upload.");
    metrics::Describe(kUploadRate, "gauge", "Bytes per second of each running session upload.");
    metrics::Describe(kUploadLeft, "gauge",
                      "Seconds each running session upload still needs at its rate; -1 unknown.");
    return true;
  }();
  (void)described;
  // Cleared before the current values are set: an upload that has ended is not in the list, so the
  // loop below would never touch its old figures.
  for (const char* name : {kUploadBytes, kUploadTotal, kUploadRate, kUploadLeft}) metrics::Clear(name);
  for (const progress::View& u : uploads) {
    // The task id keeps two uploads of the same file name apart.
    const metrics::Labels labels = {{"task", std::to_string(u.id)}, {"name", ShortName(u.name, 200)}};
    metrics::Set(kUploadBytes, labels, static_cast<double>(u.bytes));
    metrics::Set(kUploadTotal, labels, static_cast<double>(u.total));
    metrics::Set(kUploadRate, labels, u.rate);
    metrics::Set(kUploadLeft, labels, u.seconds_left);
  }
}

int RunStatus() {
  taskConfig conf;
  if (LoadConf(conf) != ConfStatus::kOk) {
    platform::Print("driveferry --status: conf.yaml of the working directory cannot be read (the "
                    "log line above); run it where the worker runs (the service: /etc/driveferry)");
    return kExitConfig;
  }
  const std::string path = StatusFilePath(conf);
  if (path.empty()) {
    platform::Print("driveferry --status: no status file: conf.yaml sets no stateDir (and "
                    "RUNTIME_DIRECTORY is not set); the worker keeps it in its state directory");
    return kExitUnavailable;
  }
  std::string text;
  platform::File file;
  if (std::string error = platform::File::Open(path, file); !error.empty()) {
    platform::Print("driveferry --status: no worker runs with this conf.yaml: " + error);
    return kExitUnavailable;
  }
  char buf[65536];
  std::string read_error;
  for (;;) {
    int64_t n = file.Read(buf, sizeof buf, &read_error);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    // A bound on memory should the path hold something else: reading stops once the text passes 16
    // MiB (1 << 24 bytes).
    if (text.size() > (1u << 24)) break;
  }
  StatusData data;
  if (std::string error = ParseStatus(text, data); !error.empty()) {
    platform::Print("driveferry --status: " + path + ": " + error);
    return kExitUnavailable;
  }
  const double now = platform::UnixNow();
  // Signal 0 delivers nothing and only asks whether the process exists; EPERM means that it does,
  // under another user. The test for pid > 0 matters because kill takes 0 and negative numbers as
  // process groups.
  const bool alive = data.pid > 0 && (::kill(static_cast<pid_t>(data.pid), 0) == 0 || errno == EPERM);
  // A live pid is not enough, since the number may have passed to another process after the worker
  // ended; the file must also be recent.
  if (!alive || now - data.written_unix > kStatusFreshSeconds) {
    platform::Print("driveferry --status: no worker keeps " + path + " up to date (pid " +
                    std::to_string(data.pid) + (alive ? " runs, but" : " is gone;") +
                    " the file is from " + Ago(now, data.written_unix) + ")");
    return kExitUnavailable;
  }
  for (const std::string& line : FormatStatus(data, now)) platform::Print(line);
  return kExitOk;
}

}  // namespace driveferry
