/*
 * Finds certificates and their private keys on PKCS#11 tokens through GnuTLS. A provider, given
 * either as a pkcs11: URL or as a token label, becomes a URL through providerUrl. Any URL that
 * carries a query is refused. The certificate objects behind the URL are listed, and the first one
 * that certificateAccepts passes is used. loadTokenIdentity derives the private key's URL from
 * that certificate's URL and loads the pair with the PIN. tokenCertificate returns only the
 * certificate. Every listed object is released whether or not it matched.
 */
#include "Component/SigningComponent/Token.h"

#include "VelantoUtil/platform/Platform.h"

#include <gnutls/gnutls.h>
#include <gnutls/pkcs11.h>
#include <gnutls/x509.h>

#include <cctype>
#include <cstdio>

namespace signing {

namespace {

// "pkcs11:..." as it is, or a token label as the URL of that token.
std::string providerUrl(const std::string& provider) {
    // rfind with position 0 tests only for the prefix.
    if (provider.rfind("pkcs11:", 0) == 0) return provider;
    std::string url = "pkcs11:token=";
    for (unsigned char c : provider) {
        // Letters, digits and "-_." are kept; every other byte, including each byte of a multibyte
        // UTF-8 label, is percent-encoded. For example "My Token" gives "pkcs11:token=My%20Token".
        // The escape buffer holds exactly "%XX" and its terminator.
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            url += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof(escaped), "%%%02X", c);
            url += escaped;
        }
    }
    return url;
}

} // namespace

bool tokenUrl(unsigned index, std::string& url) {
    char* text = nullptr;
    // A nonzero return, for example at an index past the last token, ends the caller's
    // enumeration.
    if (gnutls_pkcs11_token_get_url(index, GNUTLS_PKCS11_URL_GENERIC, &text) != 0) return false;
    url = text;
    gnutls_free(text);
    return true;
}

int loadTokenIdentity(const std::string& provider, const std::string& pin, const std::string& subject,
                      const std::string& issuer, int keyUsage, Identity& identity) {
    const std::string url = providerUrl(provider);
    // A query ("?module-path=", "?pin-source=") could point at a library or a file: refused.
    if (url.find('?') != std::string::npos) return kNoToken;
    gnutls_pkcs11_obj_t* objects = nullptr;
    unsigned count = 0;
    // Only certificate objects are listed. No object at all is reported as no token, just like a
    // failed listing.
    if (gnutls_pkcs11_obj_list_import_url4(&objects, &count, url.c_str(),
                                           GNUTLS_PKCS11_OBJ_FLAG_CRT) != 0 || count == 0) {
        gnutls_free(objects);
        return kNoToken;
    }
    int result = kNoMatchingCertificate;
    for (unsigned i = 0; i < count; ++i) {
        gnutls_datum_t der = {nullptr, 0};
        char* objectUrl = nullptr;
        // Once an attempt has given something other than no-match (kOk, or an error such as a
        // wrong PIN), no more objects are tried. The loop still runs to the end so that every
        // object is released.
        if (result == kNoMatchingCertificate &&
            gnutls_pkcs11_obj_export2(objects[i], &der) == 0 &&
            gnutls_pkcs11_obj_export_url(objects[i], GNUTLS_PKCS11_URL_GENERIC, &objectUrl) == 0) {
            const std::string certificate(reinterpret_cast<char*>(der.data), der.size);
            std::string keyUrl = objectUrl;
            const std::size_t type = keyUrl.find("type=cert");
            if (type != std::string::npos &&
                certificateAccepts(certificate, subject, keyUsage, platform::unixTimeNow(), issuer)) {
                // Replaces the 9 characters of "type=cert" and keeps the rest of the object's URL.
                // The key is then looked up with the same attributes as its certificate.
                keyUrl.replace(type, 9, "type=private");
                result = identity.loadTokenKey(certificate, keyUrl, pin);
            }
        }
        gnutls_free(der.data);
        gnutls_free(objectUrl);
        gnutls_pkcs11_obj_deinit(objects[i]);
    }
    gnutls_free(objects);
    return result;
}

int tokenCertificate(const std::string& provider, const std::string& subject, int keyUsage,
                     std::string& der) {
    const std::string url = providerUrl(provider);
    if (url.find('?') != std::string::npos) return kNoToken;
    gnutls_pkcs11_obj_t* objects = nullptr;
    unsigned count = 0;
    if (gnutls_pkcs11_obj_list_import_url4(&objects, &count, url.c_str(), GNUTLS_PKCS11_OBJ_FLAG_CRT) != 0 ||
        count == 0) {
        gnutls_free(objects);
        return kNoToken;
    }
    int result = kNoMatchingCertificate;
    for (unsigned i = 0; i < count; ++i) {
        gnutls_datum_t raw = {nullptr, 0};
        // The first accepted certificate wins; the later objects are only exported and released.
        if (result != kOk && gnutls_pkcs11_obj_export2(objects[i], &raw) == 0) {
            const std::string certificate(reinterpret_cast<char*>(raw.data), raw.size);
            if (certificateAccepts(certificate, subject, keyUsage, 0)) {
                der = certificate;
                result = kOk;
            }
        }
        gnutls_free(raw.data);
        gnutls_pkcs11_obj_deinit(objects[i]);
    }
    gnutls_free(objects);
    return result;
}

} // namespace signing
