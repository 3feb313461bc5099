#include "app/run.h"

#include "app/model.h"
#include "tui/program.h"

namespace velko::app {

WizardResult RunWizard(const core::Context& ctx, Services& services) {
  auto [wizardCtx, cancel] = core::WithCancel(ctx);
  // The caller owns the services; the model only borrows them.
  std::shared_ptr<Services> borrowed(&services, [](Services*) {});
  Model model = NewWithContext(borrowed, wizardCtx);
  tui::Options options;
  options.stopping = cancel;
  core::Error err = tui::RunModel(ctx, model, options);
  cancel();
  return WizardResult{err, model.Launched()};
}

}  // namespace velko::app
