/*
 * Loads a signing identity with GnuTLS from PKCS#12 data, from a DER certificate with a PEM key,
 * or from a PKCS#11 token key. It then signs CMS SignedData or raw bytes with it, or exports it
 * again. Identity keeps its key handles and certificate list in a private State that every load
 * clears first, and the front certificate is always the signer's. Free functions verify CMS and
 * raw signatures, list carried certificates, filter certificates by subject, issuer, time and key
 * usage, and convert certificate text. composeCms wraps a signature made elsewhere by giving
 * GnuTLS an external key whose callbacks return that signature.
 */
#include "Component/SigningComponent/Cms.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/pkcs11.h>
#include <gnutls/pkcs12.h>
#include <gnutls/pkcs7.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <mutex>

namespace signing {

namespace {

// Views the string's bytes without copying, so the datum is valid only while the string lives
// unchanged; GnuTLS is only given it as input, which is why the const_cast goes unused for
// writing.
gnutls_datum_t datum(const std::string& bytes) {
    return {reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
            static_cast<unsigned>(bytes.size())};
}

// Copies a GnuTLS-allocated buffer into a string, frees it with gnutls_free and resets the datum,
// so a later take or free of the same datum finds nothing to release.
std::string take(gnutls_datum_t& value) {
    std::string out(reinterpret_cast<char*>(value.data), value.size);
    gnutls_free(value.data);
    value = {nullptr, 0};
    return out;
}

// The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values, which
// tolower does not accept.
std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A certificate object for the scope of a block.
struct Crt {
    gnutls_x509_crt_t crt = nullptr;
    Crt() { gnutls_x509_crt_init(&crt); }
    ~Crt() { gnutls_x509_crt_deinit(crt); }
    Crt(const Crt&) = delete;
    Crt& operator=(const Crt&) = delete;
    // Accepts DER only, and is true only when GnuTLS reports success, so callers can chain it with
    // && before using crt.
    bool import(const std::string& der) {
        const gnutls_datum_t in = datum(der);
        return gnutls_x509_crt_import(crt, &in, GNUTLS_X509_FMT_DER) == 0;
    }
};

// Owns one gnutls_pkcs7_t for a block; copying is deleted so the handle is deinitialised exactly
// once.
struct Pkcs7 {
    gnutls_pkcs7_t p7 = nullptr;
    Pkcs7() { gnutls_pkcs7_init(&p7); }
    ~Pkcs7() { gnutls_pkcs7_deinit(p7); }
    Pkcs7(const Pkcs7&) = delete;
    Pkcs7& operator=(const Pkcs7&) = delete;
    // SignedData; with signed, one that has a signer (a certificate list has none).
    bool import(const std::string& der, bool signedData = true) {
        const gnutls_datum_t in = datum(der);
        // With signedData true, a structure that parses but has no signer, such as a bare
        // certificate bag, is refused; cmsCertificates passes false to read those too.
        return gnutls_pkcs7_import(p7, &in, GNUTLS_X509_FMT_DER) == 0 &&
               (!signedData || gnutls_pkcs7_get_signature_count(p7) > 0);
    }
};

// The subject DN as text with flags 0; empty when GnuTLS cannot produce it.
std::string dnOf(gnutls_x509_crt_t crt) {
    gnutls_datum_t dn = {nullptr, 0};
    return gnutls_x509_crt_get_dn3(crt, &dn, 0) == 0 ? take(dn) : std::string();
}

// Same as dnOf, for the issuer DN.
std::string issuerDnOf(gnutls_x509_crt_t crt) {
    gnutls_datum_t dn = {nullptr, 0};
    return gnutls_x509_crt_get_issuer_dn3(crt, &dn, 0) == 0 ? take(dn) : std::string();
}

// Re-exports the parsed certificate as DER; empty on failure.
std::string derOf(gnutls_x509_crt_t crt) {
    gnutls_datum_t der = {nullptr, 0};
    return gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der) == 0 ? take(der) : std::string();
}

} // namespace

