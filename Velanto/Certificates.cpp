/*
 * Returns the RSA or ECC PEM text, held with internal linkage from the included table, for each
 * certificate.
 */
#include "Velanto/Certificates.h"

namespace {
#include "Certificates.inc"
} // namespace

const char* serverCertificate(bool rsa) {
    return rsa ? kServerRsaPem : kServerEccPem;
}
const char* rootCertificate(bool rsa) {
    return rsa ? kRootRsaPem : kRootEccPem;
}
