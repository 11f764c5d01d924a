/*
 * Makes, stores, checks and reads the user's TLS identity: one PEM file in the user's private data
 * folder holding two self-signed roots (ECDSA then RSA) and, for each, a server certificate for
 * localhost with its private key, plus a second file holding just the two roots. makeIdentityText
 * builds the text and writeIdentity parses it and writes both files. ensureUserIdentity holds a
 * file lock while it reads, parses and checks the file with usable, and makes a new one when any
 * step fails. readServerIdentity reads one server certificate and its key without the lock. Key
 * material is held in SecretText so it is wiped when its scope ends.
 */
#include "Velanto/Identity.h"

#include "VelantoUtil/Tool.h"
#include "VelantoUtil/platform/Platform.h"

#include <cstring>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

const char* const kRootLabels[2] = {"KestovaQvCAPIVelanto-RootCA-ECC",
                                    "KestovaQvCAPIVelanto-RootCA-RSA"};
const char kRootLabelPrefix[] = "KestovaQvCAPIVelanto-RootCA-";

namespace {

constexpr char kFolderName[] = "KestovaQvCAPIVelanto";
constexpr char kIdentityFile[] = "identity.pem";
constexpr char kRootsFile[] = "roots.pem";
constexpr char kIdentityLock[] = ".lock";
constexpr std::uint32_t kLockWaitMs = 60000; // another program making the keys: seconds at most
constexpr std::int64_t kDay = 24 * 60 * 60;
// A new identity's server certificates last 825 days; usable rejects one whose server certificate
// has fewer than kRenewalDays left, so it is replaced well before it ends.
constexpr int kValidDays = 825;
constexpr int kRenewalDays = 30;
constexpr char kCertificate[] = "CERTIFICATE";
constexpr char kPrivateKey[] = "PRIVATE KEY";

// Text that holds key material: wiped before its memory goes back. Its room is reserved up
// front so that growing it leaves no copy behind.
struct SecretText {
    SecretText() { text.reserve(32 * 1024); }
    // Wipes size() bytes, not the whole reserved room; for an empty text the size is zero and
    // nothing is touched.
    ~SecretText() { platform::wipeMemory(&text[0], text.size()); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    std::string text;
};

// A GnuTLS object for the life of a scope; ok tells whether it could be made.
template <class Handle, int (*Init)(Handle*), void (*Deinit)(Handle)>
struct Owned {
    // Deinit runs only for a handle whose Init returned 0, so a failed Init is never
    // deinitialised.
    Owned() { ok = Init(&handle) == 0; }
    ~Owned() {
        if (ok) Deinit(handle);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Handle handle = nullptr;
    bool ok = false;
};
using Certificate = Owned<gnutls_x509_crt_t, gnutls_x509_crt_init, gnutls_x509_crt_deinit>;
using PrivateKey =
    Owned<gnutls_x509_privkey_t, gnutls_x509_privkey_init, gnutls_x509_privkey_deinit>;

// The datum points into the string's own buffer, so it is valid only while the string lives
// unchanged; the const_cast only fits GnuTLS's non-const datum, which is read here.
gnutls_datum_t datumOf(const std::string& text) {
    return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
            static_cast<unsigned>(text.size())};
}

bool appendCertificate(gnutls_x509_crt_t crt, std::string& to) {
    gnutls_datum_t out{nullptr, 0};
    // export2 allocates out.data, which is freed once its bytes are appended.
    if (gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out) != 0) return false;
    to.append(reinterpret_cast<char*>(out.data), out.size);
    gnutls_free(out.data);
    return true;
}

bool appendKey(gnutls_x509_privkey_t key, std::string& to) {
    gnutls_datum_t out{nullptr, 0};
    // The key goes out as unencrypted PKCS#8 (null password, GNUTLS_PKCS_PLAIN); the exported
    // buffer is zeroed before it is freed, so only the copy in to remains.
    if (gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN,
                                          &out) != 0)
        return false;
    to.append(reinterpret_cast<char*>(out.data), out.size);
    gnutls_memset(out.data, 0, out.size);
    gnutls_free(out.data);
    return true;
}

