// A test run's way to take the portable branches of this layer where the
// system offers a better one, so that the branches other systems depend on
// run in every build and not only on those systems.
#pragma once

namespace velko::platform {

// True only in a test run (VELKO_TEST=1) that sets
// VELKO_TEST_FORCE_FALLBACKS=1: the walking tree flush instead of one
// syncfs, the plain process start instead of one with a parent-death
// signal, and whatever other fallback consults it. Read at every call, so a
// test may change it between steps; anything else than exactly "1" in
// either variable leaves the system's own branch in place.
bool ForceFallbacks();

}  // namespace velko::platform
