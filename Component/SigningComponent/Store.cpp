/*
 * Keeps the user's certificates and private keys as files under the component's private data
 * folder. All reads and writes go through readPrivate and writePrivate, which fail when dataFolder
 * is empty and otherwise confine each path to that folder. createRequest generates a key, parks it
 * in the pending folder under its key id, and hands back a PKCS#10 request. acceptCertificate
 * later looks up the pending key by keyIdOf of the issued certificate and moves the pair into the
 * store through addIdentity. findCertificates, loadIdentity and removeEntry then work on the
 * stored pairs, and every in-memory copy of a key is wiped once used.
 */
#include "Component/SigningComponent/Store.h"

#include "VelantoUtil/Tool.h"
#include "VelantoUtil/platform/Platform.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <cstdlib>

namespace signing {

namespace {

// Creates the private data folder before every write, so the first write into a fresh profile
// succeeds. Any failing step makes the whole write fail.
bool writePrivate(const std::string& path, const std::string& bytes) {
    const std::string data = dataFolder();
    return !data.empty() && platform::makePrivateFolder(data) &&
           platform::writeConfinedFile(data, path, bytes);
}

bool readPrivate(const std::string& path, std::string& bytes) {
    const std::string data = dataFolder();
    return !data.empty() && platform::readConfinedFile(data, path, bytes);
}

} // namespace

// Base64 of the DER in lines of at most 64 characters between BEGIN and END lines. For example,
// 100 bytes of DER give 136 characters, written as lines of 64, 64 and 8. A null encoder result
// gives an empty body.
std::string pemOf(const std::string& der, const char* label) {
    char* text = base64Encode(reinterpret_cast<const unsigned char*>(der.data()), der.size());
    const std::string encoded = text ? text : "";
    std::free(text);
    std::string pem = std::string("-----BEGIN ") + label + "-----\n";
    for (size_t at = 0; at < encoded.size(); at += 64)
        pem += encoded.substr(at, 64) + "\n";
    return pem + "-----END " + label + "-----\n";
}

std::vector<StoreEntry> findCertificates(const std::string& subject, const std::string& issuer,
                                         int keyUsage, long long atTime) {
    std::vector<StoreEntry> found;
    std::vector<std::string> names;
    const std::string certs = certificatesFolder();
    if (certs.empty() || !platform::listDirectory(certs, names)) return found;
    // The directory listing comes in no fixed order; sorting gives the file-name order that
    // callers rely on.
    std::sort(names.begin(), names.end());
    const char separator = platform::pathSeparator();
    for (const auto& name : names) {
        // Every file that holds a certificate; its name without the extension names its key.
        StoreEntry entry;
        entry.file = name;
        // Cuts the name at its last dot, so "ab12.crt" gives "ab12". A name with no dot keeps the
        // whole name, through substr with npos. A name whose only dot is its first character, such
        // as ".crt", also keeps the whole name rather than becoming empty.
        entry.id = name.substr(0, name.find_last_of('.') == 0 ? name.size() : name.find_last_of('.'));
        std::string text;
        // A file that cannot be read, is not a certificate, or fails the subject, issuer, usage or
        // time test is skipped silently, so one bad file never hides the others.
        if (!readPrivate(certs + separator + name, text) ||
            !certificateFromText(text, entry.certificateDer) ||
            !certificateAccepts(entry.certificateDer, subject, keyUsage, atTime, issuer))
            continue;
        // The key counts only when keys/<id>.key exists as a regular file. Its contents are read
        // only later, in loadIdentity.
        entry.hasKey = platform::fileKind(keysFolder() + separator + entry.id + ".key") ==
                       platform::FileKind::File;
        found.push_back(entry);
    }
    return found;
}

// Any failure, whether there is no key, the key file is unreadable, or key and certificate do not
// load, is reported as kNoMatchingCertificate.
int loadIdentity(const StoreEntry& entry, Identity& identity) {
    std::string key;
    if (!entry.hasKey || !readPrivate(keysFolder() + platform::pathSeparator() + entry.id + ".key", key))
        return kNoMatchingCertificate;
    const int loaded = identity.loadKeyAndCertificate(entry.certificateDer, key);
    // Runs whether or not the load succeeded, so the key text never outlives this call.
    platform::wipeMemory(&key[0], key.size());
    return loaded == kOk ? kOk : kNoMatchingCertificate;
}

int addIdentity(const Identity& identity) {
    const std::string der = identity.certificateDer();
    std::string key = identity.keyPem();
    // 5003 covers both an identity without certificate or key and a failed write.
    if (der.empty() || key.empty()) return 5003;
    // The file name is the SHA-256 of the certificate, so adding the same certificate twice
    // overwrites the same pair of files.
    const std::string id = sha256Hex(der);
    const char separator = platform::pathSeparator();
    // The key is written first, and the certificate only if that succeeded. Because
    // findCertificates lists certificates, a certificate never shows up without its key file. A
    // failed certificate write can, however, leave the key file behind.
    const bool written = writePrivate(keysFolder() + separator + id + ".key", key) &&
                         writePrivate(certificatesFolder() + separator + id + ".crt", pemOf(der, "CERTIFICATE"));
    platform::wipeMemory(&key[0], key.size());
    return written ? kOk : 5003;
}

bool removeEntry(const StoreEntry& entry) {
    const char separator = platform::pathSeparator();
    // The key's deletion result is ignored; the return value reflects only the certificate, whose
    // absence removes the entry from findCertificates.
    platform::deleteFile(keysFolder() + separator + entry.id + ".key");
    return platform::deleteFile(certificatesFolder() + separator + entry.file);
}

int createRequest(const std::string& subject, const std::string& algorithm, std::string& request) {
    // Compared lowercased: "EC", "ECDSA" and "ec" all contain "ec" and pick P-256, and so does the
    // EC public-key OID given literally. "RSA" and any other value pick RSA-2048.
    std::string name = algorithm;
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool ec = name.find("ec") != std::string::npos ||
                    algorithm == "1.2.840.10045.2.1";
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crq_t crq = nullptr;
    gnutls_privkey_t signer = nullptr;
    int result = kSigningFailed;
    gnutls_datum_t der = {nullptr, 0}, pem = {nullptr, 0};
    unsigned char id[64];
    size_t idSize = sizeof(id);
    // One chain of GnuTLS calls: the first nonzero return skips the rest and leaves result at
    // kSigningFailed. The cleanup below frees only what was created, because each handle starts
    // null and gnutls_free accepts null data.
    if (gnutls_x509_privkey_init(&key) == 0 &&
        gnutls_x509_privkey_generate2(key, ec ? GNUTLS_PK_ECDSA : GNUTLS_PK_RSA,
                                      ec ? GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1) : 2048, 0,
                                      nullptr, 0) == 0 &&
        gnutls_x509_crq_init(&crq) == 0 && gnutls_x509_crq_set_dn(crq, subject.c_str(), nullptr) == 0 &&
        gnutls_x509_crq_set_key(crq, key) == 0 &&
        gnutls_x509_crq_set_key_usage(crq, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_NON_REPUDIATION) == 0 &&
        gnutls_privkey_init(&signer) == 0 &&
        gnutls_privkey_import_x509(signer, key, GNUTLS_PRIVKEY_IMPORT_COPY) == 0 &&
        gnutls_x509_crq_privkey_sign(crq, signer, GNUTLS_DIG_SHA256, 0) == 0 &&
        gnutls_x509_crq_export2(crq, GNUTLS_X509_FMT_DER, &der) == 0 &&
        gnutls_x509_privkey_get_key_id(key, GNUTLS_KEYID_USE_SHA256, id, &idSize) == 0 &&
        gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &pem) == 0) {
        std::string keyPem(reinterpret_cast<char*>(pem.data), pem.size);
        // The request is handed out only after its key is on disk. If writing the key fails, the
        // caller gets 5003 and no request, so no certificate can be issued for a key that was
        // lost.
        if (writePrivate(pendingFolder() + platform::pathSeparator() + hexOf(id, idSize) + ".key", keyPem)) {
            request.assign(reinterpret_cast<char*>(der.data), der.size);
            result = kOk;
        } else {
            result = 5003;
        }
        // Both the std::string copy and the GnuTLS buffer hold the plain key; both are wiped
        // before they are freed.
        platform::wipeMemory(&keyPem[0], keyPem.size());
        platform::wipeMemory(pem.data, pem.size);
    }
    gnutls_free(der.data);
    gnutls_free(pem.data);
    if (signer) gnutls_privkey_deinit(signer);
    if (crq) gnutls_x509_crq_deinit(crq);
    if (key) gnutls_x509_privkey_deinit(key);
    return result;
}

