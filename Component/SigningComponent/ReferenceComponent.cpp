// The reference signing component: an in-process server of ISigningComponent. It serves
// the properties, its version and error code, Base64/PEM coding, certificate reading (on
// GnuTLS) and small file tasks; every other member answers E_NOTIMPL. A page reaches files
// only inside the component's own folder and its temporary folder.
#include "Component/SigningComponent/Cms.h"
#include "Component/SigningComponent/ConsentRequest.h"
#include "Component/SigningComponent/Grants.h"
#include "Component/SigningComponent/Store.h"
#include "Component/SigningComponent/Symmetric.h"
#include "Component/SigningComponent/Token.h"
#include "Component/SigningComponentBase.h"

#include "VelantoUtil/Language.h"
#include "VelantoUtil/Log.h"
#include "VelantoUtil/Tool.h"
#include "VelantoUtil/platform/Platform.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace {

const char kComponentVersion[] = "1.0.0.1";

// The component's own error codes, read by a page through GetErrorCode.
enum ComponentError : int {
    kOk = 0,
    kNotAvailable = 5001,
    kBadCertificate = 5002,
    kFileError = 5003,
    kBadEncoding = 5004,
    kMissingArgument = 5005,
    kOutOfMemory = 5006,
    // 5007 to 5012: signing::Error; 5013, 5014: signing::SymmetricError.
    kRefused = 5015,   // the user refused, or did not answer within two minutes
    kCannotAsk = 5016, // there is no display to ask the user on
    kBusy = 5019,      // another dialog of the user's is open: one page's dialog never waits on another's
};

// One consent dialog at a time for the user, whichever page and program asks.
const char kDialogMutex[] = "KestovaSigningConsent";
// A dialog ends itself, unanswered, after two minutes; one that hangs is ended a little later.
constexpr std::uint32_t kDialogDeadlineMs = 150000;

// Flag bits of the signing and verification members.
constexpr int kFlagDetached = 0x1;   // the signature does not carry the content
constexpr int kFlagBase64Data = 0x10; // data (and content answered) are Base64 of bytes

std::string utf8(BSTR text) {
    return utf8FromBstr(text);
}

std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string withoutBlanks(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out += c;
    return out;
}

std::string base64(const std::string& bytes) {
    char* encoded =
        base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string out = encoded ? encoded : "";
    std::free(encoded);
    return out;
}

// Strict Base64: blanks ignored, anything else outside the alphabet refused.
bool unbase64(const std::string& text, std::string& bytes) {
    const std::string compact = withoutBlanks(text);
    size_t end = compact.size();
    while (end > 0 && compact[end - 1] == '=')
        --end;
    if (compact.size() % 4 == 1 || compact.size() - end > 2) return false;
    for (size_t i = 0; i < end; ++i) {
        const char c = compact[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
    }
    size_t length = 0;
    unsigned char* decoded = decodeEscapedBase64(compact.c_str(), &length);
    if (!decoded) return false;
    bytes.assign(reinterpret_cast<char*>(decoded), length);
    std::free(decoded);
    return true;
}

std::string hex(const unsigned char* bytes, size_t length) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xF];
    }
    return out;
}

// "YYYY/MM/DD HH:MM:SS" in UTC, from days since the epoch by the civil calendar.
std::string utcText(std::time_t seconds) {
    long long days = seconds / 86400, rest = seconds % 86400;
    if (rest < 0) rest += 86400, --days;
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long mp = (5 * dayOfYear + 2) / 153;
    const long long day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yearOfEra + era * 400 + (month <= 2);
    char text[96];
    std::snprintf(text, sizeof(text), "%04lld/%02lld/%02lld %02lld:%02lld:%02lld", year, month, day,
                  rest / 3600, rest / 60 % 60, rest % 60);
    return text;
}

class Certificate {
  public:
    Certificate() { gnutls_x509_crt_init(&crt_); }
    ~Certificate() {
        if (crt_) gnutls_x509_crt_deinit(crt_);
    }
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;

    // PEM, or Base64 of DER.
    bool load(const std::string& text) {
        std::string der;
        if (!crt_ || !signing::certificateFromText(text, der)) return false;
        gnutls_datum_t datum = {reinterpret_cast<unsigned char*>(&der[0]),
                                static_cast<unsigned>(der.size())};
        return gnutls_x509_crt_import(crt_, &datum, GNUTLS_X509_FMT_DER) == 0;
    }
    gnutls_x509_crt_t get() const { return crt_; }

  private:
    gnutls_x509_crt_t crt_ = nullptr;
};

std::string takeDatum(gnutls_datum_t& datum) {
    std::string out(reinterpret_cast<char*>(datum.data), datum.size);
    gnutls_free(datum.data);
    return out;
}

using signing::dataFolder;
using signing::tempFolder;
using signing::keysFolder;

std::string storeFolder() {
    return signing::certificatesFolder();
}

// The properties' storage and accessors come from the member table.
#define VELANTO_FIELD_TEXT BSTR
#define VELANTO_FIELD_INT int
#define VELANTO_NO_METHOD(...)

class ReferenceComponent final : public SigningComponentBase<ReferenceComponent>, public IPageOrigin {
  public:
    // The store's folders exist before any page call, so no page can take their names first.
    ReferenceComponent() : language_(languageForLocale(platform::userLocaleName())) {
        signing::prepareStore();
    }
    ~ReferenceComponent() {
#define VELANTO_RELEASE(getOrder, putOrder, name, ...) release(property_##name);
        VELANTO_SIGNING_MEMBERS(VELANTO_NO_METHOD, VELANTO_RELEASE)
#undef VELANTO_RELEASE
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (object && riid == IID_IPageOrigin) {
            *object = static_cast<IPageOrigin*>(this);
            AddRef();
            return S_OK;
        }
        return SigningComponentBase::QueryInterface(riid, object);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return SigningComponentBase::AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return SigningComponentBase::Release(); }

    // The first origin stays: the page must never be able to rename itself.
    HRESULT STDMETHODCALLTYPE SetPageOrigin(BSTR origin) override {
        if (originSet_) return S_FALSE;
        originSet_ = true;
        origin_ = signing::normalizedOrigin(utf8(origin));
        note("Page origin: ", origin_.empty() ? "unknown" : origin_);
        return S_OK;
    }

    // Every member not overridden below: GetErrorCode then tells the page so.
    HRESULT unserved() {
        error_ = kNotAvailable;
        return E_NOTIMPL;
    }

    // ---- Properties: each stores what its put accessor was given ----
#define VELANTO_ACCESSORS(getOrder, putOrder, name, kind, ...)                                     \
    HRESULT STDMETHODCALLTYPE get_##name(VELANTO_FIELD_##kind* value) override {                   \
        return get(property_##name, value);                                                        \
    }                                                                                              \
    HRESULT STDMETHODCALLTYPE put_##name(VELANTO_FIELD_##kind value) override {                    \
        return put(property_##name, value);                                                        \
    }
    VELANTO_SIGNING_MEMBERS(VELANTO_NO_METHOD, VELANTO_ACCESSORS)
#undef VELANTO_ACCESSORS