// ---- Making ----------------------------------------------------------------------------------

bool generateKey(gnutls_x509_privkey_t key, bool rsa, bool root) {
    // Roots get the smaller keys (RSA 2048, P-256) and server certificates the larger (RSA 4096,
    // P-384).
    if (rsa) return gnutls_x509_privkey_generate(key, GNUTLS_PK_RSA, root ? 2048 : 4096, 0) == 0;
    const gnutls_ecc_curve_t curve = root ? GNUTLS_ECC_CURVE_SECP256R1 : GNUTLS_ECC_CURVE_SECP384R1;
    return gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(curve), 0) == 0;
}

bool setName(gnutls_x509_crt_t crt, const char* oid, const std::string& value) {
    return gnutls_x509_crt_set_dn_by_oid(crt, oid, 0, value.data(),
                                         static_cast<unsigned>(value.size())) == 0;
}

// What every certificate of the identity has: version 3, a random positive serial, the
// validity, the key and its identifier, the subject.
bool setCommon(gnutls_x509_crt_t crt, gnutls_x509_privkey_t key, std::int64_t from,
               std::int64_t until, const std::string& unit, const std::string& name) {
    unsigned char serial[16];
    if (!platform::randomBytes(serial, sizeof(serial))) return false;
    // Clearing the top bit keeps the DER integer positive, and setting 0x40 makes the first byte
    // nonzero, so the serial stays a full 16 bytes and is not shortened.
    serial[0] = static_cast<unsigned char>((serial[0] & 0x7F) | 0x40);
    unsigned char id[64];
    std::size_t idSize = sizeof(id);
    // The && chain stops at the first failing step. The subject key identifier is the key's SHA-1
    // id; makeServer later reads it from the root to link the chain.
    return gnutls_x509_crt_set_version(crt, 3) == 0 &&
           gnutls_x509_crt_set_serial(crt, serial, sizeof(serial)) == 0 &&
           gnutls_x509_crt_set_activation_time(crt, static_cast<time_t>(from)) == 0 &&
           gnutls_x509_crt_set_expiration_time(crt, static_cast<time_t>(until)) == 0 &&
           gnutls_x509_crt_set_key(crt, key) == 0 &&
           gnutls_x509_privkey_get_key_id(key, GNUTLS_KEYID_USE_SHA1, id, &idSize) == 0 &&
           gnutls_x509_crt_set_subject_key_id(crt, id, idSize) == 0 &&
           setName(crt, GNUTLS_OID_X520_ORGANIZATION_NAME, "Kestova") &&
           (unit.empty() || setName(crt, GNUTLS_OID_X520_ORGANIZATIONAL_UNIT_NAME, unit)) &&
           setName(crt, GNUTLS_OID_X520_COMMON_NAME, name);
}

const unsigned char kLoopback4[4] = {127, 0, 0, 1};
const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The root may vouch for the loopback names only, so its certificates can serve no other site.
bool constrainToLoopback(gnutls_x509_crt_t crt) {
    gnutls_x509_name_constraints_t constraints = nullptr;
    if (gnutls_x509_name_constraints_init(&constraints) != 0) return false;
    unsigned char v4[8], v6[32];
    std::memcpy(v4, kLoopback4, 4);
    std::memset(v4 + 4, 0xFF, 4);
    std::memcpy(v6, kLoopback6, 16);
    std::memset(v6 + 16, 0xFF, 16);
    // 9 is the length of "localhost", without a terminator.
    const gnutls_datum_t dns = {reinterpret_cast<unsigned char*>(const_cast<char*>("localhost")), 9};
    const gnutls_datum_t ip4 = {v4, sizeof(v4)}, ip6 = {v6, sizeof(v6)};
    const bool ok =
        gnutls_x509_name_constraints_add_permitted(constraints, GNUTLS_SAN_DNSNAME, &dns) == 0 &&
        gnutls_x509_name_constraints_add_permitted(constraints, GNUTLS_SAN_IPADDRESS, &ip4) == 0 &&
        gnutls_x509_name_constraints_add_permitted(constraints, GNUTLS_SAN_IPADDRESS, &ip6) == 0 &&
        gnutls_x509_crt_set_name_constraints(crt, constraints, 1) == 0;
    // The constraints object is freed on every path once it was made, whether or not the steps
    // before succeeded.
    gnutls_x509_name_constraints_deinit(constraints);
    return ok;
}

