// The user's certificate store of the component: certificates in certs/<id>.crt (PEM), their
// private keys in keys/<id>.key (PKCS#8 PEM, 0600), keys waiting for their certificate in
// pending/<key id>.key; id is the certificate's SHA-256 in hexadecimal. All of it lives in the
// component's private folder, which no page path reaches.
#pragma once

#include "Component/SigningComponent/Cms.h"

#include <string>
#include <vector>

namespace signing {

// The component's own folder of the user and its temporary folder; empty when unavailable.
std::string dataFolder();
std::string tempFolder();
std::string certificatesFolder();
std::string keysFolder();
std::string pendingFolder();

struct StoreEntry {
    std::string file; // its name in certs/
    std::string id;   // that name without its extension; keys/<id>.key is its key
    std::string certificateDer;
    bool hasKey = false;
};

// The store's certificates in file-name order that hold the subject part and the issuer part
// (any case; empty matches), have the key usage (0: any) and are valid at the time (0: any).
std::vector<StoreEntry> findCertificates(const std::string& subject, const std::string& issuer,
                                         int keyUsage, long long atTime);
// The identity of an entry with a key: kOk or kNoMatchingCertificate.
int loadIdentity(const StoreEntry& entry, Identity& identity);
// Adds the identity's certificate and key; kOk or 5003.
int addIdentity(const Identity& identity);
// Removes the entry's certificate and key.
bool removeEntry(const StoreEntry& entry);

// A new key (RSA-2048, or P-256 when the algorithm names EC) kept pending, and its PKCS#10
// request for the subject (an RFC 4514 name), DER; kOk, 5003, or kSigningFailed.
int createRequest(const std::string& subject, const std::string& algorithm, std::string& request);
// Takes an issued certificate (PEM or Base64 DER, or a PKCS#7 list holding it) for a pending
// key into the store; kOk, kBadCertificate, or kNoMatchingCertificate when no key waits for it.
int acceptCertificate(const std::string& text);

std::string pemOf(const std::string& der, const char* label);

} // namespace signing
