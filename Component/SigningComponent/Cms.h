// The component's cryptography on GnuTLS: PKCS#12 identities, CMS (PKCS#7) signed data and
// raw signatures, and their verification. Bytes travel as std::string; no COM here.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace signing {

// The component's error codes for these operations (read by a page through GetErrorCode).
enum Error : int {
    kOk = 0,
    kBadCertificate = 5002,
    kBadPkcs12 = 5007,         // not PKCS#12 data, or not its password
    kNoMatchingCertificate = 5008,
    kSigningFailed = 5009,
    kSignatureInvalid = 5010,  // the signature or the content it covers was changed
    kNotASignature = 5011,
    kUnsupportedAlgorithm = 5012,
    kWrongPin = 5017,          // the token refused the PIN
    kNoToken = 5018,           // no token of that name (only tokens p11-kit knows are used)
};

// Digest numbers of iHashalg / iHashFlags: 0 and 2 SHA-256, 3 SHA-384, 4 SHA-512. SHA-1 (1)
// and anything else are refused.
bool digestFromNumber(int number, int& gnutlsDigest);

// A private key with its certificate (and the rest of the chain the file carried).
class Identity {
  public:
    Identity();
    ~Identity();
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;

    // Opens DER PKCS#12 data with its password (the MAC is checked first). kOk or kBadPkcs12.
    int loadPkcs12(const std::string& der, const std::string& password);
    // A DER certificate and its PEM private key (PKCS#8 or the key type's own form).
    int loadKeyAndCertificate(const std::string& certificateDer, const std::string& keyPem);
    // A DER certificate and the PKCS#11 URL of its private key on a token, logged into with the
    // PIN (tried once); kOk, kWrongPin or kBadCertificate.
    int loadTokenKey(const std::string& certificateDer, const std::string& keyUrl, const std::string& pin);
    // The private key as unencrypted PKCS#8 PEM (for the user's store).
    std::string keyPem() const;
    // "subject (issued by issuer, valid until YYYY-MM-DD)", for the user.
    std::string description() const;
    // The key and its certificate as PKCS#12 (AES-256 with PBKDF2, a SHA-256 MAC), DER.
    std::string exportPkcs12(const std::string& password, int& error) const;
    // The certificates the file holds, the key's own first.
    std::size_t certificateCount() const;
    // Whether the key's certificate has the subject part (any case; empty matches) and the
    // key usage bits (0: any; a certificate without the extension allows every usage).
    bool matches(const std::string& subjectPart, int keyUsage) const;
    std::string certificateDer() const;
    std::string subject() const;

    // CMS SignedData (DER) over data: the signer certificate, a signing time and the digest;
    // the content included unless detached. Empty (error set) on failure.
    std::string signCms(const std::string& data, bool detached, int digest, int& error) const;
    // A raw signature: PKCS#1 v1.5 for RSA, DER ECDSA for EC keys.
    std::string signRaw(const std::string& data, int digest, int& error) const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

struct Verified {
    std::string signerSubject;
    std::string signerCertificateDer;
    std::string content; // the signed content (given back for a detached signature)
    std::string encryptedDigest; // the signer's signature value
};
// Verifies the first signer of CMS SignedData (DER) with the certificate it carries; detached
// data is given when the signature holds none. kOk, kNotASignature, kBadCertificate or
// kSignatureInvalid.
int verifyCms(const std::string& der, const std::string* detachedData, Verified& out);
// The certificates a SignedData carries, in its order (DER each); kNotASignature.
int cmsCertificates(const std::string& der, std::vector<std::string>& out);
// The first signer's signature value, unverified; kNotASignature.
int signatureValue(const std::string& der, std::string& out);
// Whether the DER certificate is valid at the time (seconds since 1970; 0: any), has the subject
// and issuer parts (any case; empty matches) and the key usage bits (0: any).
bool certificateAccepts(const std::string& der, const std::string& subjectPart, int keyUsage,
                        long long atTime, const std::string& issuerPart = std::string());
// The SHA-256 identifier of the DER certificate's public key, in hexadecimal; empty when it is
// not a certificate. A key waiting for its certificate is filed under the same identifier.
std::string keyIdOf(const std::string& der);
std::string hexOf(const unsigned char* bytes, std::size_t length);
// SignedData (DER) made from a raw signature over the data (SHA-256, as the raw signing members
// make it) and the signer's certificate, without signed attributes, so the raw signature is the
// signature over the content; checked before it is answered. kOk, kBadCertificate or
// kSignatureInvalid.
int composeCms(const std::string& certificateDer, const std::string& rawSignature,
               const std::string& data, bool detached, std::string& out);
// Verifies a raw signature with the certificate's public key: kOk or kSignatureInvalid.
int verifyRaw(const std::string& certificateDer, const std::string& data,
              const std::string& signature, int digest);

// The SHA-256 of the bytes, in lower-case hexadecimal.
std::string sha256Hex(const std::string& bytes);

// A certificate text (PEM, or Base64 of DER) as DER; false when it is none.
bool certificateFromText(const std::string& text, std::string& der);
// The subject of a DER certificate, in RFC 4514 form.
std::string subjectOf(const std::string& der);
// One field of the subject ("CN", "O", "OU", "C", "L", "ST", "E", "SN"); empty when it has none.
std::string subjectField(const std::string& der, const std::string& field);

} // namespace signing