bool makeRoot(bool rsa, std::int64_t from, std::int64_t until, const std::string& unit,
              Certificate& root, PrivateKey& key) {
    // Self-signed: the root is both subject and issuer. Basic constraints CA true with path length
    // 0 lets it sign end-entity certificates only.
    return root.ok && key.ok && generateKey(key.handle, rsa, true) &&
           setCommon(root.handle, key.handle, from, until, unit, "Kestova QvCAPI Velanto Root CA") &&
           gnutls_x509_crt_set_basic_constraints(root.handle, 1, 0) == 0 &&
           gnutls_x509_crt_set_key_usage(root.handle, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN) == 0 &&
           constrainToLoopback(root.handle) &&
           gnutls_x509_crt_sign2(root.handle, root.handle, key.handle, GNUTLS_DIG_SHA256, 0) == 0;
}

bool makeServer(bool rsa, std::int64_t from, std::int64_t until, const Certificate& root,
                const PrivateKey& rootKey, Certificate& server, PrivateKey& key) {
    unsigned char authority[64];
    std::size_t authoritySize = sizeof(authority);
    // Only an RSA key gets key encipherment; both kinds sign.
    const unsigned usage = GNUTLS_KEY_DIGITAL_SIGNATURE | (rsa ? GNUTLS_KEY_KEY_ENCIPHERMENT : 0);
    return server.ok && key.ok && generateKey(key.handle, rsa, false) &&
           setCommon(server.handle, key.handle, from, until, std::string(), "localhost") &&
           gnutls_x509_crt_get_subject_key_id(root.handle, authority, &authoritySize, nullptr) == 0 &&
           gnutls_x509_crt_set_authority_key_id(server.handle, authority, authoritySize) == 0 &&
           gnutls_x509_crt_set_basic_constraints(server.handle, 0, -1) == 0 &&
           gnutls_x509_crt_set_key_usage(server.handle, usage) == 0 &&
           gnutls_x509_crt_set_key_purpose_oid(server.handle, GNUTLS_KP_TLS_WWW_SERVER, 1) == 0 &&
           gnutls_x509_crt_set_key_purpose_oid(server.handle, GNUTLS_KP_TLS_WWW_CLIENT, 1) == 0 &&
           gnutls_x509_crt_set_subject_alt_name(server.handle, GNUTLS_SAN_DNSNAME, "localhost", 9,
                                                GNUTLS_FSAN_APPEND) == 0 &&
           gnutls_x509_crt_set_subject_alt_name(server.handle, GNUTLS_SAN_IPADDRESS, kLoopback4, 4,
                                                GNUTLS_FSAN_APPEND) == 0 &&
           gnutls_x509_crt_set_subject_alt_name(server.handle, GNUTLS_SAN_IPADDRESS, kLoopback6, 16,
                                                GNUTLS_FSAN_APPEND) == 0 &&
           gnutls_x509_crt_sign2(server.handle, root.handle, rootKey.handle, GNUTLS_DIG_SHA256, 0) == 0;
}

// ---- Reading ---------------------------------------------------------------------------------

// The identity file's parts; the keys are wiped with it.
struct Parsed {
    // Index 0 is the ECDSA pair, index 1 the RSA pair, as makeIdentityText builds them with rsa =
    // (i == 1).
    std::string root[2], server[2];
    SecretText key[2];
};