// Owns the raw GnuTLS handles of an Identity; the destructor runs clear, so handles held at
// destruction are released once.
struct Identity::State {
    gnutls_privkey_t key = nullptr;
    gnutls_x509_privkey_t x509Key = nullptr; // the same key, for export
    std::vector<gnutls_x509_crt_t> certificates; // the key's own first

    // Each field is nulled after release, so clear can run again, as the loaders do before and
    // after a failed load, without freeing twice.
    void clear() {
        if (key) gnutls_privkey_deinit(key);
        key = nullptr;
        if (x509Key) gnutls_x509_privkey_deinit(x509Key);
        x509Key = nullptr;
        for (auto crt : certificates)
            gnutls_x509_crt_deinit(crt);
        certificates.clear();
    }
    ~State() { clear(); }
};

// Maps the page's digest numbers to GnuTLS digests: 0 or 2 gives SHA-256, 3 SHA-384, 4 SHA-512.
// For 1 or 7 it returns false and leaves gnutlsDigest unchanged.
bool digestFromNumber(int number, int& gnutlsDigest) {
    switch (number) {
    case 0:
    case 2:
        gnutlsDigest = GNUTLS_DIG_SHA256;
        return true;
    case 3:
        gnutlsDigest = GNUTLS_DIG_SHA384;
        return true;
    case 4:
        gnutlsDigest = GNUTLS_DIG_SHA512;
        return true;
    default:
        return false;
    }
}

Identity::Identity() : state_(new State) {}
Identity::~Identity() = default;

// Any earlier identity is dropped first, so a failed load leaves the object empty rather than
// holding the old key.
int Identity::loadPkcs12(const std::string& der, const std::string& password) {
    state_->clear();
    gnutls_pkcs12_t p12 = nullptr;
    if (gnutls_pkcs12_init(&p12) != 0) return kBadPkcs12;
    const gnutls_datum_t in = datum(der);
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t* chain = nullptr;
    unsigned chainLength = 0;
    gnutls_x509_crt_t* extra = nullptr;
    unsigned extraLength = 0;
    // The MAC is checked with the password before parsing. Success needs a key and at least one
    // chain certificate; the extras are other certificates the file carried.
    const bool parsed =
        gnutls_pkcs12_import(p12, &in, GNUTLS_X509_FMT_DER, 0) == 0 &&
        gnutls_pkcs12_verify_mac(p12, password.c_str()) == 0 &&
        gnutls_pkcs12_simple_parse(p12, password.c_str(), &key, &chain, &chainLength, &extra,
                                   &extraLength, nullptr, 0) == 0 &&
        key && chainLength > 0;
    gnutls_pkcs12_deinit(p12);
    // IMPORT_COPY and the copy into x509Key leave the state with its own two copies, which is why
    // the parsed key is still freed below.
    if (parsed && gnutls_privkey_init(&state_->key) == 0 &&
        gnutls_privkey_import_x509(state_->key, key, GNUTLS_PRIVKEY_IMPORT_COPY) == 0 &&
        gnutls_x509_privkey_init(&state_->x509Key) == 0 &&
        gnutls_x509_privkey_cpy(state_->x509Key, key) == 0) {
        // Chain before extras keeps the key's own certificate at the front, where signing and
        // description look.
        state_->certificates.assign(chain, chain + chainLength);
        state_->certificates.insert(state_->certificates.end(), extra, extra + extraLength);
        chainLength = extraLength = 0; // owned by the state now
    }
    // These loops free only certificates not handed to the state; after a successful hand-over
    // both lengths are zero and only the arrays are freed.
    for (unsigned i = 0; i < chainLength; ++i)
        gnutls_x509_crt_deinit(chain[i]);
    for (unsigned i = 0; i < extraLength; ++i)
        gnutls_x509_crt_deinit(extra[i]);
    gnutls_free(chain);
    gnutls_free(extra);
    if (key) gnutls_x509_privkey_deinit(key);
    // An empty list means some step failed; clear also drops a key that was imported before a
    // later step failed.
    if (state_->certificates.empty()) {
        state_->clear();
        return kBadPkcs12;
    }
    return kOk;
}

