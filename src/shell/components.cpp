#include "shell/components.h"

namespace marrick::shell {

Result<CleanFunc> InitComponents(const Config&) {
  // The components are plugged in here once they exist; until then start-up ends after the
  // logger and there is nothing to clean up.
  return [] {};
}

}  // namespace marrick::shell