// The next PEM block of the kind from at on: the whole block, ending with its line break.
bool nextBlock(const std::string& text, std::size_t& at, const char* kind, std::string& block) {
    const std::string begin = std::string("-----BEGIN ") + kind + "-----";
    const std::string end = std::string("-----END ") + kind + "-----";
    const std::size_t from = text.find("-----BEGIN ", at);
    if (from == std::string::npos || text.compare(from, begin.size(), begin) != 0) return false;
    std::size_t to = text.find(end, from);
    if (to == std::string::npos) return false;
    to += end.size();
    if (to < text.size() && text[to] == '\n') ++to;
    block.assign(text, from, to - from);
    at = to;
    return true;
}

// In the order written: both roots, then each server certificate with its key.
bool parse(const std::string& text, Parsed& out) {
    std::size_t at = 0;
    // Exactly six blocks in order: root, root, certificate, key, certificate, key. Any further
    // BEGIN line after them makes the text no identity.
    return nextBlock(text, at, kCertificate, out.root[0]) &&
           nextBlock(text, at, kCertificate, out.root[1]) &&
           nextBlock(text, at, kCertificate, out.server[0]) &&
           nextBlock(text, at, kPrivateKey, out.key[0].text) &&
           nextBlock(text, at, kCertificate, out.server[1]) &&
           nextBlock(text, at, kPrivateKey, out.key[1].text) &&
           text.find("-----BEGIN", at) == std::string::npos;
}

bool import(Certificate& crt, const std::string& pem) {
    const gnutls_datum_t data = datumOf(pem);
    // Fails too when the certificate handle could not be made.
    return crt.ok && gnutls_x509_crt_import(crt.handle, &data, GNUTLS_X509_FMT_PEM) == 0;
}

// Whether the parts make a whole identity to keep at now: each server certificate issued by
// its root for its own key, of the right kind, and not ending within the renewal days.
bool usable(const Parsed& parsed, std::int64_t now, std::string& why) {
    for (int i = 0; i < 2; ++i) {
        Certificate root, server;
        PrivateKey key;
        const gnutls_datum_t keyData = datumOf(parsed.key[i].text);
        // Any part that cannot be imported fails the whole check.
        if (!import(root, parsed.root[i]) || !import(server, parsed.server[i]) || !key.ok ||
            gnutls_x509_privkey_import2(key.handle, &keyData, GNUTLS_X509_FMT_PEM, nullptr, 0) != 0) {
            why = "the identity cannot be read";
            return false;
        }
        const int kind = i == 0 ? GNUTLS_PK_ECDSA : GNUTLS_PK_RSA;
        // Starts nonzero, so only a verification that sets it to zero passes.
        unsigned status = 1;
        unsigned char certificateId[64], keyId[64];
        std::size_t certificateIdSize = sizeof(certificateId), keyIdSize = sizeof(keyId);
        // The root must be a CA, and the server certificate must carry the expected key kind and
        // verify against its root. The public key ids of certificate and private key must match,
        // proving the key belongs to the certificate. Dates are left out of verify because they
        // are checked against now just below.
        if (gnutls_x509_crt_get_ca_status(root.handle, nullptr) <= 0 ||
            gnutls_x509_crt_get_pk_algorithm(server.handle, nullptr) != kind ||
            gnutls_x509_crt_verify(server.handle, &root.handle, 1,
                                   GNUTLS_VERIFY_DISABLE_TIME_CHECKS |
                                       GNUTLS_VERIFY_DISABLE_TRUSTED_TIME_CHECKS,
                                   &status) != 0 ||
            status != 0 ||
            gnutls_x509_crt_get_key_id(server.handle, 0, certificateId, &certificateIdSize) != 0 ||
            gnutls_x509_privkey_get_key_id(key.handle, 0, keyId, &keyIdSize) != 0 ||
            certificateIdSize != keyIdSize ||
            std::memcmp(certificateId, keyId, keyIdSize) != 0) {
            why = "the identity does not hold together";
            return false;
        }
        const std::int64_t until = gnutls_x509_crt_get_expiration_time(server.handle);
        const std::int64_t from = gnutls_x509_crt_get_activation_time(server.handle);
        // A server certificate ending in 29 days fails (29 < 30 days). So does one starting more
        // than a day after now, as when the clock has gone back.
        if (until - now < kRenewalDays * kDay || from > now + kDay) {
            why = "the server certificates end within 30 days";
            return false;
        }
    }
    return true;
}

