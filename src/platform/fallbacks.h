// A test-only switch that makes the seam take the portable path where it
// has one (the exchange by three renames, the walking tree flush), so that
// those paths run in every test build on a machine whose file systems would
// never need them.
#pragma once

namespace velko::platform {

// True only when both VELKO_TEST=1 and VELKO_TEST_FORCE_FALLBACKS=1 are in
// the environment. The shipped program never sets either.
bool ForceFallbacks();

}  // namespace velko::platform