// The certificate is stored before the key is parsed, so a key failure clears it too and both
// kinds of failure return kBadCertificate.
int Identity::loadKeyAndCertificate(const std::string& certificateDer, const std::string& keyPem) {
    state_->clear();
    gnutls_x509_crt_t crt = nullptr;
    const gnutls_datum_t certificate = datum(certificateDer), key = datum(keyPem);
    if (gnutls_x509_crt_init(&crt) != 0) return kBadCertificate;
    if (gnutls_x509_crt_import(crt, &certificate, GNUTLS_X509_FMT_DER) != 0) {
        gnutls_x509_crt_deinit(crt);
        return kBadCertificate;
    }
    state_->certificates.push_back(crt);
    // The PEM key is imported with no password; the software copy in x509Key is what keyPem and
    // exportPkcs12 use.
    if (gnutls_x509_privkey_init(&state_->x509Key) != 0 ||
        gnutls_x509_privkey_import2(state_->x509Key, &key, GNUTLS_X509_FMT_PEM, nullptr, 0) != 0 ||
        gnutls_privkey_init(&state_->key) != 0 ||
        gnutls_privkey_import_x509(state_->key, state_->x509Key, GNUTLS_PRIVKEY_IMPORT_COPY) != 0) {
        state_->clear();
        return kBadCertificate;
    }
    return kOk;
}

namespace {

// The PIN of the call in progress: given once, so a wrong PIN costs the token one try only.
// GnuTLS has one PIN function per process, so token logins take turns: components of
// different sessions sign at once, and one must never answer with another's PIN.
std::mutex tokenLogin;
// Written and read only while tokenLogin is held; it holds the PIN just for the duration of one
// import.
std::string pendingPin;

// Refuses any retry (attempt above 0), an empty PIN and a PIN that does not fit with its
// terminator. With size 256, at most 255 characters pass; the copy includes the NUL.
int answerPin(void*, int attempt, const char*, const char*, unsigned, char* pin, size_t size) {
    if (attempt > 0 || pendingPin.empty() || pendingPin.size() >= size) return GNUTLS_E_PKCS11_PIN_ERROR;
    std::memcpy(pin, pendingPin.c_str(), pendingPin.size() + 1);
    return 0;
}

} // namespace

// A token identity gets no x509Key, so keyPem and exportPkcs12 return empty for it.
int Identity::loadTokenKey(const std::string& certificateDer, const std::string& keyUrl,
                           const std::string& pin) {
    state_->clear();
    gnutls_x509_crt_t crt = nullptr;
    const gnutls_datum_t certificate = datum(certificateDer);
    if (gnutls_x509_crt_init(&crt) != 0) return kBadCertificate;
    if (gnutls_x509_crt_import(crt, &certificate, GNUTLS_X509_FMT_DER) != 0) {
        gnutls_x509_crt_deinit(crt);
        return kBadCertificate;
    }
    state_->certificates.push_back(crt);
    int imported = GNUTLS_E_MEMORY_ERROR;
    {
        std::lock_guard<std::mutex> guard(tokenLogin);
        pendingPin = pin;
        // The pin function is process-wide, so it is set again under the lock for every login
        // instead of once.
        gnutls_pkcs11_set_pin_function(answerPin, nullptr);
        if (gnutls_privkey_init(&state_->key) == 0)
            imported = gnutls_privkey_import_url(state_->key, keyUrl.c_str(), 0);
        // Overwriting before clear matters because clear keeps the string's buffer, and the PIN
        // bytes would otherwise stay in it.
        std::fill(pendingPin.begin(), pendingPin.end(), '\0');
        pendingPin.clear();
    }
    if (imported == 0) return kOk;
    state_->clear();
    // PIN, user and general PKCS#11 errors count as a refused PIN; any other failure, such as a
    // URL naming no key, becomes kNoMatchingCertificate.
    return imported == GNUTLS_E_PKCS11_PIN_ERROR || imported == GNUTLS_E_PKCS11_USER_ERROR ||
                   imported == GNUTLS_E_PKCS11_ERROR
               ? kWrongPin
               : kNoMatchingCertificate;
}