std::string sep() {
    return std::string(1, platform::pathSeparator());
}

IdentityState failed(std::string* error, const std::string& why) {
    if (error) *error = why;
    return IdentityState::Failed;
}

} // namespace

// Empty when the folder cannot be had; error then holds the platform's reason.
std::string identityFolder(std::string* error) {
    std::string folder;
    return platform::userPrivateDataFolder(kFolderName, folder, error) ? folder : std::string();
}

std::string makeIdentityText(std::int64_t now, int validDays, std::string* error) {
    // A clock a little behind the browser's must not make a new identity look not yet valid.
    const std::int64_t from = now - 60 * 60;
    // until is validDays after now; the roots get one more day so they outlast their server
    // certificates.
    const std::int64_t until = now + validDays * kDay;
    std::string user;
    platform::userName(user);
    unsigned char tag[4] = {};
    platform::randomBytes(tag, sizeof(tag));
    char hex[9];
    // Eight hex digits plus the terminator fill the nine bytes.
    std::snprintf(hex, sizeof(hex), "%02X%02X%02X%02X", tag[0], tag[1], tag[2], tag[3]);
    // A subject of the identity's own, so no two identities' roots are taken for one another.
    const std::string unit = (user.empty() ? std::string() : user + " ") + hex;

    Certificate roots[2], servers[2];
    PrivateKey serverKeys[2];
    for (int i = 0; i < 2; ++i) {
        // The root's key signs its root and its server certificate, and is gone at the end of
        // this step: nothing can mint a certificate under the root again.
        PrivateKey rootKey;
        // i == 1 makes the RSA pair; any failed step abandons the whole identity.
        if (!makeRoot(i == 1, from, until + kDay, unit, roots[i], rootKey) ||
            !makeServer(i == 1, from, until, roots[i], rootKey, servers[i], serverKeys[i])) {
            if (error) *error = "the identity cannot be made";
            return std::string();
        }
    }
    // In the order parse reads: the roots, then each server certificate before its key.
    SecretText text;
    bool ok = appendCertificate(roots[0].handle, text.text) && appendCertificate(roots[1].handle, text.text);
    for (int i = 0; i < 2; ++i)
        ok = ok && appendCertificate(servers[i].handle, text.text) &&
             appendKey(serverKeys[i].handle, text.text);
    if (!ok) {
        if (error) *error = "the identity cannot be written out";
        return std::string();
    }
    // Returns a copy; the SecretText wipes its own buffer, and the copy is the caller's to wipe,
    // as ensureUserIdentity does.
    return std::string(text.text);
}

namespace {

// Writes the identity and its roots' file into the folder; parsed gets its parts. False when
// the text is no identity or cannot be written.
bool writeIdentity(const std::string& folder, const std::string& text, Parsed& parsed,
                   std::string& why) {
    // Parsing first means only text of the identity's shape is written, and parsed holds the roots
    // for the second file. Usability is not checked here.
    if (!parse(text, parsed)) {
        why = "not an identity";
        return false;
    }
    // The identity file is written first, then the roots file with both root blocks joined.
    if (!platform::replaceConfinedFile(folder, folder + sep() + kIdentityFile, text) ||
        !platform::replaceConfinedFile(folder, folder + sep() + kRootsFile,
                                       parsed.root[0] + parsed.root[1])) {
        why = folder + ": the identity cannot be written";
        return false;
    }
    return true;
}

} // namespace

