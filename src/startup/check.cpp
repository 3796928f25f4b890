#include "startup/check.h"

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/log.h"
#include "startup/stop_budget.h"
#include "startup/config.h"
#include "startup/exit_status.h"
#include "startup/placeholders.h"
#include "startup/site.h"

namespace driveferry {

namespace {

// A conf.yaml that is not there: where it was looked for, since the
// platform's text names only the relative name.
std::string MissingConfNote() {
  if (platform::StatPath("conf.yaml").exists) return "";
  char buf[4096];
  std::string dir = ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
  if (dir.empty()) dir = "(the working directory cannot be told)";
  if (dir.back() != '/') dir += '/';
  return ": there is no conf.yaml in " + dir +
         "; --check and the worker read it from the working directory (the service's is "
         "/etc/driveferry): cd there first";
}

// Every request is api + "/" + endpoint: an api ending in "/" asks for
// "...//basicInfo", which task servers answer with an error.
std::string TrailingSlashNote(const std::string& api) {
  if (api.empty() || api.back() != '/') return "";
  return "; api ends in \"/\", so the request went to " + api +
         "/basicInfo with two slashes: remove the trailing / from api";
}

}  // namespace

int RunCheck(const ProbeOptions& probe) {
  int status = kExitOk;
  auto fail = [&](int code) {
    if (status == kExitOk) status = code;
  };
  auto say = [](const std::string& line) { platform::Print(line); };
  // The log lines of the checks (the reasons of their verdicts) go to the
  // same stream as the verdicts, in their order, marked "log ".
  platform::SetLogSink([](std::string_view line) {
    std::string_view message = line;
    if (message.size() > 20) message.remove_prefix(20);  // "YYYY/MM/DD HH:MM:SS "
    while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    platform::Print("log  " + std::string(message));
  });
  struct SinkReset {
    ~SinkReset() { platform::SetLogSink(nullptr); }
  } sink_reset;

  taskConfig conf;
  std::string text;
  if (std::string error = conf.getConf(&text); !error.empty()) {
    say("FAIL conf.yaml: " + error + " (the log line above)" + MissingConfNote());
    return kExitConfig;
  }
  if (std::string problem = PlaceholderProblem(conf); !problem.empty()) {
    say("FAIL conf.yaml: " + problem);
    return kExitConfig;
  }
  say("ok   conf.yaml: " + conf.Describe());
  std::vector<std::string> warnings = SettleConf(text, conf);
  for (const std::string& line : ConfListing(conf)) say("     " + line);
  for (const std::string& warning : warnings) say("warn " + warning);
  for (const platform::yaml::Key& key : UnknownConfKeys(text)) {
    say("warn conf.yaml line " + std::to_string(key.line) + ": unknown key \"" + key.name +
        "\" is ignored");
  }
  say(stop_budget::CheckLine(conf.stop_timeout));

  platform::RegisterSecret(conf.TOKEN, /*keep_forever=*/true);
  api::TransportSettings settings;
  onedrive::GraphSettings graph_settings;
  if (std::string why = TransportFromConfig(conf, settings, graph_settings); !why.empty()) {
    say("FAIL graph: " + why);
    return kExitConfig;
  }
  platform::ReadRoots read_roots;
  if (std::string why = ReadRootsFromConfig(conf, read_roots); !why.empty()) {
    say("FAIL readRoots: " + why);
    return kExitConfig;
  }
  if (read_roots.empty()) {
    say("warn readRoots: none set; a task's files are read wherever its paths lead "
        "(set readRoots to the site's storage folders)");
  } else {
    say("ok   readRoots: task files are read beneath " + JoinRoots(read_roots));
  }
  std::mutex lock;
  api::ApiInfo api{conf.TOKEN, conf.APIURL, "", &lock, settings};
  std::string basicInfo;
  const SiteStatus site_status = FetchBasicInfo(api, basicInfo);
  switch (site_status) {
    case SiteStatus::kOk:
      break;
    case SiteStatus::kRefused:
      say("FAIL basicInfo: GET " + conf.APIURL + "/basicInfo: the task server refused the token "
          "(the log line above)");
      fail(kExitNoPerm);
      break;
    case SiteStatus::kUnavailable:
    case SiteStatus::kStopped:
      say("FAIL basicInfo: GET " + conf.APIURL +
          "/basicInfo: the task server is unreachable or answered an error (the log line above)" +
          TrailingSlashNote(conf.APIURL));
      fail(kExitUnavailable);
      break;
  }
  if (site_status == SiteStatus::kOk) {
    say("ok   basicInfo: GET " + conf.APIURL + "/basicInfo: the task server accepted the token");
    task::SiteInfo site;
    if (std::string error = platform::json::DecodeStringMap(basicInfo, site); !error.empty()) {
      say("FAIL basicInfo: the reply is no JSON object of texts: " + error);
      fail(kExitUnavailable);
    } else {
      std::vector<std::string> problems = StorageWarnings(site);
      if (problems.empty()) {
        say("ok   storage: " + site["basePath"] + "public/uploads is readable by " + UserName());
      }
      for (const std::string& problem : problems) say("FAIL storage: " + problem);
      if (!problems.empty()) fail(kExitNoPerm);
    }
  }

  // Only Graph answers a drive request without a token with its own error
  // body and InvalidAuthenticationToken: a wrong path, a trailing "/" or
  // another server answers otherwise.
  const std::string& graph = graph_settings.base;
  platform::http::Client client(graph_settings.http);
  platform::http::Request request;
  request.method = "GET";
  request.url = graph + "/me/drive/root:/";
  platform::http::Reply reply = client.Send(request);
  const std::string tried = "GET " + request.url + " without a token";
  switch (reply.outcome) {
    case platform::http::Outcome::kReply: {
      platform::json::Value body;
      std::string code;
      if (platform::json::Parse(reply.body, body).empty() && body.is_object() &&
          body.contains("error") && body["error"].is_object() && body["error"].contains("code") &&
          body["error"]["code"].is_string()) {
        code = body["error"]["code"].get<std::string>();
      }
      if (reply.status == 401 && code == "InvalidAuthenticationToken") {
        say("ok   graph: " + tried + ": HTTP 401 InvalidAuthenticationToken, as Graph answers");
      } else {
        say("FAIL graph: " + tried + ": HTTP " + std::to_string(reply.status) +
            (code.empty() ? std::string(" without Graph's error body")
                          : " " + platform::OutsideText(code)) +
            ", where Graph answers 401 InvalidAuthenticationToken: graph is no Graph v1.0 base "
            "address (no trailing /, see the table of clouds)");
        fail(kExitUnavailable);
      }
      break;
    }
    case platform::http::Outcome::kNotBuilt:
    case platform::http::Outcome::kNoReply:
      say("FAIL graph: " + tried + ": no reply: " + reply.error);
      fail(kExitUnavailable);
      break;
  }
  if (!probe.wanted) return status;
  // The probe needs the task server (for the policy) and nothing else of
  // the checks above: the storage root may be unreadable, the probe still
  // tells about the policy.
  if (site_status != SiteStatus::kOk) {
    say("FAIL probe: not run: the task server did not answer basicInfo (above)");
    return status;
  }
  const int probed = RunProbe(api, graph_settings, probe, say);
  return status != kExitOk ? status : probed;
}

}  // namespace driveferry
