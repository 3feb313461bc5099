// Hands arbitrary bodies to the readers of the account server's answers:
// the device code, the device token (polled and exchanged) and the e-mail
// login. Anything but a result or a clean error is a finding, and a code
// that reads must give a browser address and a sane poll interval.
//
//   build/fuzzers/fuzz/signin_answers_fuzz -max_total_time=60
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "signin/account.h"
#include "signin/answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Answers are read with a limit of 64 KiB.
  if (size > 65536) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  velko::signin::Code code;
  if (!velko::signin::ReadCode(body, code) && !code.DeviceCode.empty() && !code.UserCode.empty() &&
      !code.VerifyURL.empty()) {
    if (code.BrowserURL().empty()) __builtin_trap();
    if (code.Interval().count() < 1) __builtin_trap();
  }
  std::string token, answerError;
  (void)velko::signin::ReadDeviceToken(body, token, answerError);
  std::string loginToken;
  (void)velko::signin::ReadLoginToken(body, loginToken);
  return 0;
}