// Unencrypted PKCS#8 (GNUTLS_PKCS_PLAIN with no password); empty for token identities or on export
// failure.
std::string Identity::keyPem() const {
    gnutls_datum_t out = {nullptr, 0};
    if (!state_->x509Key ||
        gnutls_x509_privkey_export2_pkcs8(state_->x509Key, GNUTLS_X509_FMT_PEM, nullptr,
                                          GNUTLS_PKCS_PLAIN, &out) != 0)
        return std::string();
    return take(out);
}

std::string Identity::description() const {
    if (state_->certificates.empty()) return std::string();
    gnutls_x509_crt_t crt = state_->certificates.front();
    const std::string issuerText = issuerDnOf(crt);
    const std::time_t until = gnutls_x509_crt_get_expiration_time(crt);
    // "?" stays as the date when gmtime_r cannot convert the expiration time.
    char date[32] = "?";
    std::tm utc{};
    if (gmtime_r(&until, &utc)) std::strftime(date, sizeof(date), "%Y-%m-%d", &utc);
    return dnOf(crt) + " (issued by " + issuerText + ", valid until " + date + ")";
}

// Only the front certificate and the key go into the file, not the rest of the chain. A SHA-1 key
// identifier is set on both bags so that readers can pair the certificate with its key.
std::string Identity::exportPkcs12(const std::string& password, int& error) const {
    error = kSigningFailed;
    if (!state_->x509Key || state_->certificates.empty()) return std::string();
    gnutls_x509_crt_t crt = state_->certificates.front();
    gnutls_pkcs12_t p12 = nullptr;
    gnutls_pkcs12_bag_t certificateBag = nullptr, keyBag = nullptr;
    gnutls_datum_t key = {nullptr, 0}, out = {nullptr, 0};
    unsigned char id[64];
    size_t idSize = sizeof(id);
    const char* secret = password.c_str();
    // index first holds the certificate's place in its bag, then the key's place in the key bag;
    // if an early step fails, short-circuiting means the value -1 is never used.
    int index = -1;
    bool made = gnutls_pkcs12_init(&p12) == 0 && gnutls_pkcs12_bag_init(&certificateBag) == 0 &&
                gnutls_pkcs12_bag_init(&keyBag) == 0 &&
                gnutls_x509_crt_get_key_id(crt, GNUTLS_KEYID_USE_SHA1, id, &idSize) == 0 &&
                (index = gnutls_pkcs12_bag_set_crt(certificateBag, crt)) >= 0;
    const gnutls_datum_t keyId = {id, static_cast<unsigned>(idSize)};
    // The certificate bag is encrypted with the password. The key goes in already encrypted as
    // PKCS#8 in its own bag, and the SHA-256 MAC covers the whole file.
    made = made && gnutls_pkcs12_bag_set_key_id(certificateBag, static_cast<unsigned>(index), &keyId) == 0 &&
           gnutls_pkcs12_bag_encrypt(certificateBag, secret, GNUTLS_PKCS_PBES2_AES_256) == 0 &&
           gnutls_x509_privkey_export2_pkcs8(state_->x509Key, GNUTLS_X509_FMT_DER, secret,
                                             GNUTLS_PKCS_PBES2_AES_256, &key) == 0 &&
           (index = gnutls_pkcs12_bag_set_data(keyBag, GNUTLS_BAG_PKCS8_ENCRYPTED_KEY, &key)) >= 0 &&
           gnutls_pkcs12_bag_set_key_id(keyBag, static_cast<unsigned>(index), &keyId) == 0 &&
           gnutls_pkcs12_set_bag(p12, certificateBag) == 0 && gnutls_pkcs12_set_bag(p12, keyBag) == 0 &&
           gnutls_pkcs12_generate_mac2(p12, GNUTLS_MAC_SHA256, secret) == 0 &&
           gnutls_pkcs12_export2(p12, GNUTLS_X509_FMT_DER, &out) == 0;
    // Cleanup runs whether or not the steps succeeded; out is filled only by the last step, so it
    // is taken only when made is true.
    gnutls_free(key.data);
    if (keyBag) gnutls_pkcs12_bag_deinit(keyBag);
    if (certificateBag) gnutls_pkcs12_bag_deinit(certificateBag);
    if (p12) gnutls_pkcs12_deinit(p12);
    if (!made) return std::string();
    error = kOk;
    return take(out);
}