// Only the first candidate whose pending key exists and loads with it decides the result; later
// candidates are not tried. The pending key is deleted only after addIdentity succeeded, so a
// failed add can be retried with the same certificate.
int acceptCertificate(const std::string& text) {
    std::vector<std::string> candidates;
    std::string der;
    if (certificateFromText(text, der)) {
        candidates.push_back(der);
    } else {
        // A PKCS#7 certificate list, as a CA often answers.
        std::string compact;
        // Line breaks, carriage returns and spaces are removed, and any PEM armour is cut away.
        // What remains is the Base64 body handed to the decoder.
        for (char c : text)
            if (c != '\n' && c != '\r' && c != ' ') compact += c;
        const std::size_t begin = compact.find("-----BEGIN");
        if (begin != std::string::npos) {
            const std::size_t start = compact.find("-----", begin + 10) + 5;
            compact = compact.substr(start, compact.find("-----END") - start);
        }
        std::size_t length = 0;
        // The decoder's buffer is released with free after its bytes have been copied for
        // cmsCertificates.
        unsigned char* bytes = decodeEscapedBase64(compact.c_str(), &length);
        if (bytes) cmsCertificates(std::string(reinterpret_cast<char*>(bytes), length), candidates);
        std::free(bytes);
    }
    // Neither a single certificate nor a PKCS#7 list with certificates was found.
    if (candidates.empty()) return kBadCertificate;
    const char separator = platform::pathSeparator();
    for (const auto& certificate : candidates) {
        const std::string pending = pendingFolder() + separator + keyIdOf(certificate) + ".key";
        std::string key;
        if (!readPrivate(pending, key)) continue;
        Identity identity;
        const int loaded = identity.loadKeyAndCertificate(certificate, key);
        platform::wipeMemory(&key[0], key.size());
        if (loaded != kOk) continue;
        const int added = addIdentity(identity);
        if (added == kOk) platform::deleteFile(pending);
        return added;
    }
    return kNoMatchingCertificate;
}

} // namespace signing
