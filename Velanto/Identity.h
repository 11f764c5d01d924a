// The user's own TLS identity. Each user gets two roots of their own, elliptic-curve (P-256)
// and RSA (2048), constrained to the loopback names (DNS localhost, IP 127.0.0.1 and ::1), and
// a server certificate from each for localhost, 127.0.0.1 and ::1 (P-384 and RSA-4096). The
// roots' private keys are destroyed once they have signed, so nothing can mint more; the
// server keys live only in a private folder of the user's. No private key lives in a program.
#pragma once

#include <cstdint>
#include <string>

enum class IdentityState { Reused, Made, Renewed, Failed };

// PEM texts; index 0 is the elliptic-curve one, 1 the RSA one.
struct IdentityCertificates {
    std::string root[2];
    std::string server[2];
};

// The labels under which the roots are trusted, and the prefix of every label the product
// ever used for its roots.
extern const char* const kRootLabels[2];
extern const char kRootLabelPrefix[];

// The user's identity folder: <data home>/KestovaQvCAPIVelanto, mode 0700, holding
// "identity.pem" (0600: the roots, then each server certificate and its key) and "roots.pem"
// (the two roots alone, for tools that ask which roots to trust). Empty, with the reason, when
// the user has no private folder there.
std::string identityFolder(std::string* error = nullptr);

// Makes the identity when there is none, when it cannot be read, or when a server certificate
// ends within 30 days of now; otherwise leaves it as it is. Two programs at once make one: the
// work runs under a lock file in the identity folder, and files are written aside and renamed.
IdentityState ensureUserIdentity(IdentityCertificates* certificates = nullptr,
                                 std::string* error = nullptr);

// The server certificate (PEM) for the RSA or the elliptic-curve key and that key, as a new
// heap block to be wiped after use (releaseServerKey), read together; false when the identity
// cannot be read.
bool readServerIdentity(bool rsa, std::string& certificate, char** key);

// A complete identity text, valid from now for validDays days; empty (reason in error) when it
// cannot be made. ensureUserIdentity makes its own; installers' tests make one to expire soon.
std::string makeIdentityText(std::int64_t now, int validDays, std::string* error = nullptr);
// Stores an identity text as the user's, as ensureUserIdentity does.
bool storeUserIdentity(const std::string& text, std::string* error = nullptr);
