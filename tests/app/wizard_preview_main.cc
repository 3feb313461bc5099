// The wizard on its preview services in a real terminal, for the
// end-to-end test. After the run it prints how it ended and waits for one
// line, so the test can look at the restored terminal while it lives.
#include <fmt/format.h>

#include <cstdio>

#include "app/run.h"

int main() {
  velko::app::NopServices services;
  velko::app::WizardResult r = velko::app::RunWizard(velko::core::Background(), services);
  fmt::print("wizard ended: launched={} err={}\n", r.launched, r.err ? r.err.message() : "none");
  std::fflush(nullptr);
  std::getchar();
  return r.err ? 1 : 0;
}