std::size_t Identity::certificateCount() const {
    return state_->certificates.size();
}

namespace {

// Subject and issuer parts match as case-insensitive substrings of the DN text. atTime 0 skips the
// validity check, and both validity bounds are inclusive.
bool accepts(gnutls_x509_crt_t crt, const std::string& subjectPart, int keyUsage, long long atTime,
             const std::string& issuerPart = std::string()) {
    if (!subjectPart.empty() && lower(dnOf(crt)).find(lower(subjectPart)) == std::string::npos)
        return false;
    if (!issuerPart.empty() && lower(issuerDnOf(crt)).find(lower(issuerPart)) == std::string::npos)
        return false;
    if (atTime != 0 && (atTime < static_cast<long long>(gnutls_x509_crt_get_activation_time(crt)) ||
                        atTime > static_cast<long long>(gnutls_x509_crt_get_expiration_time(crt))))
        return false;
    // Every requested bit must be present: asking for digitalSignature|nonRepudiation rejects a
    // certificate with only digitalSignature. A certificate without the extension passes, and any
    // other read error fails.
    if (keyUsage == 0) return true;
    unsigned usage = 0, critical = 0;
    const int rc = gnutls_x509_crt_get_key_usage(crt, &usage, &critical);
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) return true;
    return rc >= 0 && (usage & static_cast<unsigned>(keyUsage)) == static_cast<unsigned>(keyUsage);
}

} // namespace

// Checks the front certificate only, at any time (atTime 0) and with no issuer filter.
bool Identity::matches(const std::string& subjectPart, int keyUsage) const {
    return !state_->certificates.empty() &&
           accepts(state_->certificates.front(), subjectPart, keyUsage, 0);
}

bool certificateAccepts(const std::string& der, const std::string& subjectPart, int keyUsage,
                        long long atTime, const std::string& issuerPart) {
    Crt crt;
    return crt.import(der) && accepts(crt.crt, subjectPart, keyUsage, atTime, issuerPart);
}

// High nibble first, lower case: byte 0xA5 gives "a5", and n bytes give 2n characters.
std::string hexOf(const unsigned char* bytes, std::size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < length; ++i)
        out += kDigits[bytes[i] >> 4], out += kDigits[bytes[i] & 0xF];
    return out;
}

// The identifier is of the certificate's public key, so a key and its certificate give the same
// string.
std::string keyIdOf(const std::string& der) {
    Crt crt;
    unsigned char id[64];
    size_t size = sizeof(id);
    if (!crt.import(der) || gnutls_x509_crt_get_key_id(crt.crt, GNUTLS_KEYID_USE_SHA256, id, &size) != 0)
        return std::string();
    return hexOf(id, size);
}

std::string Identity::certificateDer() const {
    return state_->certificates.empty() ? std::string() : derOf(state_->certificates.front());
}

std::string Identity::subject() const {
    return state_->certificates.empty() ? std::string() : dnOf(state_->certificates.front());
}

// digest is cast straight to the GnuTLS enum, so callers pass a value from digestFromNumber. Only
// the front certificate is included, with a signing time; EMBED_DATA puts the content inside
// unless detached.
std::string Identity::signCms(const std::string& data, bool detached, int digest, int& error) const {
    error = kSigningFailed;
    if (!state_->key || state_->certificates.empty()) return std::string();
    Pkcs7 p7;
    const gnutls_datum_t content = datum(data);
    unsigned flags = GNUTLS_PKCS7_INCLUDE_TIME | GNUTLS_PKCS7_INCLUDE_CERT;
    if (!detached) flags |= GNUTLS_PKCS7_EMBED_DATA;
    gnutls_datum_t out = {nullptr, 0};
    if (gnutls_pkcs7_sign(p7.p7, state_->certificates.front(), state_->key, &content, nullptr,
                          nullptr, static_cast<gnutls_digest_algorithm_t>(digest), flags) != 0 ||
        gnutls_pkcs7_export2(p7.p7, GNUTLS_X509_FMT_DER, &out) != 0)
        return std::string();
    error = kOk;
    return take(out);
}

