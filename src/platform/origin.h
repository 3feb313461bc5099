// Where a downloaded file came from, as the system recorded it on the file.
#pragma once

#include <optional>
#include <string>

namespace velko::platform {

// The download origin recorded on the file at path (links followed), as the
// raw bytes of its attributes: on Linux the freedesktop attributes
// user.xdg.origin.url (the link itself) then user.xdg.referrer.url (the page
// it was found on), plain text that browsers and wget/curl --xattr write,
// joined by a newline. None when neither is set or readable, or when one
// claims more than a list of links ever holds.
std::optional<std::string> ReadOrigin(const std::string& path);

}  // namespace velko::platform
