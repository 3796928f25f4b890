/*
 * Picks a request's time limit and redirect rule by its method: the stall time bounds just the
 * reply of a PUT, but the whole of others.
 */
#include "onedrive/request_limits.h"

namespace driveferry::onedrive {

void ApplyGraphLimits(const platform::http::Settings& settings, platform::http::Request& request) {
  namespace http = platform::http;
  const long stall = settings.stall_timeout_seconds;
  if (request.method == "PUT") {
    request.reply_deadline_seconds = stall;
    request.redirects = http::Redirects::kNone;
  } else {
    request.deadline_seconds = stall;
    request.redirects = http::Redirects::kAny;
  }
}

}  // namespace driveferry::onedrive