// Flags 0 leave the signature scheme to the key's own type; a key alone suffices, no certificate
// is needed.
std::string Identity::signRaw(const std::string& data, int digest, int& error) const {
    error = kSigningFailed;
    if (!state_->key) return std::string();
    const gnutls_datum_t in = datum(data);
    gnutls_datum_t signature = {nullptr, 0};
    if (gnutls_privkey_sign_data(state_->key, static_cast<gnutls_digest_algorithm_t>(digest), 0, &in,
                                 &signature) != 0)
        return std::string();
    error = kOk;
    return take(signature);
}

// Reads certificate-only bags as well (signedData false). A certificate whose raw bytes cannot be
// read is skipped, so out may hold fewer than the count, and kOk is returned even when none are
// carried.
int cmsCertificates(const std::string& der, std::vector<std::string>& out) {
    out.clear();
    Pkcs7 p7;
    if (!p7.import(der, false)) return kNotASignature;
    const int count = gnutls_pkcs7_get_crt_count(p7.p7);
    for (int i = 0; i < count; ++i) {
        gnutls_datum_t raw = {nullptr, 0};
        if (gnutls_pkcs7_get_crt_raw2(p7.p7, static_cast<unsigned>(i), &raw) == 0)
            out.push_back(take(raw));
    }
    return kOk;
}

// The signature is checked against the certificates it carries itself; the first one that verifies
// is reported as the signer.
int verifyCms(const std::string& der, const std::string* detachedData, Verified& out) {
    out = Verified();
    Pkcs7 p7;
    if (!p7.import(der)) return kNotASignature;
    gnutls_datum_t embedded = {nullptr, 0};
    // Embedded content decides the mode: when present the signature is attached, otherwise the
    // caller's data is the content.
    const bool attached = gnutls_pkcs7_get_embedded_data(p7.p7, 0, &embedded) == 0;
    std::string content = attached ? take(embedded) : std::string();
    // Given data must be what an attached signature holds; a detached one covers the data.
    if (attached && detachedData && !detachedData->empty() && *detachedData != content)
        return kSignatureInvalid;
    if (!attached) {
        // A detached signature needs the data pointer, though an empty string is accepted as
        // content.
        if (!detachedData) return kSignatureInvalid;
        content = *detachedData;
    }
    std::vector<std::string> certificates;
    // Its result is ignored because the same bytes already parsed as SignedData above.
    cmsCertificates(der, certificates);
    if (certificates.empty()) return kBadCertificate;
    const gnutls_datum_t data = datum(content);
    for (const auto& certificate : certificates) {
        Crt crt;
        if (!crt.import(certificate)) continue;
        // Data is passed only for a detached signature; for an attached one GnuTLS uses the
        // embedded content.
        if (gnutls_pkcs7_verify_direct(p7.p7, crt.crt, 0, attached ? nullptr : &data, 0) != 0)
            continue;
        out.signerSubject = dnOf(crt.crt);
        out.signerCertificateDer = certificate;
        out.content = content;
        gnutls_pkcs7_signature_info_st info;
        // Index 0 is the first signer, the same one verify_direct checked; a failure here leaves
        // encryptedDigest empty but still returns kOk.
        if (gnutls_pkcs7_get_signature_info(p7.p7, 0, &info) == 0) {
            out.encryptedDigest.assign(reinterpret_cast<char*>(info.sig.data), info.sig.size);
            gnutls_pkcs7_signature_info_deinit(&info);
        }
        return kOk;
    }
    return kSignatureInvalid;
}

// Reads the first signer's value without verifying anything.
int signatureValue(const std::string& der, std::string& out) {
    Pkcs7 p7;
    if (!p7.import(der)) return kNotASignature;
    gnutls_pkcs7_signature_info_st info;
    if (gnutls_pkcs7_get_signature_info(p7.p7, 0, &info) != 0) return kNotASignature;
    out.assign(reinterpret_cast<char*>(info.sig.data), info.sig.size);
    gnutls_pkcs7_signature_info_deinit(&info);
    return kOk;
}

