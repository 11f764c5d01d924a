// Which pages the user allowed, always, to see and use the certificates of the component's
// store: one origin a line in the store's "grants/always" file. The component adds to it from
// its dialog; the worker and the tray monitor list and revoke.
#pragma once

#include <string>
#include <vector>

namespace signing {

// A page's address as the dialogs name it and the grants keep it: "scheme://host:port" in
// lower case, an international host in its ASCII (punycode) form, the scheme's default port
// written out. Empty for anything else (no host, user information, a character no host has),
// which is then an unknown page that can never be allowed always.
std::string normalizedOrigin(const std::string& address);

// Creates the component's folder and the store's folders in it (certificates, keys, pending
// keys, grants), private to the user. Something else found where a store folder belongs (a
// file a page wrote there before the store existed) is moved aside, never used. False when
// the store cannot be had.
bool prepareStore();
std::string grantsFolder();

std::vector<std::string> alwaysAllowedOrigins();
bool isAlwaysAllowed(const std::string& origin);
// False when the file could not be written; the origin must be normalized.
bool allowAlways(const std::string& origin);
// Revokes one origin (given in any form normalizedOrigin takes), or every one for "all";
// the number revoked, or -1 when the file could not be written.
int revokeAlways(const std::string& origin);

} // namespace signing