    // ---- Version and error ----
    HRESULT STDMETHODCALLTYPE GetErrorCode(int* result) override {
        if (!result) return E_POINTER;
        *result = error_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Qv_GETVersion(int, BSTR* result) override {
        return answer(result, kComponentVersion);
    }

    // ---- Base64 and PEM ----
    HRESULT STDMETHODCALLTYPE QvXCAPIEncode(BSTR data, VARIANT title, BSTR* result) override {
        const std::string pemTitle = titleOf(title);
        if (pemTitle.empty()) return answer(result, base64(utf8(data)));
        return answer(result, signing::pemOf(utf8(data), pemTitle.c_str()));
    }
    HRESULT STDMETHODCALLTYPE QvXCAPIDecode(BSTR encoded, VARIANT title, BSTR* result) override {
        std::string text = utf8(encoded);
        const std::string pemTitle = titleOf(title);
        const size_t begin = text.find("-----BEGIN ");
        if (begin != std::string::npos) {
            const size_t labelEnd = text.find("-----", begin + 11);
            const size_t bodyStart = labelEnd == std::string::npos ? labelEnd : labelEnd + 5;
            const std::string label =
                labelEnd == std::string::npos ? "" : text.substr(begin + 11, labelEnd - begin - 11);
            const size_t end = text.find("-----END " + label + "-----", bodyStart);
            if (bodyStart == std::string::npos || end == std::string::npos ||
                (!pemTitle.empty() && label != pemTitle))
                return fail(result, kBadEncoding);
            text = text.substr(bodyStart, end - bodyStart);
        }
        std::string bytes;
        if (!unbase64(text, bytes)) return fail(result, kBadEncoding);
        return answer(result, bytes);
    }

    // ---- Certificates ----
    HRESULT STDMETHODCALLTYPE QvCAPICertGetSubject(BSTR cert, int, BSTR* result) override {
        return withCertificate(cert, result, [](gnutls_x509_crt_t crt, std::string& out) {
            gnutls_datum_t dn = {nullptr, 0};
            if (gnutls_x509_crt_get_dn3(crt, &dn, 0) != 0) return false;
            out = takeDatum(dn);
            return true;
        });
    }
    HRESULT STDMETHODCALLTYPE QvCAPICertGetIssuer(BSTR cert, int, BSTR* result) override {
        return withCertificate(cert, result, [](gnutls_x509_crt_t crt, std::string& out) {
            gnutls_datum_t dn = {nullptr, 0};
            if (gnutls_x509_crt_get_issuer_dn3(crt, &dn, 0) != 0) return false;
            out = takeDatum(dn);
            return true;
        });
    }
    HRESULT STDMETHODCALLTYPE QvCAPICertGetNotBefore(BSTR cert, int, BSTR* result) override {
        return withCertificate(cert, result, [](gnutls_x509_crt_t crt, std::string& out) {
            std::time_t at = gnutls_x509_crt_get_activation_time(crt);
            if (at == static_cast<std::time_t>(-1)) return false;
            out = utcText(at);
            return true;
        });
    }
    HRESULT STDMETHODCALLTYPE QvCAPICertGetNotAfter(BSTR cert, int, BSTR* result) override {
        return withCertificate(cert, result, [](gnutls_x509_crt_t crt, std::string& out) {
            std::time_t at = gnutls_x509_crt_get_expiration_time(crt);
            if (at == static_cast<std::time_t>(-1)) return false;
            out = utcText(at);
            return true;
        });
    }
    HRESULT STDMETHODCALLTYPE QvXCAPICertGetSerialNumber(BSTR cert, int, BSTR* result) override {
        return withCertificate(cert, result, [](gnutls_x509_crt_t crt, std::string& out) {
            unsigned char serial[64];
            size_t size = sizeof(serial);
            if (gnutls_x509_crt_get_serial(crt, serial, &size) != 0) return false;
            out = hex(serial, size);
            return true;
        });
    }
    // iFlags 1 asks for SHA-1; anything else SHA-256.
    HRESULT STDMETHODCALLTYPE QvCAPICertGetDigest(BSTR cert, int flags, BSTR* result) override {
        return withCertificate(cert, result, [flags](gnutls_x509_crt_t crt, std::string& out) {
            unsigned char digest[64];
            size_t size = sizeof(digest);
            const auto algorithm = flags == 1 ? GNUTLS_DIG_SHA1 : GNUTLS_DIG_SHA256;
            if (gnutls_x509_crt_get_fingerprint(crt, algorithm, digest, &size) != 0) return false;
            out = hex(digest, size);
            return true;
        });
    }
    // Base64 of the DER SubjectPublicKeyInfo.
    HRESULT STDMETHODCALLTYPE QvCAPICertGetPublicKey(BSTR cert, int, BSTR* result) override {
        return withCertificate(cert, result, [](gnutls_x509_crt_t crt, std::string& out) {
            gnutls_pubkey_t key = nullptr;
            if (gnutls_pubkey_init(&key) != 0) return false;
            gnutls_datum_t der = {nullptr, 0};
            bool ok = gnutls_pubkey_import_x509(key, crt, 0) == 0 &&
                      gnutls_pubkey_export2(key, GNUTLS_X509_FMT_DER, &der) == 0;
            if (ok) out = base64(takeDatum(der));
            gnutls_pubkey_deinit(key);
            return ok;
        });
    }
    // The subjects of the certificates in the user's store, filtered by a part of the
    // subject when one is given (ignoring case).
    HRESULT STDMETHODCALLTYPE QvXCAPIGetCertsEx(BSTR, BSTR subject, int, int, int,
                                                VARIANT* result) override {
        if (!result) return E_POINTER;
        const int allowed = allowPage();
        if (allowed != kOk) return noList(result, allowed);
        std::vector<std::string> subjects;
        for (const auto& entry : signing::findCertificates(utf8(subject), std::string(), 0, 0))
            subjects.push_back(signing::subjectOf(entry.certificateDer));
        return list(result, subjects);
    }

    // ---- Folders and files ----
    // The component's temporary folder, where a page may write; it ends with a separator.
    HRESULT STDMETHODCALLTYPE QvGetTempPath(BSTR* result) override {
        const std::string folder = tempFolder();
        if (folder.empty() || !platform::makePrivateFolder(folder)) return fail(result, kFileError);
        return answer(result, folder + platform::pathSeparator());
    }
    HRESULT STDMETHODCALLTYPE QvGetMyDocumentsPath(BSTR* result) override {
        std::string dir;
        if (!platform::documentsDir(dir)) return fail(result, kFileError);
        return answer(result, dir);
    }
    HRESULT STDMETHODCALLTYPE QvCAPI_ReadFile(BSTR path, int, BSTR* result) override {
        const std::string file = utf8(path);
        if (file.empty()) return fail(result, kMissingArgument);
        const std::string folder = confiningFolder(file);
        std::string bytes;
        if (folder.empty() || !platform::readConfinedFile(folder, file, bytes))
            return fail(result, kFileError);
        return answer(result, base64(bytes));
    }
    // Answers 0 when written, else the error code (also kept for GetErrorCode).
    HRESULT STDMETHODCALLTYPE QvCAPI_WriteFile(BSTR data, BSTR path, int, int* result) override {
        if (!result) return E_POINTER;
        const std::string file = utf8(path);
        std::string bytes;
        if (file.empty())
            error_ = kMissingArgument;
        else if (!unbase64(utf8(data), bytes))
            error_ = kBadEncoding;
        else {
            const std::string folder = confiningFolder(file);
            error_ = !folder.empty() && platform::makePrivateFolder(folder) &&
                             platform::writeConfinedFile(folder, file, bytes)
                         ? kOk
                         : kFileError;
        }
        *result = error_;
        return S_OK;
    }

    // ---- PKCS#12 signing: the page holds the key file and its password ----
    HRESULT STDMETHODCALLTYPE QvCAPI_PFXSign2(BSTR sB64PFX, BSTR strPasswd, BSTR bData, int iFlags,
                                              int iKeyUsage, BSTR* result) override {
        std::string pfx;
        if (!unbase64(utf8(sB64PFX), pfx) || pfx.empty()) return fail(result, kBadEncoding);
        return signCms(pfx, strPasswd, std::string(), bData, iFlags, 0, iKeyUsage, result);
    }
    HRESULT STDMETHODCALLTYPE QvCAPI_PFXSign(BSTR path, BSTR strPasswd, BSTR data, int iFlags,
                                             int iKeyUsage, BSTR* result) override {
        std::string pfx;
        const int read = readPageFile(path, pfx);
        if (read != kOk) return fail(result, read);
        return signCms(pfx, strPasswd, std::string(), data, iFlags, 0, iKeyUsage, result);
    }
    HRESULT STDMETHODCALLTYPE CAPI_PFXSign(BSTR path, BSTR strPasswd, BSTR bData, int iFlags,
                                           int iHashFlags, int iKeyUsage, BSTR* result) override {
        std::string pfx;
        const int read = readPageFile(path, pfx);
        if (read != kOk) return fail(result, read);
        return signCms(pfx, strPasswd, std::string(), bData, iFlags, iHashFlags, iKeyUsage, result);
    }
    HRESULT STDMETHODCALLTYPE QvCAPI_PFXSignEx(BSTR path, BSTR password, BSTR subject, BSTR bData,
                                               int iSignFlags, int iKeyUsage, int,
                                               BSTR* result) override {
        std::string pfx;
        const int read = readPageFile(path, pfx);
        if (read != kOk) return fail(result, read);
        return signCms(pfx, password, utf8(subject), bData, iSignFlags, 0, iKeyUsage, result);
    }
    // Answers 0 or the error code; the signature and certificate are then read with
    // QvCAPIGetRtnSignature and QvCAPIGetRtnCert.
    HRESULT STDMETHODCALLTYPE QvCAPI_PFXPureSign(BSTR path, BSTR strPasswd, BSTR bData, int iFlags,
                                                 int iHashalg, int iKeyUsage, int* result) override {
        if (!result) return E_POINTER;
        std::string pfx, data;
        int error = readPageFile(path, pfx);
        if (error == kOk) error = dataOf(bData, iFlags, data);
        if (error != kOk) return number(result, error);
        return answerRaw(data, iHashalg, pfxKey(pfx, utf8(strPasswd), std::string(), iKeyUsage), result);
    }
    HRESULT STDMETHODCALLTYPE QvCAPI_GetPFXCertCount(BSTR path, BSTR strPasswd, int* result) override {
        if (!result) return E_POINTER;
        std::string pfx;
        signing::Identity identity;
        int error = readPageFile(path, pfx);
        if (error == kOk) error = identity.loadPkcs12(pfx, utf8(strPasswd));
        *result = error == kOk ? static_cast<int>(identity.certificateCount()) : 0;
        error_ = error;
        return S_OK;
    }
    // 0 when the file opens with the password and its certificate matches; else the code.
    HRESULT STDMETHODCALLTYPE QvCAPI_CheckPFX(BSTR sB64PFX, BSTR strPasswd, BSTR strSubject, int,
                                              int iKeyUsage, int* result) override {
        if (!result) return E_POINTER;
        std::string pfx;
        signing::Identity identity;
        const int error = !unbase64(utf8(sB64PFX), pfx) || pfx.empty()
                              ? kBadEncoding
                              : openIdentity(identity, pfx, utf8(strPasswd), utf8(strSubject), iKeyUsage);
        return number(result, error);
    }
    HRESULT STDMETHODCALLTYPE QvCAPIP12XGetUserCertificate(BSTR strPwd, BSTR strFilePath,
                                                           BSTR strFileName, BSTR* result) override {
        std::string folder = utf8(strFilePath);
        if (!folder.empty() && !platform::isPathSeparator(folder.back()))
            folder += platform::pathSeparator();
        std::string pfx;
        BSTR path = bstrFromUtf8((folder + utf8(strFileName)).c_str());
        const int read = readPageFile(path, pfx);
        SysFreeString(path);
        if (read != kOk) return fail(result, read);
        signing::Identity identity;
        const int error = identity.loadPkcs12(pfx, utf8(strPwd));
        if (error != kOk) return fail(result, error);
        return answer(result, base64(identity.certificateDer()));
    }
    HRESULT STDMETHODCALLTYPE QvCAPIGetRtnSignature(BSTR* result) override {
        return answer(result, lastSignature_);
    }
    HRESULT STDMETHODCALLTYPE QvCAPIGetRtnCert(BSTR* result) override {
        return answer(result, lastCertificate_);
    }
    HRESULT STDMETHODCALLTYPE GetSignRtnContent(BSTR* result) override {
        return answer(result, lastContent_);
    }

    // ---- Verification: 0 for a valid signature, else the error code ----
    HRESULT STDMETHODCALLTYPE QvCAPIVerify(BSTR strSignature, BSTR bData, BSTR strSubject, int flags,
                                           int iKeyUsage, int nTime, int* result) override {
        return verify(strSignature, bData, strSubject, flags, iKeyUsage, nTime, result);
    }
    // The signed bytes are the data's UTF-8 form; another code page is refused.
    HRESULT STDMETHODCALLTYPE QvCAPIVerifyEx2(BSTR strSignature, BSTR bData, BSTR signcodepage,
                                              BSTR strSubject, int flags, int iKeyUsage, int nTime,
                                              int* result) override {
        if (!isUtf8CodePage(signcodepage)) {
            if (!result) return E_POINTER;
            return number(result, signing::kUnsupportedAlgorithm);
        }
        return verify(strSignature, bData, strSubject, flags, iKeyUsage, nTime, result);
    }
    // strSubject is the signer's certificate (PEM or Base64 of DER).
    HRESULT STDMETHODCALLTYPE QvCAPIPureVerify(BSTR strSignature, BSTR strData, BSTR strSubject,
                                               int iFlags, int iHashalg, int iKeyUsage,
                                               int* result) override {
        if (!result) return E_POINTER;
        std::string signature, data, certificate;
        int digest = 0;
        int error = unbase64(utf8(strSignature), signature) ? dataOf(strData, iFlags, data) : kBadEncoding;
        if (error == kOk && !signing::certificateFromText(utf8(strSubject), certificate))
            error = kBadCertificate;
        if (error == kOk && !signing::digestFromNumber(iHashalg, digest))
            error = signing::kUnsupportedAlgorithm;
        if (error == kOk && !signing::certificateAccepts(certificate, std::string(), iKeyUsage, 0))
            error = signing::kNoMatchingCertificate;
        if (error == kOk) error = signing::verifyRaw(certificate, data, signature, digest);
        return number(result, error);
    }
    // The content of an attached signature, once it verifies.
    HRESULT STDMETHODCALLTYPE QvCAPIGetVerifiedContent(BSTR pkcs7signature, BSTR, int flags,
                                                       BSTR* result) override {
        std::string content;
        const int error = verifiedContent(pkcs7signature, content);
        if (error != kOk) return fail(result, error);
        return answer(result, (flags & kFlagBase64Data) ? base64(content) : content);
    }
    HRESULT STDMETHODCALLTYPE QvCAPIVerifiedContent2File(BSTR pkcs7signature, BSTR, int,
                                                         BSTR outfile, int* result) override {
        if (!result) return E_POINTER;
        std::string content;
        int error = verifiedContent(pkcs7signature, content);
        if (error == kOk) error = writePageFile(outfile, content);
        return number(result, error);
    }
    HRESULT STDMETHODCALLTYPE QvCAPI_PKCS7GetSignerCert(BSTR pkcs7signature, int index, int,
                                                        BSTR* result) override {
        return certificateOf(pkcs7signature, index, result);
    }
    HRESULT STDMETHODCALLTYPE QvXCAPIPKCS7GetUserCertificate(BSTR p7cert, BSTR* result) override {
        return certificateOf(p7cert, 0, result);
    }
    HRESULT STDMETHODCALLTYPE QvCAPIPKCS7GetEncryptedDigest(BSTR pkcs7signature, int,
                                                            BSTR* result) override {
        std::string der, value;
        if (!signatureFromText(utf8(pkcs7signature), der)) return fail(result, kBadEncoding);
        const int error = signing::signatureValue(der, value);
        if (error != kOk) return fail(result, error);
        return answer(result, base64(value));
    }
    // SignedData from a raw signature (Base64, SHA-256 over the data, as QvCAPIPureSign makes it)
    // and the signer's certificate; checked before it is answered.
    HRESULT STDMETHODCALLTYPE QvCAPIComposePKCS7(BSTR strCert, BSTR B64RawSignature, BSTR bData, int iFlags,
                                                 BSTR* result) override {
        std::string certificate, signature, data, composed;
        if (!signing::certificateFromText(utf8(strCert), certificate)) return fail(result, kBadCertificate);
        if (!unbase64(utf8(B64RawSignature), signature)) return fail(result, kBadEncoding);
        int error = dataOf(bData, iFlags, data);
        if (error == kOk)
            error = signing::composeCms(certificate, signature, data, (iFlags & kFlagDetached) != 0, composed);
        return error == kOk ? answer(result, base64(composed)) : fail(result, error);
    }
    HRESULT STDMETHODCALLTYPE GetVerifyRtnSignerInfo(BSTR* result) override {
        return answer(result, lastSigner_);
    }
    HRESULT STDMETHODCALLTYPE GetVerifyRtnCert(BSTR* result) override {
        return answer(result, lastSignerCertificate_);
    }

    // ---- The user's certificate store: keys enter it and sign from it only when the user
    // says so in the component's dialog ----
    HRESULT STDMETHODCALLTYPE QvCAPIPFXImportSC(BSTR sBases64PFXFile, BSTR strPasswd, BSTR, int,
                                                int* result) override {
        if (!result) return E_POINTER;
        std::string pfx;
        signing::Identity identity;
        int error = unbase64(utf8(sBases64PFXFile), pfx) && !pfx.empty() ? kOk : kBadEncoding;
        if (error == kOk) error = identity.loadPkcs12(pfx, utf8(strPasswd));
        if (error == kOk) error = askUser(consent::Kind::Add, identity.description());
        if (error == kOk) error = signing::addIdentity(identity);
        return number(result, error);
    }
    HRESULT STDMETHODCALLTYPE QvCAPISign(BSTR bData, BSTR Subject, int flags, int iKeyUsage,
                                         BSTR* result) override {
        std::string data;
        const int error = dataOf(bData, flags, data);
        if (error != kOk) return fail(result, error);
        return signWith(std::string(), std::string(), data, utf8(Subject), std::string(), flags, 0, iKeyUsage, result);
    }
    // With strProvider empty these sign with the user's store; a token provider is not served yet.
    HRESULT STDMETHODCALLTYPE QvCAPISignEx(BSTR strData, BSTR strSubject, BSTR strProvider, BSTR strPin,
                                           int iFlags, int iKeyUsage, BSTR* result) override {
        return CAPISign(strData, nullptr, strSubject, nullptr, strProvider, strPin, iFlags, 0, iKeyUsage,
                        result);
    }
    HRESULT STDMETHODCALLTYPE QvCAPIAuth(BSTR strData, BSTR strSubject, BSTR strProvider, BSTR strPin,
                                         int iFlags, int iKeyUsage, BSTR* result) override {
        return QvCAPISignEx(strData, strSubject, strProvider, strPin, iFlags, iKeyUsage, result);
    }
    HRESULT STDMETHODCALLTYPE QvCAPISignEx2(BSTR strData, BSTR signcodepage, BSTR strSubject,
                                            BSTR bstrIssuerSubject, BSTR strProvider, BSTR strPin, int iFlags,
                                            int iKeyUsage, BSTR* result) override {
        return CAPISign(strData, signcodepage, strSubject, bstrIssuerSubject, strProvider, strPin, iFlags,
                        0, iKeyUsage, result);
    }
    // The certificate also chosen by a part of its issuer, and the hash by iHashFlag.
    HRESULT STDMETHODCALLTYPE CAPISign(BSTR strData, BSTR signcodepage, BSTR strSubject, BSTR bstrIssuer,
                                       BSTR strProvider, BSTR strPin, int iFlags, int iHashFlag, int iKeyUsage,
                                       BSTR* result) override {
        if (!isUtf8CodePage(signcodepage)) return fail(result, signing::kUnsupportedAlgorithm);
        std::string data;
        const int error = dataOf(strData, iFlags, data);
        if (error != kOk) return fail(result, error);
        return signWith(utf8(strProvider), utf8(strPin), data, utf8(strSubject), utf8(bstrIssuer), iFlags,
                        iHashFlag, iKeyUsage, result);
    }
    // The bytes of a file the page may reach.
    HRESULT STDMETHODCALLTYPE QvCAPIFileSign(BSTR bFilePath, BSTR bSubject, BSTR bProvider, BSTR bPin,
                                             int iFlags, int iKeyUsage, BSTR* result) override {
        std::string data;
        const int error = readPageFile(bFilePath, data);
        if (error != kOk) return fail(result, error);
        return signWith(utf8(bProvider), utf8(bPin), data, utf8(bSubject), std::string(), iFlags, 0, iKeyUsage,
                        result);
    }
    // The user chooses a file in the component's dialog; the page may then read or write that
    // file (and no other outside the component's folders). An initFile makes it a save dialog.
    HRESULT STDMETHODCALLTYPE QvCAPI_GetFilePath(BSTR title, BSTR fileDesc, BSTR fileType, BSTR initPath,
                                                 BSTR initFile, BSTR* result) override {
        int error = allowPage();
        if (error != kOk) return fail(result, error);
        // The page's folder is not taken: the dialog starts in the user's documents.
        (void)initPath;
        consent::Request request;
        request.kind = consent::Kind::File;
        request.save = !utf8(initFile).empty();
        request.pageTitle = utf8(title);
        request.filterName = utf8(fileDesc);
        request.patterns = utf8(fileType);
        request.suggestedName = utf8(initFile);
        std::string chosen;
        int code = 0;
        error = runDialog(request, code, &chosen);
        if (error != kOk) return fail(result, error);
        if (code != consent::kExitAllowed) return fail(result, kRefused);
        while (!chosen.empty() && (chosen.back() == '\n' || chosen.back() == '\r'))
            chosen.pop_back();
        // Judged again here, the component's own rule: no hidden or runnable file is a page's.
        if (chosen.empty() || consent::isRefusedChosenPath(chosen)) return fail(result, kRefused);
        chosenFiles_.insert(chosen);
        return answer(result, chosen);
    }
    // One consent for a batch of store signatures: at most 100, within 10 minutes, until
    // QvCAPI_MultiSignEnd. A token asks for its PIN in each call anyway.
    HRESULT STDMETHODCALLTYPE QvCAPI_MultiSignInit(BSTR strProvider, int, int* result) override {
        if (!result) return E_POINTER;
        batchLeft_ = 0;
        if (!utf8(strProvider).empty()) return number(result, kOk);
        int error = allowPage();
        if (error == kOk) error = askUser(consent::Kind::SignBatch, std::string());
        if (error == kOk) {
            batchLeft_ = 100;
            batchUntil_ = platform::unixTimeNow() + 600;
        }
        return number(result, error);
    }
    HRESULT STDMETHODCALLTYPE QvCAPI_MultiSignEnd(int) override {
        batchLeft_ = 0;
        error_ = kOk;
        return S_OK;
    }
    // The tokens p11-kit knows, by number: the token's URL, empty (5018) past the last.
    HRESULT STDMETHODCALLTYPE enumProviders(int dwIndex, int, BSTR* result) override {
        const int allowed = allowPage();
        if (allowed != kOk) return fail(result, allowed);
        std::string url;
        if (dwIndex < 0 || !signing::tokenUrl(static_cast<unsigned>(dwIndex), url))
            return fail(result, signing::kNoToken);
        return answer(result, url);
    }
    // Answers 0 or the code; the raw signature is read with QvCAPIGetRtnSignature.
    HRESULT STDMETHODCALLTYPE QvCAPIPureSign(BSTR strData, BSTR strSubject, int iFlags, int iHashalg,
                                             int iKeyUsage, int* result) override {
        if (!result) return E_POINTER;
        std::string data;
        const int error = dataOf(strData, iFlags, data);
        if (error != kOk) return number(result, error);
        return answerRaw(data, iHashalg, storeKey(utf8(strSubject), std::string(), iKeyUsage), result);
    }

    HRESULT STDMETHODCALLTYPE QvCAPIPureSignEx(BSTR strData, BSTR strCodepage, BSTR strSubject, BSTR strIssuer,
                                               BSTR strProvider, BSTR strPin, int iFlags, int iHashalg,
                                               int iKeyUsage, int* result) override {
        if (!result) return E_POINTER;
        if (!isUtf8CodePage(strCodepage)) return number(result, signing::kUnsupportedAlgorithm);
        if (!utf8(strProvider).empty()) {
            std::string data;
            const int error = dataOf(strData, iFlags, data);
            if (error != kOk) return number(result, error);
            return answerRaw(data, iHashalg,
                             tokenKey(utf8(strProvider), utf8(strPin), utf8(strSubject), utf8(strIssuer), iKeyUsage),
                             result);
        }
        const int allowed = allowPage();
        if (allowed != kOk) return number(result, allowed);
        if (!utf8(strIssuer).empty() &&
            signing::findCertificates(utf8(strSubject), utf8(strIssuer), iKeyUsage, platform::unixTimeNow()).empty())
            return number(result, signing::kNoMatchingCertificate);
        return QvCAPIPureSign(strData, strSubject, iFlags, iHashalg, iKeyUsage, result);
    }
    HRESULT STDMETHODCALLTYPE QvCAPIPFXImportSCEx(BSTR sBases64PFXFile, BSTR strPasswd, BSTR strCSP,
                                                  BSTR, int iFlags, int* result) override {
        return QvCAPIPFXImportSC(sBases64PFXFile, strPasswd, strCSP, iFlags, result);
    }
    // A PKCS#12 file in a folder the page may reach (strFilePath) by its name.
    HRESULT STDMETHODCALLTYPE QvCAPIImportPKCS12(BSTR strPwd, BSTR strFilePath, BSTR strFileName, int iFlags,
                                                 int* result) override {
        if (!result) return E_POINTER;
        std::string pfx;
        BSTR path = joinedPath(strFilePath, strFileName);
        const int read = readPageFile(path, pfx);
        SysFreeString(path);
        if (read != kOk) return number(result, read);
        BSTR encoded = bstrFromUtf8(base64(pfx).c_str());
        const HRESULT hr = QvCAPIPFXImportSC(encoded, strPwd, nullptr, iFlags, result);
        SysFreeString(encoded);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE QvCAPIImportPKCS12Ex(BSTR strPwd, BSTR strFilePath, BSTR strFileName, BSTR,
                                                   int iFlags, int* result) override {
        return QvCAPIImportPKCS12(strPwd, strFilePath, strFileName, iFlags, result);
    }
    // A new key in the store, waiting for its certificate, and its request (Base64 DER PKCS#10).
    // bOID names the key: an EC one ("EC", "ECDSA" or 1.2.840.10045.2.1) is P-256, else RSA-2048.
    HRESULT STDMETHODCALLTYPE createPKCS10(BSTR dn, BSTR bOID, BSTR* result) override {
        const std::string subject = utf8(dn);
        if (subject.empty()) return fail(result, kMissingArgument);
        int error = askUser(consent::Kind::Generate, subject);
        std::string request;
        if (error == kOk) error = signing::createRequest(subject, utf8(bOID), request);
        return error == kOk ? answer(result, base64(request)) : fail(result, error);
    }
    HRESULT STDMETHODCALLTYPE createPKCS10Ex(BSTR dn, BSTR oid, BSTR, BSTR* result) override {
        return createPKCS10(dn, oid, result);
    }
    // The certificate issued for a waiting key (PEM, Base64 DER or a PKCS#7 list) joins it in
    // the store: 0, or 5002 / 5008 (no key waits for it).
    HRESULT STDMETHODCALLTYPE QvCAPI_AcceptPKCS7(BSTR strCertificate, int, int* result) override {
        if (!result) return E_POINTER;
        const int allowed = allowPage(); // whether a key waits for it is the store's to tell
        if (allowed != kOk) return number(result, allowed);
        return number(result, signing::acceptCertificate(utf8(strCertificate)));
    }
    HRESULT STDMETHODCALLTYPE QvCAPI_InstallCert(BSTR strCertificate, int iFlags, int* result) override {
        return QvCAPI_AcceptPKCS7(strCertificate, iFlags, result);
    }
    // These answer nothing: a failure is the call's (61011), and GetErrorCode tells why.
    HRESULT STDMETHODCALLTYPE acceptPKCS7(BSTR strCert) override {
        error_ = allowPage();
        if (error_ == kOk) error_ = signing::acceptCertificate(utf8(strCert));
        return error_ == kOk ? S_OK : E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE acceptPKCS7Ex(BSTR bCert, BSTR) override {
        return acceptPKCS7(bCert);
    }
    // The store's certificates that match, as a list of their subjects or of one field of them
    // ("CN", "O", "OU", "C", "L", "ST", "E", "SN").
    HRESULT STDMETHODCALLTYPE QvXCAPIGetCertSubject(BSTR Subject, BSTR field, int, int keyUsage,
                                                    VARIANT* result) override {
        if (!result) return E_POINTER;
        const int allowed = allowPage();
        if (allowed != kOk) return noList(result, allowed);
        std::vector<std::string> values;
        const std::string wanted = utf8(field);
        for (const auto& entry : signing::findCertificates(utf8(Subject), std::string(), keyUsage, 0))
            values.push_back(wanted.empty() ? signing::subjectOf(entry.certificateDer)
                                            : signing::subjectField(entry.certificateDer, wanted));
        return list(result, values);
    }
    HRESULT STDMETHODCALLTYPE QvXCAPISelectCert(BSTR Subject, int, int iKeyUsage, BSTR* result) override {
        signing::StoreEntry chosen;
        const int allowed = allowPage();
        if (allowed != kOk) return fail(result, allowed);
        const int error = pickEntry(
            signing::findCertificates(utf8(Subject), std::string(), iKeyUsage, platform::unixTimeNow()), chosen);
        return error == kOk ? answer(result, base64(chosen.certificateDer)) : fail(result, error);
    }
    HRESULT STDMETHODCALLTYPE QvCAPI_XGetUserCertificate(BSTR strProvider, BSTR Subject, int, int iKeyUsage,
                                                         BSTR* result) override {
        const int allowed = allowPage();
        if (allowed != kOk) return fail(result, allowed);
        if (!utf8(strProvider).empty()) {
            std::string der;
            const int error = signing::tokenCertificate(utf8(strProvider), utf8(Subject), iKeyUsage, der);
            return error == kOk ? answer(result, base64(der)) : fail(result, error);
        }
        const auto entries = signing::findCertificates(utf8(Subject), std::string(), iKeyUsage, 0);
        if (entries.empty()) return fail(result, signing::kNoMatchingCertificate);
        return answer(result, base64(entries.front().certificateDer));
    }
    HRESULT STDMETHODCALLTYPE QvCAPI_UsrCertGetProvName(BSTR Subject, int, int iKeyUsage, BSTR* result) override {
        const int allowed = allowPage();
        if (allowed != kOk) return fail(result, allowed);
        if (signing::findCertificates(utf8(Subject), std::string(), iKeyUsage, 0).empty())
            return fail(result, signing::kNoMatchingCertificate);
        return answer(result, "KestovaSigningComponent");
    }
    HRESULT STDMETHODCALLTYPE QvCAPI_UsrCertGetContainerName(BSTR Subject, int, int iKeyUsage,
                                                             BSTR* result) override {
        const int allowed = allowPage();
        if (allowed != kOk) return fail(result, allowed);
        const auto entries = signing::findCertificates(utf8(Subject), std::string(), iKeyUsage, 0);
        if (entries.empty()) return fail(result, signing::kNoMatchingCertificate);
        return answer(result, entries.front().id);
    }
    // Removes the first matching certificate and its key, once the user allows it.
    HRESULT STDMETHODCALLTYPE QvCAPI_DeleteUsrCert(BSTR Subject, int, int keyUsage, int* result) override {
        if (!result) return E_POINTER;
        int error = allowPage();
        if (error != kOk) return number(result, error);
        const auto entries = signing::findCertificates(utf8(Subject), std::string(), keyUsage, 0);
        if (entries.empty()) return number(result, signing::kNoMatchingCertificate);
        error = askUser(consent::Kind::Delete, signing::subjectOf(entries.front().certificateDer));
        if (error == kOk && !signing::removeEntry(entries.front())) error = kFileError;
        return number(result, error);
    }
    HRESULT STDMETHODCALLTYPE QvCAPI_DeleteUsrCertEx(BSTR strProvider, BSTR strSubject, int iFlags,
                                                     int iKeyUsage, int* result) override {
        if (!utf8(strProvider).empty()) return unserved();
        return QvCAPI_DeleteUsrCert(strSubject, iFlags, iKeyUsage, result);
    }
    // A key of the store as a PKCS#12 file (in a folder the page may reach), once the user
    // allows it.
    HRESULT STDMETHODCALLTYPE QvCAPIExportPKCS12(BSTR strSubject, int, int iKeyUsage, BSTR strPassword,
                                                 BSTR strFilePath, BSTR strFileName, int* result) override {
        if (!result) return E_POINTER;
        signing::Identity identity;
        int error = allowPage();
        if (error == kOk) error = storeIdentityFor(utf8(strSubject), iKeyUsage, identity);
        if (error == kOk && utf8(strPassword).empty()) error = kMissingArgument;
        if (error == kOk) error = askUser(consent::Kind::Export, identity.description());
        std::string pfx;
        if (error == kOk) pfx = identity.exportPkcs12(utf8(strPassword), error);
        BSTR path = joinedPath(strFilePath, strFileName);
        if (error == kOk) error = writePageFile(path, pfx);
        SysFreeString(path);
        return number(result, error);
    }
    // Writes the PKCS#12 file again, protected by the new password.
    HRESULT STDMETHODCALLTYPE QvCAPI_ChangeP12Pwd(BSTR strPFXFilepath, BSTR strOldPwd, BSTR strNewPwd, int,
                                                  int* result) override {
        if (!result) return E_POINTER;
        std::string pfx;
        signing::Identity identity;
        int error = readPageFile(strPFXFilepath, pfx);
        if (error == kOk) error = identity.loadPkcs12(pfx, utf8(strOldPwd));
        if (error == kOk && utf8(strNewPwd).empty()) error = kMissingArgument;
        if (error == kOk) pfx = identity.exportPkcs12(utf8(strNewPwd), error);
        if (error == kOk) error = writePageFile(strPFXFilepath, pfx);
        return number(result, error);
    }

    // ---- The dialogs ----
    // A certificate's details, with the page's message labelled as the page's; 0 once closed.
    HRESULT STDMETHODCALLTYPE QvCAPIShowCertificateDlg(BSTR strMsg, BSTR strCert, int* result) override {
        if (!result) return E_POINTER;
        Certificate certificate;
        if (!certificate.load(utf8(strCert))) return number(result, kBadCertificate);
        consent::Request request;
        request.kind = consent::Kind::ShowCertificate;
        request.fields = certificateFields(certificate.get());
        request.pageMessage = utf8(strMsg);
        int code = 0;
        return number(result, runDialog(std::move(request), code));
    }
    // "1", "2", "4", "8" (the monitor's numbers) or a language tag: zh-TW (Traditional Chinese),
    // en, ja, zh-CN (Simplified Chinese).
    HRESULT STDMETHODCALLTYPE QvXCAPISetLanguage(BSTR strLanguage, int* result) override {
        if (!result) return E_POINTER;
        const int language = languageOfTag(lowerAscii(utf8(strLanguage)));
        if (language == 0) return number(result, utf8(strLanguage).empty() ? kMissingArgument : kBadEncoding);
        language_ = language;
        return number(result, kOk);
    }
    // Shown in every later dialog under "Message from <origin>".
    HRESULT STDMETHODCALLTYPE QvCAPISetDisplayMessage(BSTR strMessage) override {
        pageMessage_ = utf8(strMessage).substr(0, kPageMessageLimit);
        error_ = kOk;
        return S_OK;
    }
    // Accepted, and no page logo is ever shown: a page could dress the dialog as its bank.
    HRESULT STDMETHODCALLTYPE QvCAPISetDlgLogo(BSTR) override {
        error_ = kOk;
        return S_OK;
    }
    // The dialogs keep their own font and stay above every window; these change nothing.
    HRESULT STDMETHODCALLTYPE QvCAPISetDisplayMessageFont(BSTR, int) override {
        error_ = kOk;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QvXCAPISetParentWindowHandle(int) override {
        error_ = kOk;
        return S_OK;
    }
    // The component's debug messages go to the family's log (when logging is on), never to
    // the screen.
    HRESULT STDMETHODCALLTYPE QvCAPIShowDebugMessage(int bShow) override {
        debugMessages_ = bShow != 0;
        if (debugMessages_) {
            setLog("KestovaSigningComponent");
            note("Page origin: ", origin_.empty() ? "unknown" : origin_);
        }
        error_ = kOk;
        return S_OK;
    }

    // ---- Symmetric ciphers (algorithm numbers in Symmetric.h) ----
    HRESULT STDMETHODCALLTYPE QvCAPISymmetricEncrypt(int iAlgor, BSTR strPasswd, BSTR bData,
                                                     BSTR* result) override {
        std::string sealed;
        const int error = signing::encryptWithPassword(iAlgor, utf8(strPasswd), utf8(bData), sealed);
        return error == kOk ? answer(result, base64(sealed)) : fail(result, error);
    }
    HRESULT STDMETHODCALLTYPE QvCAPISymmetricDecrypt(int iAlgor, BSTR strPasswd, BSTR cipher,
                                                     BSTR* result) override {
        std::string sealed, plain;
        if (!unbase64(utf8(cipher), sealed)) return fail(result, kBadEncoding);
        const int error = signing::decryptWithPassword(iAlgor, utf8(strPasswd), sealed, plain);
        return error == kOk ? answer(result, plain) : fail(result, error);
    }
    // The key and IV in hexadecimal.
    HRESULT STDMETHODCALLTYPE QvCAPISymmetricRawKeyEncrypt(int iAlgor, BSTR bRawKey, BSTR bRawIV,
                                                           BSTR bData, BSTR* result) override {
        std::string key, iv, sealed;
        if (!unhex(utf8(bRawKey), key) || !unhex(utf8(bRawIV), iv)) return fail(result, kBadEncoding);
        const int error = signing::encryptWithKey(iAlgor, key, iv, utf8(bData), sealed);
        platform::wipeMemory(&key[0], key.size());
        return error == kOk ? answer(result, base64(sealed)) : fail(result, error);
    }
    HRESULT STDMETHODCALLTYPE QvCAPISymmetricRawKeyDecrypt(int iAlgor, BSTR bRawKey, BSTR bRawIV,
                                                           BSTR bCipher, BSTR* result) override {
        std::string key, iv, sealed, plain;
        if (!unhex(utf8(bRawKey), key) || !unhex(utf8(bRawIV), iv) || !unbase64(utf8(bCipher), sealed))
            return fail(result, kBadEncoding);
        const int error = signing::decryptWithKey(iAlgor, key, iv, sealed, plain);
        platform::wipeMemory(&key[0], key.size());
        return error == kOk ? answer(result, plain) : fail(result, error);
    }
    HRESULT STDMETHODCALLTYPE QvCAPISymmetricEncryptFile(int iAlgor, BSTR strPasswd, BSTR bSrcPath,
                                                         BSTR bDstPath, int* result) override {
        if (!result) return E_POINTER;
        std::string plain, sealed;
        int error = readPageFile(bSrcPath, plain);
        if (error == kOk) error = signing::encryptWithPassword(iAlgor, utf8(strPasswd), plain, sealed);
        if (error == kOk) error = writePageFile(bDstPath, sealed);
        return number(result, error);
    }
    HRESULT STDMETHODCALLTYPE QvCAPISymmetricDecryptFile(int iAlgor, BSTR strPasswd, BSTR bSrcPath,
                                                         BSTR bDstPath, int* result) override {
        if (!result) return E_POINTER;
        std::string sealed, plain;
        int error = readPageFile(bSrcPath, sealed);
        if (error == kOk) error = signing::decryptWithPassword(iAlgor, utf8(strPasswd), sealed, plain);
        if (error == kOk) error = writePageFile(bDstPath, plain);
        return number(result, error);
    }

  private:
    static constexpr std::size_t kPageMessageLimit = 4096;

    static int languageOfTag(const std::string& tag) {
        if (tag == "1" || tag == "zh-tw" || tag == "zh_tw" || tag == "zh-hk" || tag == "zh-hant" || tag == "cht")
            return kLanguageTradChinese;
        if (tag == "2" || tag.rfind("en", 0) == 0) return kLanguageEnglish;
        if (tag == "4" || tag.rfind("ja", 0) == 0) return kLanguageJapanese;
        if (tag == "8" || tag == "zh-cn" || tag == "zh_cn" || tag == "zh-sg" || tag == "zh-hans" || tag == "chs")
            return kLanguageSimpChinese;
        return 0;
    }

    static std::vector<std::pair<std::string, std::string>> certificateFields(gnutls_x509_crt_t crt) {
        std::vector<std::pair<std::string, std::string>> fields;
        gnutls_datum_t dn = {nullptr, 0};
        if (gnutls_x509_crt_get_dn3(crt, &dn, 0) == 0) fields.emplace_back("subject", takeDatum(dn));
        if (gnutls_x509_crt_get_issuer_dn3(crt, &dn, 0) == 0) fields.emplace_back("issuer", takeDatum(dn));
        fields.emplace_back("notBefore", utcText(gnutls_x509_crt_get_activation_time(crt)) + " UTC");
        fields.emplace_back("notAfter", utcText(gnutls_x509_crt_get_expiration_time(crt)) + " UTC");
        unsigned char bytes[64];
        size_t size = sizeof(bytes);
        if (gnutls_x509_crt_get_serial(crt, bytes, &size) == 0) fields.emplace_back("serial", hex(bytes, size));
        size = sizeof(bytes);
        if (gnutls_x509_crt_get_fingerprint(crt, GNUTLS_DIG_SHA256, bytes, &size) == 0)
            fields.emplace_back("sha256", hex(bytes, size));
        size = sizeof(bytes);
        if (gnutls_x509_crt_get_fingerprint(crt, GNUTLS_DIG_SHA1, bytes, &size) == 0)
            fields.emplace_back("sha1", hex(bytes, size));
        return fields;
    }

    // The folder a page-given full path is reached from, empty when the page may not reach
    // it: the component's own folder, its temporary folder, or the folder of a file the user
    // chose in the component's file dialog (for that file alone).
    std::string confiningFolder(const std::string& path) const {
        const std::string data = dataFolder();
        if (data.empty()) return std::string();
        // The certificate store, its keys and the grants are the component's to manage: a page
        // reading them could take what they hold, and one writing them could plant a key the user
        // never chose or allow itself.
        if (platform::isPathInsideFolder(storeFolder(), path) ||
            platform::isPathInsideFolder(keysFolder(), path) ||
            platform::isPathInsideFolder(signing::pendingFolder(), path) ||
            platform::isPathInsideFolder(signing::grantsFolder(), path))
            return std::string();
        if (platform::isPathInsideFolder(data, path)) return data;
        // A file the user chose in the component's file dialog, and only that file.
        if (chosenFiles_.count(path)) {
            const std::size_t cut = path.find_last_of(platform::pathSeparator());
            if (cut != std::string::npos && cut > 0) return path.substr(0, cut);
        }
        const std::string temp = tempFolder();
        return !temp.empty() && platform::isPathInsideFolder(temp, path) ? temp : std::string();
    }

    // The first identity of the store (by file name) whose certificate holds the subject and
    // issuer parts, has the key usage and is valid now.
    static int storeIdentityFor(const std::string& subject, int keyUsage, signing::Identity& identity,
                                const std::string& issuer = std::string()) {
        for (const auto& entry : signing::findCertificates(subject, issuer, keyUsage, platform::unixTimeNow()))
            if (entry.hasKey && signing::loadIdentity(entry, identity) == kOk) return kOk;
        return signing::kNoMatchingCertificate;
    }

    // The consent dialog, a program beside the component, told which page asks, in the user's
    // language: kOk with its exit code, or why no answer could be had (5016, 5019).
    int runDialog(consent::Request request, int& exitCode, std::string* output = nullptr) {
        request.origin = origin_;
        request.language = static_cast<consent::Language>(language_);
        if (request.pageMessage.empty()) request.pageMessage = pageMessage_;
        std::string folder;
        if (!platform::libraryFolderOf(reinterpret_cast<const void*>(&storeFolder), folder)) return kCannotAsk;
        platform::MutexOutcome outcome = platform::MutexOutcome::Failed;
        platform::NamedMutex* alone = platform::acquireNamedMutex(kDialogMutex, 0, &outcome);
        if (!alone) {
            note("Consent dialog: ", outcome == platform::MutexOutcome::Busy ? "busy" : "no lock");
            return outcome == platform::MutexOutcome::Busy ? kBusy : kCannotAsk;
        }
        const bool ran = platform::runWithInput({folder + platform::pathSeparator() + "KestovaSigningConsent"},
                                                consent::encode(request), exitCode, output, kDialogDeadlineMs);
        platform::releaseNamedMutex(alone);
        note("Consent dialog exit: ", ran ? std::to_string(exitCode) : std::string("not run"));
        if (!ran || exitCode == consent::kExitNoDisplay || exitCode == consent::kExitBadRequest) return kCannotAsk;
        return kOk;
    }

    // kOk when the user allows it.
    int askUser(consent::Kind kind, const std::string& certificate, const std::string& data = std::string()) {
        consent::Request request;
        request.kind = kind;
        request.certificate = certificate;
        request.data = data;
        int code = 0;
        const int error = runDialog(std::move(request), code);
        return error != kOk ? error : code == consent::kExitAllowed ? static_cast<int>(kOk) : kRefused;
    }

    // Whether the page may see and use the store's certificates (and open the file dialog): once
    // the user allowed it, for this session or always. A refusal stands for the session, so a
    // page cannot ask again and again.
    int allowPage() {
        if (pageAllowed_) return kOk;
        if (pageRefused_) return kRefused;
        if (!origin_.empty() && signing::isAlwaysAllowed(origin_)) {
            pageAllowed_ = true;
            return kOk;
        }
        consent::Request request;
        request.kind = consent::Kind::Grant;
        int code = 0;
        const int error = runDialog(std::move(request), code);
        if (error != kOk) return error;
        if (code == consent::kExitAlways && !origin_.empty()) {
            if (!signing::allowAlways(origin_)) note("Grant not kept: ", origin_);
            pageAllowed_ = true;
        } else if (code == consent::kExitAllowed) {
            pageAllowed_ = true;
        } else if (code == consent::kExitRefused) {
            pageRefused_ = true;
        }
        return pageAllowed_ ? static_cast<int>(kOk) : kRefused;
    }

    // The entry the user picks (at once when there is one); kOk, 5008, 5015, 5016 or 5019.
    int pickEntry(const std::vector<signing::StoreEntry>& entries, signing::StoreEntry& chosen) {
        if (entries.empty()) return signing::kNoMatchingCertificate;
        if (entries.size() == 1) {
            chosen = entries.front();
            return kOk;
        }
        consent::Request request;
        request.kind = consent::Kind::Pick;
        for (const auto& entry : entries)
            request.choices.push_back(signing::subjectOf(entry.certificateDer));
        int code = 0;
        const int error = runDialog(std::move(request), code);
        if (error != kOk) return error;
        if (code >= consent::kExitPicked && static_cast<size_t>(code - consent::kExitPicked) < entries.size()) {
            chosen = entries[static_cast<size_t>(code - consent::kExitPicked)];
            return kOk;
        }
        return kRefused;
    }

    // A line of the component's own in the family's log, while the page asked for them.
    void note(const char* key, const std::string& value) const {
        if (debugMessages_) logNormal(key, value.c_str());
    }

    static bool unhex(const std::string& text, std::string& bytes) {
        if (text.size() % 2 != 0) return false;
        for (char ch : text)
            if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
        bytes.clear();
        for (size_t i = 0; i < text.size(); i += 2)
            bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
        return true;
    }

    // The signed bytes are the data's UTF-8 form: another code page is not offered.
    static bool isUtf8CodePage(BSTR codePage) {
        const std::string page = lowerAscii(utf8(codePage));
        return page.empty() || page == "utf-8" || page == "utf8" || page == "65001";
    }

    // A store signature: within a batch the user allowed, or once the user allows this one.
    int allowSignature(const signing::Identity& identity, const std::string& data) {
        if (batchLeft_ > 0 && platform::unixTimeNow() <= batchUntil_) {
            --batchLeft_;
            return kOk;
        }
        batchLeft_ = 0;
        return askUser(consent::Kind::Sign, identity.description(), data);
    }

    // Where a signature's key comes from: the source loads the identity, and asks the user where
    // that is needed, for the data; kOk or the code.
    using KeySource = std::function<int(signing::Identity&, const std::string& data)>;

    static KeySource pfxKey(const std::string& pfx, const std::string& password, const std::string& subject,
                            int keyUsage) {
        return [=](signing::Identity& identity, const std::string&) {
            return openIdentity(identity, pfx, password, subject, keyUsage);
        };
    }
    // The store's first matching key, after the user allowed the signature.
    KeySource storeKey(const std::string& subject, const std::string& issuer, int keyUsage) {
        return [=](signing::Identity& identity, const std::string& data) {
            int error = allowPage();
            if (error == kOk) error = storeIdentityFor(subject, keyUsage, identity, issuer);
            return error == kOk ? allowSignature(identity, data) : error;
        };
    }
    // A token's key: its PIN is the user's consent.
    static KeySource tokenKey(const std::string& provider, const std::string& pin, const std::string& subject,
                              const std::string& issuer, int keyUsage) {
        return [=](signing::Identity& identity, const std::string&) {
            return signing::loadTokenIdentity(provider, pin, subject, issuer, keyUsage, identity);
        };
    }

    // CMS SignedData of the data with the source's key, answered in Base64.
    HRESULT answerCms(const std::string& data, int flags, int hash, const KeySource& key, BSTR* result) {
        signing::Identity identity;
        int digest = 0;
        int error = signing::digestFromNumber(hash, digest) ? static_cast<int>(kOk) : signing::kUnsupportedAlgorithm;
        if (error == kOk) error = key(identity, data);
        if (error != kOk) return fail(result, error);
        const std::string signature = identity.signCms(data, (flags & kFlagDetached) != 0, digest, error);
        if (error != kOk) return fail(result, error);
        lastContent_ = data;
        lastCertificate_ = base64(identity.certificateDer());
        return answer(result, base64(signature));
    }

    // A raw signature of the data with the source's key: answers 0 or the code; the signature
    // and certificate are then read with QvCAPIGetRtnSignature and QvCAPIGetRtnCert.
    HRESULT answerRaw(const std::string& data, int hash, const KeySource& key, int* result) {
        lastSignature_.clear();
        lastCertificate_.clear();
        signing::Identity identity;
        int digest = 0;
        int error = signing::digestFromNumber(hash, digest) ? static_cast<int>(kOk) : signing::kUnsupportedAlgorithm;
        if (error == kOk) error = key(identity, data);
        if (error == kOk) {
            const std::string signature = identity.signRaw(data, digest, error);
            if (error == kOk) {
                lastSignature_ = base64(signature);
                lastCertificate_ = base64(identity.certificateDer());
                lastContent_ = data;
            }
        }
        return number(result, error);
    }

    // With a provider, a token's key; otherwise the store's.
    HRESULT signWith(const std::string& provider, const std::string& pin, const std::string& data,
                     const std::string& subject, const std::string& issuer, int flags, int hash, int keyUsage,
                     BSTR* result) {
        return answerCms(data, flags, hash,
                         provider.empty() ? storeKey(subject, issuer, keyUsage)
                                          : tokenKey(provider, pin, subject, issuer, keyUsage),
                         result);
    }

    // The folder and the file name as one path.
    static BSTR joinedPath(BSTR folder, BSTR name) {
        std::string path = utf8(folder);
        if (!path.empty() && !platform::isPathSeparator(path.back())) path += platform::pathSeparator();
        return bstrFromUtf8((path + utf8(name)).c_str());
    }

    HRESULT list(VARIANT* result, const std::vector<std::string>& values) {
        SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(values.size()));
        if (!array) return outOfMemory();
        for (size_t i = 0; i < values.size(); ++i) {
            VARIANT item;
            VariantInit(&item);
            item.vt = VT_BSTR;
            item.bstrVal = bstrFromUtf8(values[i].c_str());
            LONG index = static_cast<LONG>(i);
            const HRESULT hr = SafeArrayPutElement(array, &index, &item);
            VariantClear(&item);
            if (FAILED(hr)) {
                SafeArrayDestroy(array);
                return outOfMemory();
            }
        }
        VariantInit(result);
        result->vt = VT_ARRAY | VT_VARIANT;
        result->parray = array;
        error_ = kOk;
        return S_OK;
    }

    // A file named by the page, inside the folders it may reach.
    int readPageFile(BSTR path, std::string& bytes) const {
        const std::string file = utf8(path);
        if (file.empty()) return kMissingArgument;
        const std::string folder = confiningFolder(file);
        return !folder.empty() && platform::readConfinedFile(folder, file, bytes) ? kOk : kFileError;
    }
    int writePageFile(BSTR path, const std::string& bytes) const {
        const std::string file = utf8(path);
        if (file.empty()) return kMissingArgument;
        const std::string folder = confiningFolder(file);
        return !folder.empty() && platform::makePrivateFolder(folder) &&
                       platform::writeConfinedFile(folder, file, bytes)
                   ? kOk
                   : kFileError;
    }

    // The bytes a page means: its text's UTF-8 form, or Base64 with kFlagBase64Data.
    static int dataOf(BSTR text, int flags, std::string& bytes) {
        if (!(flags & kFlagBase64Data)) {
            bytes = utf8(text);
            return kOk;
        }
        return unbase64(utf8(text), bytes) ? kOk : kBadEncoding;
    }

    // A signature as Base64 of DER, or as PEM ("PKCS7" or "CMS").
    static bool signatureFromText(const std::string& text, std::string& der) {
        std::string body = text;
        const size_t begin = text.find("-----BEGIN ");
        if (begin != std::string::npos) {
            const size_t start = text.find("-----", begin + 11);
            const size_t end = text.find("-----END ", start == std::string::npos ? begin : start);
            if (start == std::string::npos || end == std::string::npos) return false;
            body = text.substr(start + 5, end - start - 5);
        }
        return unbase64(body, der) && !der.empty();
    }

    static int openIdentity(signing::Identity& identity, const std::string& pfx,
                            const std::string& password, const std::string& subject, int keyUsage) {
        const int error = identity.loadPkcs12(pfx, password);
        if (error != kOk) return error;
        return identity.matches(subject, keyUsage) ? static_cast<int>(kOk) : signing::kNoMatchingCertificate;
    }

    HRESULT signCms(const std::string& pfx, BSTR password, const std::string& subject, BSTR data,
                    int flags, int hash, int keyUsage, BSTR* result) {
        std::string bytes;
        const int error = dataOf(data, flags, bytes);
        if (error != kOk) return fail(result, error);
        return answerCms(bytes, flags, hash, pfxKey(pfx, utf8(password), subject, keyUsage), result);
    }

    HRESULT verify(BSTR signatureText, BSTR data, BSTR subject, int flags, int keyUsage, int time,
                   int* result) {
        if (!result) return E_POINTER;
        lastSigner_.clear();
        lastSignerCertificate_.clear();
        std::string der, bytes;
        int error = signatureFromText(utf8(signatureText), der) ? dataOf(data, flags, bytes) : kBadEncoding;
        signing::Verified verified;
        if (error == kOk) error = signing::verifyCms(der, &bytes, verified);
        if (error == kOk && !signing::certificateAccepts(verified.signerCertificateDer, utf8(subject),
                                                         keyUsage, time))
            error = signing::kNoMatchingCertificate;
        if (error == kOk) {
            lastSigner_ = verified.signerSubject;
            lastSignerCertificate_ = base64(verified.signerCertificateDer);
        }
        return number(result, error);
    }

    int verifiedContent(BSTR signatureText, std::string& content) {
        std::string der;
        if (!signatureFromText(utf8(signatureText), der)) return kBadEncoding;
        signing::Verified verified;
        const int error = signing::verifyCms(der, nullptr, verified);
        if (error == kOk) content = verified.content;
        return error;
    }

    HRESULT certificateOf(BSTR signatureText, int index, BSTR* result) {
        std::string der;
        std::vector<std::string> certificates;
        if (!signatureFromText(utf8(signatureText), der)) return fail(result, kBadEncoding);
        const int error = signing::cmsCertificates(der, certificates);
        if (error != kOk) return fail(result, error);
        if (index < 0 || static_cast<size_t>(index) >= certificates.size())
            return fail(result, kBadCertificate);
        return answer(result, base64(certificates[static_cast<size_t>(index)]));
    }

    // A list withheld: nothing, and the reason for GetErrorCode.
    HRESULT noList(VARIANT* result, int error) {
        VariantInit(result);
        error_ = error;
        return S_OK;
    }

    HRESULT number(int* result, int error) {
        *result = error;
        error_ = error;
        return S_OK;
    }

    static std::string titleOf(const VARIANT& title) {
        return title.vt == VT_BSTR ? utf8(title.bstrVal) : std::string();
    }

    HRESULT outOfMemory() {
        error_ = kOutOfMemory;
        return E_OUTOFMEMORY;
    }

    HRESULT answer(BSTR* result, const std::string& text) {
        if (!result) return E_POINTER;
        *result = bstrFromUtf8(text.c_str());
        if (!*result) return outOfMemory();
        error_ = kOk;
        return S_OK;
    }

    // A data error answers an empty text; the page reads the reason through GetErrorCode.
    HRESULT fail(BSTR* result, int error) {
        if (!result) return E_POINTER;
        *result = nullptr;
        error_ = error;
        return S_OK;
    }

    template <class Read>
    HRESULT withCertificate(BSTR cert, BSTR* result, Read read) {
        if (!result) return E_POINTER;
        Certificate certificate;
        std::string text;
        if (!certificate.load(utf8(cert)) || !read(certificate.get(), text))
            return fail(result, kBadCertificate);
        return answer(result, text);
    }

    static HRESULT get(BSTR value, BSTR* out) {
        if (!out) return E_POINTER;
        *out = value ? SysAllocStringLen(value, SysStringLen(value)) : nullptr;
        return value && !*out ? E_OUTOFMEMORY : S_OK;
    }
    static HRESULT put(BSTR& field, BSTR value) {
        BSTR copy = value ? SysAllocStringLen(value, SysStringLen(value)) : nullptr;
        if (value && !copy) return E_OUTOFMEMORY;
        SysFreeString(field);
        field = copy;
        return S_OK;
    }
    static HRESULT get(int value, int* out) {
        if (!out) return E_POINTER;
        *out = value;
        return S_OK;
    }
    static HRESULT put(int& field, int value) {
        field = value;
        return S_OK;
    }

    static void release(BSTR& value) {
        SysFreeString(value);
    }
    static void release(int&) {}

    int error_ = kOk;
    std::string lastSignature_, lastCertificate_, lastContent_; // of the last signing
    std::string lastSigner_, lastSignerCertificate_;          // of the last verification
    std::set<std::string> chosenFiles_;                       // by the user, for this page
    int batchLeft_ = 0;                                       // signatures the user allowed at once
    long long batchUntil_ = 0;
    bool originSet_ = false;
    std::string origin_; // the page's, normalized; empty when unknown
    bool pageAllowed_ = false, pageRefused_ = false;
    int language_ = kLanguageEnglish;
    std::string pageMessage_; // shown in every dialog, labelled as the page's
    bool debugMessages_ = false;
#define VELANTO_FIELD(getOrder, putOrder, name, kind, ...) VELANTO_FIELD_##kind property_##name{};
    VELANTO_SIGNING_MEMBERS(VELANTO_NO_METHOD, VELANTO_FIELD)
#undef VELANTO_FIELD
#undef VELANTO_NO_METHOD
#undef VELANTO_FIELD_INT
#undef VELANTO_FIELD_TEXT
};

} // namespace

VELANTO_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    return serveClassObject<ReferenceComponent>(CLSID_SigningComponent, clsid, riid, object);
}