// The signature algorithm comes from the key's type and the digest: an RSA key with SHA-256 gives
// RSA-SHA256. Any negative result from the check counts as invalid.
int verifyRaw(const std::string& certificateDer, const std::string& data,
              const std::string& signature, int digest) {
    Crt crt;
    if (!crt.import(certificateDer)) return kBadCertificate;
    gnutls_pubkey_t key = nullptr;
    if (gnutls_pubkey_init(&key) != 0) return kBadCertificate;
    int result = kBadCertificate;
    if (gnutls_pubkey_import_x509(key, crt.crt, 0) == 0) {
        const auto algorithm = gnutls_pk_to_sign(
            static_cast<gnutls_pk_algorithm_t>(gnutls_pubkey_get_pk_algorithm(key, nullptr)),
            static_cast<gnutls_digest_algorithm_t>(digest));
        const gnutls_datum_t in = datum(data), sig = datum(signature);
        result = gnutls_pubkey_verify_data2(key, algorithm, 0, &in, &sig) >= 0 ? kOk
                                                                                : kSignatureInvalid;
    }
    gnutls_pubkey_deinit(key);
    return result;
}

// 32 digest bytes give 64 hexadecimal characters; empty if hashing fails.
std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[32];
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest) != 0) return std::string();
    return hexOf(digest, sizeof(digest));
}

namespace {

// A "key" that answers with a signature made beforehand: CMS then carries it as it is.
struct Precomputed {
    std::string signature;
    int algorithm = 0; // the certificate's public-key algorithm
    // The certificate key's size in bits, given back when GnuTLS asks for
    // GNUTLS_PRIVKEY_INFO_PK_ALGO_BITS.
    unsigned bits = 0;
};

// Ignores the data it is asked to sign and returns a copy of the stored signature, allocated with
// gnutls_malloc so that GnuTLS can free it.
int answerSignature(gnutls_privkey_t, gnutls_sign_algorithm_t, void* userdata, unsigned,
                    const gnutls_datum_t*, gnutls_datum_t* signature) {
    const auto* precomputed = static_cast<const Precomputed*>(userdata);
    signature->data = static_cast<unsigned char*>(gnutls_malloc(precomputed->signature.size()));
    if (!signature->data) return GNUTLS_E_MEMORY_ERROR;
    std::memcpy(signature->data, precomputed->signature.data(), precomputed->signature.size());
    signature->size = static_cast<unsigned>(precomputed->signature.size());
    return 0;
}

// GnuTLS asks by hash or by data depending on the key type; either way the answer is the same.
int answerSignatureOfHash(gnutls_privkey_t key, gnutls_sign_algorithm_t algorithm, void* userdata,
                          unsigned flags, const gnutls_datum_t* hash, gnutls_datum_t* signature) {
    return answerSignature(key, algorithm, userdata, flags, hash, signature);
}

// Answers GnuTLS's questions about the external key: its algorithm, its bits, and whether it can
// sign with a given algorithm. It says yes only for the certificate's algorithm with SHA-256,
// which is the digest composeCms requests; any other question gets -1.
int describeKey(gnutls_privkey_t, unsigned flags, void* userdata) {
    const auto* precomputed = static_cast<const Precomputed*>(userdata);
    if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO) return precomputed->algorithm;
    if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO_BITS) return static_cast<int>(precomputed->bits);
    if (flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO) {
        const auto sign = static_cast<gnutls_sign_algorithm_t>(GNUTLS_FLAGS_TO_SIGN_ALGO(flags));
        return gnutls_sign_get_pk_algorithm(sign) == precomputed->algorithm &&
               gnutls_sign_get_hash_algorithm(sign) == GNUTLS_DIG_SHA256;
    }
    return -1;
}

} // namespace

