// The one source that includes the header written at every build, so that a
// new commit rebuilds this file alone.
#include "startup/build_version.h"
#include "startup/startup.h"

namespace driveferry {

std::string VersionText() {
  return std::string("driveferry ") + DRIVEFERRY_VERSION + " (" + DRIVEFERRY_GIT_DESCRIBE + ")";
}

}  // namespace driveferry