bool storeUserIdentity(const std::string& text, std::string* error) {
    std::string why;
    // An empty folder leaves why as identityFolder's reason.
    const std::string folder = identityFolder(&why);
    Parsed parsed;
    if (!folder.empty() && writeIdentity(folder, text, parsed, why)) return true;
    if (error) *error = why;
    return false;
}

IdentityState ensureUserIdentity(IdentityCertificates* certificates, std::string* error) {
    std::string why;
    const std::string folder = identityFolder(&why);
    if (folder.empty()) return failed(error, why);
    platform::MutexOutcome outcome = platform::MutexOutcome::Failed;
    // A lock file in the folder keeps two programs from making identities at once; it waits up to
    // kLockWaitMs. Busy means the wait ran out, any other outcome that the lock failed.
    platform::NamedMutex* lock =
        platform::acquireFileLock(folder + sep() + kIdentityLock, kLockWaitMs, &outcome);
    if (!lock)
        return failed(error, outcome == platform::MutexOutcome::Busy
                                 ? "another program kept the identity lock too long"
                                 : "the identity lock cannot be had");
    const std::int64_t now = platform::unixTimeNow();
    IdentityState state = IdentityState::Reused;
    SecretText text;
    Parsed parsed;
    const bool present = platform::readConfinedFile(folder, folder + sep() + kIdentityFile, text.text);
    // A missing, unparsable or unusable file leads to a new identity: Renewed when a file was
    // there, Made when not.
    if (!present || !parse(text.text, parsed) || !usable(parsed, now, why)) {
        state = present ? IdentityState::Renewed : IdentityState::Made;
        std::string made = makeIdentityText(now, kValidDays, &why);
        text.text = made;
        // The temporary is wiped once its text is in the SecretText.
        platform::wipeMemory(&made[0], made.size());
        Parsed fresh;
        if (text.text.empty() || !writeIdentity(folder, text.text, fresh, why)) {
            // The lock is released on this failure path too.
            platform::releaseNamedMutex(lock);
            return failed(error, why);
        }
        // Only certificates are taken from fresh; its keys, and the old ones in parsed, are wiped
        // when those objects end.
        for (int i = 0; i < 2; ++i) {
            parsed.root[i] = fresh.root[i];
            parsed.server[i] = fresh.server[i];
        }
    } else {
        // The roots' file follows the identity, whatever became of it.
        const std::string roots = parsed.root[0] + parsed.root[1];
        std::string current;
        // The roots file is rewritten only when it is missing or differs from the identity's
        // roots; the result of that write is not checked.
        if (!platform::readConfinedFile(folder, folder + sep() + kRootsFile, current) || current != roots)
            platform::replaceConfinedFile(folder, folder + sep() + kRootsFile, roots);
    }
    platform::releaseNamedMutex(lock);
    // certificates may be null when the caller needs only the state.
    if (certificates)
        for (int i = 0; i < 2; ++i) {
            certificates->root[i] = parsed.root[i];
            certificates->server[i] = parsed.server[i];
        }
    return state;
}

// Takes no lock and checks no dates: it only requires the file to parse. rsa picks the RSA pair
// (index 1), otherwise the ECDSA pair.
bool readServerIdentity(bool rsa, std::string& certificate, char** key) {
    if (!key) return false;
    *key = nullptr;
    const std::string folder = identityFolder();
    SecretText text;
    Parsed parsed;
    if (folder.empty() ||
        !platform::readConfinedFile(folder, folder + sep() + kIdentityFile, text.text) ||
        !parse(text.text, parsed))
        return false;
    const int i = rsa ? 1 : 0;
    // One extra zeroed byte makes the PEM key a NUL-terminated string; the buffer goes to the
    // caller through key, and on any failure key stays null.
    char* copy = static_cast<char*>(allocZeroed(parsed.key[i].text.size() + 1));
    if (!copy) return false;
    std::memcpy(copy, parsed.key[i].text.data(), parsed.key[i].text.size());
    certificate = parsed.server[i];
    *key = copy;
    return true;
}