// The callbacks return rawSignature whatever GnuTLS asks to be signed, so the output is right only
// if that signature covers exactly the bytes GnuTLS signs. The verifyCms call at the end decides
// that.
int composeCms(const std::string& certificateDer, const std::string& rawSignature,
               const std::string& data, bool detached, std::string& out) {
    Crt crt;
    if (!crt.import(certificateDer)) return kBadCertificate;
    Precomputed precomputed;
    precomputed.signature = rawSignature;
    // Fills bits as well as returning the algorithm.
    precomputed.algorithm = gnutls_x509_crt_get_pk_algorithm(crt.crt, &precomputed.bits);
    gnutls_privkey_t key = nullptr;
    Pkcs7 p7;
    gnutls_datum_t der = {nullptr, 0};
    const gnutls_datum_t content = datum(data);
    // Unlike signCms, GNUTLS_PKCS7_INCLUDE_TIME is not set.
    unsigned flags = GNUTLS_PKCS7_INCLUDE_CERT;
    if (!detached) flags |= GNUTLS_PKCS7_EMBED_DATA;
    // The external key holds a pointer to the local precomputed, which stays valid because the key
    // is released in this same scope.
    const bool made = gnutls_privkey_init(&key) == 0 &&
                      gnutls_privkey_import_ext4(key, &precomputed, answerSignature, answerSignatureOfHash, nullptr, nullptr,
                                                 describeKey, 0) == 0 &&
                      gnutls_pkcs7_sign(p7.p7, crt.crt, key, &content, nullptr, nullptr, GNUTLS_DIG_SHA256,
                                        flags) == 0 &&
                      gnutls_pkcs7_export2(p7.p7, GNUTLS_X509_FMT_DER, &der) == 0;
    if (key) gnutls_privkey_deinit(key);
    if (!made) return kSignatureInvalid;
    out = take(der);
    Verified verified;
    // The composed DER is verified against data; a mismatch between the raw signature and the
    // signed bytes comes back as kSignatureInvalid.
    return verifyCms(out, &data, verified) == kOk ? kOk : kSignatureInvalid;
}

// "-----BEGIN" anywhere marks PEM, which is imported as it stands. Other text has its whitespace
// removed and is Base64-decoded as DER. The result is re-exported, so der is GnuTLS's DER encoding
// of the certificate.
bool certificateFromText(const std::string& text, std::string& der) {
    Crt crt;
    const bool pem = text.find("-----BEGIN") != std::string::npos;
    gnutls_datum_t decoded = {nullptr, 0};
    std::string compact;
    for (char c : text)
        if (pem || !std::isspace(static_cast<unsigned char>(c))) compact += c;
    const gnutls_datum_t in = datum(compact);
    if (!pem && gnutls_base64_decode2(&in, &decoded) != 0) return false;
    const gnutls_datum_t source = pem ? in : decoded;
    const bool ok = gnutls_x509_crt_import(crt.crt, &source, pem ? GNUTLS_X509_FMT_PEM : GNUTLS_X509_FMT_DER) == 0;
    // decoded.data is still null in the PEM case.
    gnutls_free(decoded.data);
    if (ok) der = derOf(crt.crt);
    return ok && !der.empty();
}

// Field names match case-insensitively. Only the first value of the attribute is read, and a value
// longer than the 1024-byte buffer gives empty.
std::string subjectField(const std::string& der, const std::string& field) {
    static const std::pair<const char*, const char*> kFields[] = {
        {"CN", GNUTLS_OID_X520_COMMON_NAME},       {"O", GNUTLS_OID_X520_ORGANIZATION_NAME},
        {"OU", GNUTLS_OID_X520_ORGANIZATIONAL_UNIT_NAME}, {"C", GNUTLS_OID_X520_COUNTRY_NAME},
        {"L", GNUTLS_OID_X520_LOCALITY_NAME},     {"ST", GNUTLS_OID_X520_STATE_OR_PROVINCE_NAME},
        {"E", GNUTLS_OID_PKCS9_EMAIL},            {"SN", "2.5.4.5"}};
    const char* oid = nullptr;
    for (const auto& [name, id] : kFields)
        if (lower(field) == lower(name)) oid = id;
    Crt crt;
    if (!oid || !crt.import(der)) return std::string();
    char value[1024];
    size_t size = sizeof(value);
    if (gnutls_x509_crt_get_dn_by_oid(crt.crt, oid, 0, 0, value, &size) != 0) return std::string();
    return std::string(value, size);
}

std::string subjectOf(const std::string& der) {
    Crt crt;
    return crt.import(der) ? dnOf(crt.crt) : std::string();
}

} // namespace signing
