// PKCS#11 tokens as providers, through GnuTLS and p11-kit: only the tokens of the modules
// p11-kit has registered (as the user or the administrator set them up) are used; a page never
// names a library to load.
#pragma once

#include "Component/SigningComponent/Cms.h"

#include <string>

namespace signing {

// The URL of the token number index among those p11-kit knows; false past the last.
bool tokenUrl(unsigned index, std::string& url);
// The token's identity whose certificate holds the subject and issuer parts, has the key usage
// and is valid now; the provider is a "pkcs11:" URL or a token's label. The PIN logs in to
// the token. kOk, kNoToken, kNoMatchingCertificate or kWrongPin.
int loadTokenIdentity(const std::string& provider, const std::string& pin, const std::string& subject,
                      const std::string& issuer, int keyUsage, Identity& identity);

// The token's first certificate that holds the subject part and has the key usage (no PIN:
// certificates are public); kOk, kNoToken or kNoMatchingCertificate.
int tokenCertificate(const std::string& provider, const std::string& subject, int keyUsage,
                     std::string& der);

} // namespace signing
