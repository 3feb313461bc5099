// The fixed text patterns of the manifest, matched by hand. The texts they
// test come from the network and may be a megabyte long; a backtracking
// regular-expression engine recurses once per character on patterns like
// these and can exhaust the stack, while these matchers run in one pass.
#pragma once

#include <string_view>

namespace velko::manifest::detail {

// "^[a-z0-9][a-z0-9-]{0,19}$": a channel name.
bool matchChannel(std::string_view s);

// "^(tiny|base|small|medium)(\.en)?$": a speech-recognition model size.
bool matchWhisperSize(std::string_view s);

// "^3\.12\.[0-9]+$": the Python version a runtime may install.
bool matchPythonVersion(std::string_view s);

// "^Kokoro-FastAPI-[0-9]+\.[0-9]+\.[0-9]+$": the speech server project.
bool matchServerProject(std::string_view s);

}  // namespace velko::manifest::detail
