/*
 * Compares the loaded token and task server address with the example's values and joins every
 * match into one message, so that both are reported at once.
 */
#include "startup/placeholders.h"

#include <vector>

#include "platform/url.h"

namespace driveferry {

std::string PlaceholderProblem(const taskConfig& conf) {
  std::vector<std::string> found;
  if (conf.TOKEN == kExampleToken) {
    found.push_back(std::string("token is still the example's \"") + kExampleToken + "\"");
  }
  platform::WireUrl url;
  // An address that does not parse is not reported here.
  if (platform::ParseUrl(conf.APIURL, url).empty()) {
    // Without an '@', rfind gives npos, and npos + 1 is 0: the whole authority is kept.
    const std::string host = url.authority.substr(url.authority.rfind('@') + 1);
    // Matches the bare host or the host with a port: "files.example.org:8443" counts,
    // "files.example.org.uk" does not.
    if (host == kExampleHost || host.rfind(std::string(kExampleHost) + ":", 0) == 0) {
      found.push_back(std::string("api still names the example's host ") + kExampleHost);
    }
  }
  if (found.empty()) return "";
  std::string out = "conf.yaml is the packaged example: ";
  for (size_t i = 0; i < found.size(); ++i) out += (i > 0 ? ", " : "") + found[i];
  return out + "; put in the site's worker token and address (/etc/driveferry/conf.yaml)";
}

}  // namespace driveferry
