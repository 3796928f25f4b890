#include "startup/probe.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <string_view>
#include <vector>

#include "onedrive/client.h"
#include "onedrive/item_name.h"
#include "onedrive/quickxor.h"
#include "onedrive/span.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/state_dir.h"
#include "platform/sys_error.h"
#include "platform/url.h"
#include "startup/exit_status.h"
#include "task/TaskAdapter.h"

namespace driveferry {
namespace {

// Three ranges on Graph's grid, the last one short: enough to see a session
// take ranges in order and complete, little enough for any link.
constexpr int64_t kLargeProbeBytes = 2 * onedrive::kRangeGrid + 4096;

// The probe's bytes: what it is and where it came from, so that an item
// left behind explains itself; the session probe repeats the text.
std::string ProbeContent(const std::string& host, const std::string& name, int64_t size) {
  const std::string line = "driveferry --check probe upload from " + host + " (" + name +
                           "); the worker deletes it at once, and it is safe to delete.\n";
  if (size <= 0) return line;
  std::string out;
  out.reserve(static_cast<size_t>(size));
  while (static_cast<int64_t>(out.size()) < size) out += line;
  out.resize(static_cast<size_t>(size));
  return out;
}

// The probe's bytes in a file of their own (a session source reads files),
// removed with the folder when this goes.
class TempFile {
 public:
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  std::string Write(const std::string& content) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                          "/driveferry-check.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) return platform::OpError("mkdtemp", pattern, errno);
    dir_ = buf.data();
    path_ = dir_ + "/probe";
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return platform::OpError("open", path_, errno);
    if (!platform::WriteAll(fd, content)) {
      int err = errno;
      ::close(fd);
      return platform::OpError("write", path_, err);
    }
    ::close(fd);
    return "";
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "host";
  return buf;
}

// What Graph said, for the line: status, code and message.
std::string GraphSaid(const onedrive::Response& res) {
  std::string out = "HTTP " + std::to_string(res.Status);
  if (!res.Error.Error.Code.empty()) out += " " + platform::OutsideText(res.Error.Error.Code);
  if (!res.Error.Error.Message.empty()) out += ": " + platform::OutsideText(res.Error.Error.Message);
  return out;
}

// A refusal an operator must act on: the token or the drive. 77, as a
// refused task server token; anything else 69.
int Classify(const onedrive::Response& res, std::string* why) {
  const std::string& code = res.Error.Error.Code;
  if (res.Status == 401 || res.Status == 403) {
    *why = "Graph refused the policy's access token (another account, another cloud's token, "
           "or no longer valid): renew the policy's OneDrive credentials on the site";
    return kExitNoPerm;
  }
  if (res.Status == 507 || code == "quotaLimitReached" || code == "insufficientStorage") {
    *why = "the drive has no room left: free space or raise the account's quota";
    return kExitNoPerm;
  }
  *why = "Graph did not take the probe";
  return kExitUnavailable;
}

// The host of an upload URL, the only part of it a line may show (the rest
// lets anyone write into the session).
std::string HostOf(const std::string& url) {
  platform::WireUrl parsed;
  if (!platform::ParseUrl(url, parsed).empty()) return "(no host)";
  return parsed.authority.substr(parsed.authority.rfind('@') + 1);
}

}  // namespace

std::string ProbeName(const std::string& host, int64_t unix_seconds, bool large) {
  std::string clean;
  for (char ch : host) {
    if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-') clean += ch;
  }
  if (clean.empty()) clean = "host";
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  return clean + "-" + stamp + (large ? "-large.bin" : ".txt");
}

int RunProbe(const api::ApiInfo& api, const onedrive::GraphSettings& graph,
             const ProbeOptions& options,
             const std::function<void(const std::string&)>& say) {
  int status = kExitOk;
  auto fail = [&](int code) {
    if (status == kExitOk) status = code;
  };

  // The policy, as a task fetches it.
  const std::string asked = "GET " + api.APIURL + "/getPolicy?id=" + std::to_string(options.policy);
  const std::string reply = api.GetPolicy(options.policy);
  if (reply.empty()) {
    say("FAIL policy: " + asked + ": no policy came (the log line above)");
    return kExitUnavailable;
  }
  task::policy policy;
  const std::string error = platform::json::Decode(reply, policy);
  platform::RegisterSecret(policy.AK);
  if (policy.SK.is_string()) platform::RegisterSecret(policy.SK.get_ref<const std::string&>());
  if (!error.empty()) {
    say("FAIL policy: " + asked + ": the reply is no storage policy: " + error);
    return kExitUnavailable;
  }
  task::OnedriveState state;
  (void)platform::json::DecodeEmbedded(policy.SK, state);
  const std::string token = state.Token.Data.AccessToken;
  platform::RegisterSecret(token);
  const std::string named = "policy #" + std::to_string(policy.ID) + " \"" +
                            platform::OutsideText(policy.PolicyName) + "\" (" +
                            platform::OutsideText(policy.PolicyType) + ")";
  if (token.empty()) {
    say("FAIL policy: " + asked + ": " + named +
        " holds no OneDrive access token (sk has no token.data.access_token): connect the "
        "policy's account on the site");
    return kExitNoPerm;
  }
  say("ok   policy: " + asked + ": " + named + ", with an access token");

  onedrive::Client c;
  c.Init(graph.base, 0, graph.http);
  c.AccessToken = token;
  c.Sleep = [](int64_t) {};  // a send without reply is tried again at once: a probe waits for no one
  const std::string host = HostName();
  const int64_t now = static_cast<int64_t>(std::time(nullptr));

  struct Probe {
    bool large;
    std::string name;
    std::string item_path;
    bool stored = false;
  };
  std::vector<Probe> probes = {{false, ProbeName(host, now, false), "", false}};
  if (options.large) probes.push_back({true, ProbeName(host, now, true), "", false});

  for (Probe& p : probes) {
    p.item_path = "/me/drive/root:/" + onedrive::EscapeItemPath(kProbeFolder) + "/" +
                  onedrive::EscapeItemPath(p.name);
    const std::string shown = std::string("/") + kProbeFolder + "/" + p.name;
    const std::string content = ProbeContent(host, p.name, p.large ? kLargeProbeBytes : 0);
    const int64_t size = static_cast<int64_t>(content.size());
    onedrive::QuickXorHash hash;
    hash.Update(content.data(), content.size());
    const std::string digest = hash.Base64Digest();
    TempFile file;
    if (std::string why = file.Write(content); !why.empty()) {
      say("FAIL upload: the probe file cannot be written: " + why);
      fail(kExitUnavailable);
      break;
    }
    onedrive::SpanSource source({{file.path(), size}});
    const std::string step = p.large ? "session" : "upload";
    std::string item;
    bool stopped = false;
    if (!p.large) {
      const std::string url = c.GraphURL + p.item_path + ":/content";
      onedrive::Response res = c.PutSource(p.item_path + ":/content", source);
      if (res.outcome != onedrive::Outcome::kReply) {
        say("FAIL upload: PUT " + url + ": no reply: " + res.Error.Error.Message);
        fail(kExitUnavailable);
        break;
      }
      if (res.Status != 200 && res.Status != 201) {
        std::string why;
        const int code = Classify(res, &why);
        say("FAIL upload: PUT " + url + ": " + GraphSaid(res) + ": " + why);
        fail(code);
        break;
      }
      p.stored = true;
      say("ok   upload: PUT " + url + ": HTTP " + std::to_string(res.Status) + ", " +
          std::to_string(size) + " bytes in one request");
      if (std::string differs = c.CheckStored(res.Body, p.item_path, size, digest, &stopped, &item);
          !differs.empty()) {
        say("FAIL stored: " + shown + ": " + differs);
        fail(kExitUnavailable);
        continue;
      }
    } else {
      const std::string url = c.GraphURL + p.item_path + ":/createUploadSession";
      onedrive::OpenedSession opened = c.OpenSession(p.item_path + ":/createUploadSession");
      if (opened.status != onedrive::Status::kOk) {
        say("FAIL session: POST " + url + ": " + opened.error);
        fail(kExitUnavailable);
        break;
      }
      const onedrive::RangePlan plan = onedrive::RangePlan::Cut(size, onedrive::kRangeGrid);
      std::vector<std::string> ranges;
      onedrive::SessionResult result = c.SendSession(
          opened.upload_url, p.item_path, source, plan, [digest] { return digest; },
          [&](int64_t from, int64_t to) {
            ranges.push_back(std::to_string(from) + "-" + std::to_string(to));
          });
      const std::string sent = "POST " + url + ", then " + std::to_string(ranges.size()) +
                               " range(s) PUT to the upload URL on " + HostOf(opened.upload_url);
      if (result.end != onedrive::SessionResult::End::kDone) {
        say("FAIL session: " + sent + ": " + result.error);
        if (result.end == onedrive::SessionResult::End::kDiffers) {
          p.stored = true;
        } else {
          api.CancelUploadSession(result.upload_url);
        }
        fail(kExitUnavailable);
        continue;
      }
      p.stored = true;
      item = result.item;
      std::string list;
      for (const std::string& r : ranges) list += (list.empty() ? "" : ", ") + r;
      say("ok   session: " + sent + " (bytes " + list + "): the item is complete");
    }
    if (std::string where = onedrive::StoredElsewhere(item, kProbeFolder, p.name); !where.empty()) {
      say("FAIL stored: Graph stored the probe as " + where + ", not as " + shown);
      fail(kExitUnavailable);
      continue;
    }
    say("ok   stored: " + shown + ": " + std::to_string(size) + " bytes, quickXorHash " + digest +
        ", under its name: as sent (" + step + ")");
  }

  // What went up goes again, whatever else failed.
  platform::http::Client http(api.settings.http);
  for (const Probe& p : probes) {
    if (!p.stored) continue;
    platform::http::Request request;
    request.method = "DELETE";
    request.url = c.GraphURL + p.item_path;
    request.headers.push_back({"Authorization", "Bearer " + token});
    platform::http::Reply reply_to_delete = http.Send(request);
    const std::string tried = "DELETE " + request.url;
    if (reply_to_delete.outcome == platform::http::Outcome::kReply &&
        (reply_to_delete.status == 204 || reply_to_delete.status == 200)) {
      say("ok   delete: " + tried + ": HTTP " + std::to_string(reply_to_delete.status));
      continue;
    }
    const std::string said = reply_to_delete.outcome == platform::http::Outcome::kReply
                                 ? "HTTP " + std::to_string(reply_to_delete.status)
                                 : "no reply: " + reply_to_delete.error;
    say("FAIL delete: " + tried + ": " + said + "; delete /" + kProbeFolder + "/" + p.name +
        " by hand");
    fail(kExitUnavailable);
  }
  return status;
}

}  // namespace driveferry
