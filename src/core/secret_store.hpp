// The WebDAV password in the desktop session's Secret Service (GNOME Keyring, KWallet), kept
// under the server's address and the user name. Used only where the session names its bus and
// the service's default collection is there and unlocked: nothing here ever waits on a prompt,
// and where there is no such service the password stays in the owner-only configuration file.
// Safe from any thread.
#pragma once

#include <optional>
#include <string>

namespace quillfen {

// Whether a Secret Service can keep passwords for this process now.
bool secret_service_usable();

// The password kept for `username` at `endpoint`; nullopt when none is kept or there is no
// usable service.
std::optional<std::string> kept_password(const std::string& endpoint, const std::string& username);

// Keeps `password` for `username` at `endpoint`, or forgets the one kept when it is empty; false
// when there is no usable service or it refused.
bool keep_password(const std::string& endpoint, const std::string& username,
                   const std::string& password);

}  // namespace quillfen
