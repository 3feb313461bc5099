#include "signin/answers.h"

#include <functional>

#include "core/json_reader.h"
#include "signin/account.h"

namespace velko::signin {

namespace {

// Decodes body as an object and hands it to read. With whole set, the body
// must hold that one JSON value and nothing but white space after it;
// otherwise whatever follows the first value is not examined.
core::Error decodeObject(std::string_view body, bool whole,
                         const std::function<void(core::json::ObjectReader&)>& read) {
  auto doc = core::json::ParseFirst(body);
  if (!doc) return doc.error();
  if (whole && !core::json::Json::accept(body.begin(), body.end())) {
    return core::Error("json: invalid data after the top-level value");
  }
  core::json::Decoding d(/*strict=*/false);
  {
    core::json::ObjectReader r(d, *doc, "");
    read(r);
  }
  return d.err();
}

}  // namespace

core::Error ReadCode(std::string_view body, Code& code) {
  return decodeObject(body, /*whole=*/true, [&](core::json::ObjectReader& r) {
    r.String("device_code", code.DeviceCode);
    r.String("user_code", code.UserCode);
    r.String("verify_url", code.VerifyURL);
    r.String("verify_url_complete", code.VerifyURLComplete);
    r.Int("interval_seconds", code.IntervalSeconds);
    r.Int("expires_in", code.ExpiresIn);
  });
}

core::Error ReadDeviceToken(std::string_view body, std::string& token, std::string& answerError) {
  return decodeObject(body, /*whole=*/true, [&](core::json::ObjectReader& r) {
    r.String("error", answerError);
    r.String("device_token", token);
  });
}

core::Error ReadLoginToken(std::string_view body, std::string& token) {
  return decodeObject(body, /*whole=*/false, [&](core::json::ObjectReader& r) { r.String("device_token", token); });
}

}  // namespace velko::signin
