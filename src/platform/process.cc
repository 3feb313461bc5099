#include "platform/process.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace velko::platform {

void DisableCoreDumps() {
  // Both limits at zero: the soft one cannot be raised again.
  const struct rlimit none {0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
  // Not dumpable also keeps other processes of the same user from reading
  // this one's memory through /proc or attaching a debugger.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace velko::platform
