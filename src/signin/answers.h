// Readers of the account server's JSON answers, kept apart from the calls
// that fetch them so each can be driven with any bytes on its own.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace velko::signin {

struct Code;

// The device-code answer; the body must be one JSON object and nothing but
// white space after it. Members are filled as far as they could be read.
core::Error ReadCode(std::string_view body, Code& code);

// The device-token answer (polled or exchanged): "device_token" and the
// answer's own "error"; one JSON object as above.
core::Error ReadDeviceToken(std::string_view body, std::string& token, std::string& answerError);

// The e-mail login answer's "device_token"; whatever follows the first JSON
// value is not examined.
core::Error ReadLoginToken(std::string_view body, std::string& token);

}  // namespace velko::signin
