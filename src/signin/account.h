// The account server's sign-in calls: the browser flow with a device code,
// e-mail and password, and the exchange of an install token. Each call is
// one JSON POST; the device token that comes back is opaque here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"

namespace velko::net {
class Client;
}

namespace velko::signin {

extern const core::Sentinel ErrPending;             // the code is not approved yet; poll again
extern const core::Sentinel ErrExpired;             // the device code expired
extern const core::Sentinel ErrMissingCredentials;  // shown to the user as it is
extern const core::Sentinel ErrBadCredentials;      // shown to the user as it is
extern const core::Sentinel ErrUnverified;          // shown to the user as it is
extern const core::Sentinel ErrUnavailable;         // shown to the user as it is

// The server's answer to a device-code request.
struct Code {
  std::string DeviceCode;         // secret; polled with, never shown
  std::string UserCode;           // the short code the user compares
  std::string VerifyURL;          // where the user approves a code
  std::string VerifyURLComplete;  // the same page with the code filled in; may be empty
  int64_t IntervalSeconds = 0;
  int64_t ExpiresIn = 0;  // carried, not acted on

  // The page to open in the browser.
  std::string BrowserURL() const;
  // Time between polls: IntervalSeconds, or 5 seconds when below 1.
  std::chrono::seconds Interval() const;
};

// How this machine introduces itself to the account server.
struct MachineDescription {
  std::string Name;  // the host name; "" when it cannot be read
  std::string OS;
  std::string Arch;
};
MachineDescription ThisMachine();

// A small value, copied freely into background tasks.
struct Client {
  // Base URL of the account server, such as "https://account.example".
  std::string Server;
  // Shared HTTP client; when absent each call uses a fresh one with an
  // overall limit of 30 seconds per request.
  std::shared_ptr<net::Client> HTTP;

  core::Result<Code> StartDeviceCode(const core::Context& ctx, std::string_view name, std::string_view os,
                                     std::string_view arch) const;
  // ErrPending until the user approves the code, ErrExpired after its end.
  core::Result<std::string> PollDeviceToken(const core::Context& ctx, std::string_view deviceCode) const;
  core::Result<std::string> ExchangeInstallToken(const core::Context& ctx, std::string_view installToken) const;
  // The e-mail is trimmed and lower-cased; the password is sent as entered.
  core::Result<std::string> Login(const core::Context& ctx, std::string_view email, std::string_view password,
                                  std::string_view name, std::string_view os, std::string_view arch) const;

 private:
  // Request objects: every value a text, keys sent in ascending order.
  using Fields = std::map<std::string, std::string>;
  // Fills the caller's record from a response body; returns the decoding error.
  using Decoder = std::function<core::Error(std::string_view body)>;
  std::shared_ptr<net::Client> client() const;
  core::Result<std::string> deviceToken(const core::Context& ctx, const Fields& fields) const;
  core::Error post(const core::Context& ctx, std::string_view path, const Fields& request,
                   const Decoder& response) const;
};

}  // namespace velko::signin
