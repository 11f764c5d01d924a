// The reference component's PKCS#12 signing and its verification, checked by an independent
// implementation: a CA, user certificates and PKCS#12 files made with openssl, signatures
// verified with openssl cms and openssl pkeyutl.
#include "ComponentFixture.h"
#include "Pki.h"

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

// Fixture for the PKCS#12 tests: each test gets openssl-made credentials in the folder held in
// pki, plus helpers that pass them through the component c and check the results with openssl.
class Signing : public ReferenceComponentTest {
  protected:
    void SetUp() override {
        ReferenceComponentTest::SetUp();
        // makeCredentials returns the folder that the helpers below read rsa.p12, ec.p12, ca.pem
        // and the public keys from, and in which every openssl command runs, so it must be set
        // before any helper is used.
        pki = makeCredentials();
    }
    // Reads "<kind>.p12" from the credentials folder and returns it as Base64, the form the
    // component's PFX members take; kind is "rsa" or "ec" in these tests.
    std::string pfx(const std::string& kind) { return base64Of(readFile(pki + "/" + kind + ".p12")); }
    // Signs data with the PKCS#12 of that kind through QvCAPI_PFXSign2 and returns the SignedData
    // as Base64 text; flags 0 gives attached content and 1 detached in the tests below. A bad
    // HRESULT is recorded as a failure, but the text of out is still returned, so callers check it
    // themselves.
    std::string sign(const std::string& kind, const char* data, int flags, const char* password = "secret",
                     int keyUsage = 0) {
        BSTR out = nullptr;
        EXPECT_EQ(c->QvCAPI_PFXSign2(Bstr(pfx(kind).c_str()), Bstr(password), Bstr(data), flags,
                                     keyUsage, &out),
                  S_OK);
        return text(out);
    }
    // Returns the component's verification code, 0 when the signature holds; subject and keyUsage
    // are conditions the signer must meet, and "" and 0 impose none in these tests.
    int verify(const std::string& signature, const char* data, const char* subject = "", int keyUsage = 0) {
        int result = -1;
        EXPECT_EQ(c->QvCAPIVerify(Bstr(signature.c_str()), Bstr(data), Bstr(subject), 0, keyUsage, 0, &result),
                  S_OK);
        return result;
    }
    // openssl cms on the signature, with the content file for a detached one; its status.
    int opensslVerify(const std::string& signature, const std::string* detached) {
        // The DER goes to sig.der inside the credentials folder because shell runs the command
        // there and every file name in it is relative.
        writeFile(pki + "/sig.der", bytesOf(signature));
        // -binary keeps the content bytes unchanged, so content.out can be compared byte for byte;
        // -purpose any keeps the certificate's purposes out of the check, leaving the chain to
        // ca.pem and the signature itself.
        std::string line = "openssl cms -verify -binary -inform DER -in sig.der -CAfile ca.pem -purpose any -out content.out";
        if (detached) {
            writeFile(pki + "/content.in", *detached);
            line += " -content content.in";
        }
        // Returns the command's exit status, 0 when openssl accepts the signature.
        return shell(pki, line);
    }

    std::string pki;
};

} // namespace

TEST_F(Signing, Pkcs12SignaturesVerifyIndependently) {
    // The non-ASCII characters make the test depend on the UTF-8 bytes passing unchanged through
    // the component and through openssl.
    const std::string data = "Pay 100 to Kestova · 付款";
    for (const char* kind : {"rsa", "ec"}) {
        SCOPED_TRACE(kind);
        const std::string attached = sign(kind, data.c_str(), 0);
        ASSERT_FALSE(attached.empty()) << errorCode();
        EXPECT_EQ(opensslVerify(attached, nullptr), 0);
        // content.out was written by the attached check just before, so this compares the content
        // openssl took out of the signature.
        EXPECT_EQ(readFile(pki + "/content.out"), data);
        const std::string detached = sign(kind, data.c_str(), 1);
        EXPECT_EQ(opensslVerify(detached, &data), 0);
        const std::string other = data + ".";
        // One extra byte in the content makes openssl reject the detached signature.
        EXPECT_NE(opensslVerify(detached, &other), 0);

        // The component agrees, and tells who signed.
        EXPECT_EQ(verify(attached, ""), 0);
        // An attached signature verifies with empty data, using its own content, and also when the
        // same data is given again.
        EXPECT_EQ(verify(attached, data.c_str()), 0);
        EXPECT_EQ(verify(detached, data.c_str(), "kestova test"), 0);
        BSTR signer = nullptr;
        // The component keeps the signer info from the last verify call, so it is read right after
        // one; it names the CN of the certificate of the kind being tested.
        ASSERT_EQ(c->GetVerifyRtnSignerInfo(&signer), S_OK);
        EXPECT_NE(text(signer).find(std::string("CN=") + (kind == std::string("rsa") ? "Alice RSA" : "Bob EC")),
                  std::string::npos);
        // 5010 is the code for content that does not match, whether it is given beside a detached
        // signature or against one carrying its own content.
        EXPECT_EQ(verify(detached, other.c_str()), 5010);
        EXPECT_EQ(verify(attached, other.c_str()), 5010);
        // 5008 is the code when the signer fails a condition: a subject its certificate does not
        // carry, or key usage bit 32 that it lacks.
        EXPECT_EQ(verify(detached, data.c_str(), "Carol"), 5008);
        EXPECT_EQ(verify(detached, data.c_str(), "", 32), 5008); // no keyEncipherment

        // A signature value changed by one bit no longer verifies.
        BSTR value = nullptr;
        // The encrypted digest comes back as Base64 of the raw signature value; finding those
        // bytes in the DER tells where to flip a bit.
        ASSERT_EQ(c->QvCAPIPKCS7GetEncryptedDigest(Bstr(attached.c_str()), 0, &value), S_OK);
        const std::string signatureValue = bytesOf(text(value));
        std::string der = bytesOf(attached);
        const std::size_t at = der.find(signatureValue);
        ASSERT_NE(at, std::string::npos);
        // The flipped bit lies in the middle of the value, away from its tag and length, so the
        // DER still parses and the refusal must come from the signature check.
        der[at + signatureValue.size() / 2] ^= 0x01;
        EXPECT_EQ(verify(base64Of(der), ""), 5010);
    }
}

TEST_F(Signing, ComponentsOfDifferentSessionsSignSideBySide) {
    // Every session has a component object of its own in the one loaded library, and their
    // calls run at once: each signs, verifies and keeps its own settings.
    const std::string keys[] = {pfx("rsa"), pfx("ec")};
    // Sessions 0 and 3 both use SHA256, but keys alternate by i % 2, so session 0 signs with the
    // RSA key and session 3 with the EC key.
    const char* algorithms[] = {"SHA256", "SHA384", "SHA512", "SHA256"};
    constexpr int kSessions = 4, kRounds = 3;
    // Each thread writes only its own vector, so no lock is needed; the vectors are read only
    // after every thread has joined.
    std::vector<std::vector<std::string>> outcomes(kSessions);
    std::vector<std::thread> sessions;
    for (int i = 0; i < kSessions; ++i)
        sessions.emplace_back([&, i] {
            // COM is initialised on each thread that creates objects, matched by CoUninitialize
            // once the thread's work is done.
            CoInitialize(nullptr);
            ISigningComponent* own = nullptr;
            IUnknown* unknown = nullptr;
            // If creation fails, own stays null, the loop does not run, and that session's empty
            // outcome fails the comparison at the end.
            if (CoCreateInstance(CLSID_SigningComponent, nullptr, CLSCTX_ALL, IID_IUnknown,
                                 reinterpret_cast<void**>(&unknown)) == S_OK) {
                unknown->QueryInterface(IID_ISigningComponent, reinterpret_cast<void**>(&own));
                unknown->Release();
            }
            for (int round = 0; own && round < kRounds; ++round) {
                const std::string data = "session " + std::to_string(i) + " round " +
                                         std::to_string(round);
                // The algorithm is set anew each round, so a setting leaking between sessions
                // would show as a wrong name read back in that round.
                own->put_HashAlgorithm(Bstr(algorithms[i]));
                BSTR signature = nullptr;
                own->QvCAPI_PFXSign2(Bstr(keys[i % 2].c_str()), Bstr("secret"), Bstr(data.c_str()),
                                     0, 0, &signature);
                const std::string signed_ = text(signature);
                int verified = -1;
                own->QvCAPIVerify(Bstr(signed_.c_str()), Bstr(data.c_str()), Bstr(""), 0, 0, 0,
                                  &verified);
                BSTR algorithm = nullptr;
                own->get_HashAlgorithm(&algorithm);
                // Each entry is "<verify code> <algorithm>", for example "0 SHA384" for session 1.
                outcomes[i].push_back(std::to_string(verified) + " " + text(algorithm));
            }
            if (own) own->Release();
            CoUninitialize();
        });
    for (auto& session : sessions)
        session.join();
    // Every session must hold kRounds copies of "0 " followed by its own algorithm; the session
    // index is printed on failure.
    for (int i = 0; i < kSessions; ++i)
        EXPECT_EQ(outcomes[i], std::vector<std::string>(kRounds, std::string("0 ") + algorithms[i]))
            << i;
}

// Each refusal still returns S_OK from the call, gives "<null>" as the signature text and leaves
// its code in errorCode().
TEST_F(Signing, RefusalsAnswerEmptyWithTheirCode) {
    struct Case {
        const char* label;
        std::string pfx;
        const char* password;
        int keyUsage;
        int code;
    };
    // 5007 for a wrong password and for bytes that are not PKCS#12, 5004 for text that is not
    // Base64, 5008 when the certificate lacks the required key usage.
    const Case cases[] = {
        {"wrong password", pfx("rsa"), "Secret", 0, 5007},
        {"not PKCS#12", base64Of("not a key file"), "secret", 0, 5007},
        {"not Base64", "%%%", "secret", 0, 5004},
        {"key usage the certificate lacks", pfx("ec"), "secret", 32, 5008},
    };
    for (const auto& c0 : cases) {
        BSTR out = nullptr;
        ASSERT_EQ(c->QvCAPI_PFXSign2(Bstr(c0.pfx.c_str()), Bstr(c0.password), Bstr("data"), 0,
                                     c0.keyUsage, &out),
                  S_OK);
        EXPECT_EQ(text(out), "<null>") << c0.label;
        EXPECT_EQ(errorCode(), c0.code) << c0.label;
    }
    int checked = -1;
    // With subject "alice" and key usage 64 the RSA user's file passes with 0; subject "bob" fails
    // it with 5008.
    ASSERT_EQ(c->QvCAPI_CheckPFX(Bstr(pfx("rsa").c_str()), Bstr("secret"), Bstr("alice"), 0, 64, &checked), S_OK);
    EXPECT_EQ(checked, 0);
    ASSERT_EQ(c->QvCAPI_CheckPFX(Bstr(pfx("rsa").c_str()), Bstr("secret"), Bstr("bob"), 0, 0, &checked), S_OK);
    EXPECT_EQ(checked, 5008);
    int verified = -1;
    // "AAAA" is well-formed Base64 but no signature, so it gets 5011 rather than the Base64 code
    // 5004.
    ASSERT_EQ(c->QvCAPIVerify(Bstr("AAAA"), Bstr(""), Bstr(""), 0, 0, 0, &verified), S_OK);
    EXPECT_EQ(verified, 5011);
}

TEST_F(Signing, FileMembersRawSignaturesAndContent) {
    BSTR folder = nullptr;
    // The component's temporary folder is a place its file members accept; the paths outside it at
    // the end of the test are refused with 5003.
    ASSERT_EQ(c->QvGetTempPath(&folder), S_OK);
    const std::string temp = text(folder);
    for (const char* kind : {"rsa", "ec"}) {
        SCOPED_TRACE(kind);
        const std::string file = temp + kind + ".p12";
        int written = -1;
        // The Base64 PKCS#12 is written out as a file so the path-taking members below can read
        // it.
        ASSERT_EQ(c->QvCAPI_WriteFile(Bstr(pfx(kind).c_str()), Bstr(file.c_str()), 0, &written), S_OK);
        ASSERT_EQ(written, 0);

        int count = -1;
        ASSERT_EQ(c->QvCAPI_GetPFXCertCount(Bstr(file.c_str()), Bstr("secret"), &count), S_OK);
        EXPECT_EQ(count, 2); // the user's and the CA's

        // A raw signature, checked by openssl against the certificate's public key.
        int signedRaw = -1;
        // The sixth argument selects the hash: 0 matches openssl's -digest sha256 below, and 1 is
        // refused with 5012.
        ASSERT_EQ(c->QvCAPI_PFXPureSign(Bstr(file.c_str()), Bstr("secret"), Bstr("raw data"), 0, 0, 0,
                                        &signedRaw),
                  S_OK);
        ASSERT_EQ(signedRaw, 0);
        BSTR signature = nullptr, certificate = nullptr;
        // The raw signature and the signer's certificate are results the component keeps from the
        // last pure sign, so they are fetched before any other signing call.
        ASSERT_EQ(c->QvCAPIGetRtnSignature(&signature), S_OK);
        ASSERT_EQ(c->QvCAPIGetRtnCert(&certificate), S_OK);
        const std::string raw = text(signature), cert = text(certificate);
        writeFile(pki + "/raw.sig", bytesOf(raw));
        writeFile(pki + "/raw.in", "raw data");
        // pkeyutl hashes raw.in itself with SHA-256 and checks raw.sig against the public key file
        // of the kind.
        EXPECT_EQ(shell(pki, std::string("openssl pkeyutl -verify -pubin -inkey ") + kind +
                                 ".pub -rawin -digest sha256 -in raw.in -sigfile raw.sig"),
                  0);
        int pure = -1;
        ASSERT_EQ(c->QvCAPIPureVerify(Bstr(raw.c_str()), Bstr("raw data"), Bstr(cert.c_str()), 0, 0, 0, &pure), S_OK);
        EXPECT_EQ(pure, 0);
        // One letter of the data changed gives 5010.
        ASSERT_EQ(c->QvCAPIPureVerify(Bstr(raw.c_str()), Bstr("raw datA"), Bstr(cert.c_str()), 0, 0, 0, &pure), S_OK);
        EXPECT_EQ(pure, 5010);
        // The raw signature and the certificate make SignedData that openssl verifies.
        BSTR composed = nullptr;
        // ComposePKCS7 checks the raw signature against the data before building SignedData: with
        // "raw datA" it gives "<null>" and 5010 instead.
        ASSERT_EQ(c->QvCAPIComposePKCS7(Bstr(cert.c_str()), Bstr(raw.c_str()), Bstr("raw data"), 0, &composed), S_OK);
        const std::string cmsFromRaw = text(composed);
        EXPECT_EQ(opensslVerify(cmsFromRaw, nullptr), 0) << errorCode();
        EXPECT_EQ(readFile(pki + "/content.out"), "raw data");
        ASSERT_EQ(c->QvCAPIComposePKCS7(Bstr(cert.c_str()), Bstr(raw.c_str()), Bstr("raw datA"), 0, &composed), S_OK);
        EXPECT_EQ(text(composed), "<null>");
        EXPECT_EQ(errorCode(), 5010);
        ASSERT_EQ(c->QvCAPI_PFXPureSign(Bstr(file.c_str()), Bstr("secret"), Bstr("x"), 0, 1, 0, &signedRaw), S_OK);
        EXPECT_EQ(signedRaw, 5012); // SHA-1 is not offered

        // The path and binary forms of the CMS members.
        BSTR signedData = nullptr;
        // Flag 0x10 makes the data argument Base64, so the decoded bytes 01 02 ff are what gets
        // signed and what content.out must hold.
        ASSERT_EQ(c->CAPI_PFXSign(Bstr(file.c_str()), Bstr("secret"), Bstr(base64Of("\x01\x02\xff").c_str()),
                                  0x10, 4, 0, &signedData),
                  S_OK);
        const std::string cms = text(signedData);
        EXPECT_EQ(opensslVerify(cms, nullptr), 0);
        EXPECT_EQ(readFile(pki + "/content.out"), "\x01\x02\xff");
        BSTR content = nullptr;
        // With 0x10 the content also comes back as Base64, hence bytesOf before comparing.
        ASSERT_EQ(c->QvCAPIGetVerifiedContent(Bstr(cms.c_str()), Bstr(""), 0x10, &content), S_OK);
        EXPECT_EQ(bytesOf(text(content)), "\x01\x02\xff");
        BSTR signer = nullptr;
        ASSERT_EQ(c->QvCAPI_PKCS7GetSignerCert(Bstr(cms.c_str()), 0, 0, &signer), S_OK);
        // The signer certificate taken out of the SignedData is the same Base64 text the pure sign
        // returned.
        EXPECT_EQ(text(signer), cert);
        int saved = -1;
        // Writing the verified content inside the temporary folder gives 0; the same call aimed at
        // the home folder gives 5003.
        ASSERT_EQ(c->QvCAPIVerifiedContent2File(Bstr(cms.c_str()), Bstr(""), 0, Bstr((temp + "out.bin").c_str()),
                                                &saved),
                  S_OK);
        EXPECT_EQ(saved, 0);
        EXPECT_EQ(readFile(temp + "out.bin"), "\x01\x02\xff");
        ASSERT_EQ(c->QvCAPIVerifiedContent2File(Bstr(cms.c_str()), Bstr(""), 0,
                                                Bstr((homeDir() + "/out.bin").c_str()), &saved),
                  S_OK);
        EXPECT_EQ(saved, 5003); // a page writes only inside the component's folders
    }
    // A key file outside the component's folders is not read.
    BSTR out = nullptr;
    // The credentials folder lies outside the component's folders, so even a correct key file and
    // password get "<null>" and 5003.
    ASSERT_EQ(c->QvCAPI_PFXSign(Bstr((pki + "/rsa.p12").c_str()), Bstr("secret"), Bstr("d"), 0, 0, &out), S_OK);
    EXPECT_EQ(text(out), "<null>");
    EXPECT_EQ(errorCode(), 5003);
}

// Each algorithm 0 to 6 must decrypt its own output back to the same UTF-8 text, and a pass phrase
// differing in one letter must never give the plain text back.
TEST_F(ReferenceComponentTest, SymmetricCiphersRoundTripAndRefuseTampering) {
    const std::string plain = "Kestova 對稱加密 round trip";
    for (int algorithm = 0; algorithm <= 6; ++algorithm) {
        SCOPED_TRACE(algorithm);
        BSTR sealed = nullptr, opened = nullptr;
        ASSERT_EQ(c->QvCAPISymmetricEncrypt(algorithm, Bstr("pass phrase"), Bstr(plain.c_str()), &sealed), S_OK);
        const std::string cipher = text(sealed);
        ASSERT_FALSE(cipher.empty());
        ASSERT_EQ(c->QvCAPISymmetricDecrypt(algorithm, Bstr("pass phrase"), Bstr(cipher.c_str()), &opened), S_OK);
        EXPECT_EQ(text(opened), plain);
        ASSERT_EQ(c->QvCAPISymmetricDecrypt(algorithm, Bstr("pass phrasE"), Bstr(cipher.c_str()), &opened), S_OK);
        const std::string wrong = text(opened);
        // A wrong password is refused, or (CBC, which has no integrity) yields other bytes.
        EXPECT_TRUE(wrong == "<null>" ? errorCode() == 5013 : wrong != plain);
    }
    // GCM notices a changed byte; an unknown algorithm is refused.
    BSTR sealed = nullptr, opened = nullptr;
    ASSERT_EQ(c->QvCAPISymmetricEncrypt(0, Bstr("p"), Bstr(plain.c_str()), &sealed), S_OK);
    std::string bytes = bytesOf(text(sealed));
    // XOR with 0x20 flips one bit in the middle byte of the decoded output.
    bytes[bytes.size() / 2] ^= 0x20;
    ASSERT_EQ(c->QvCAPISymmetricDecrypt(0, Bstr("p"), Bstr(base64Of(bytes).c_str()), &opened), S_OK);
    EXPECT_EQ(text(opened), "<null>");
    EXPECT_EQ(errorCode(), 5013);
    // Algorithm 7 lies past the range tested above and is refused with 5012.
    ASSERT_EQ(c->QvCAPISymmetricEncrypt(7, Bstr("p"), Bstr("x"), &sealed), S_OK);
    EXPECT_EQ(text(sealed), "<null>");
    EXPECT_EQ(errorCode(), 5012);
}

TEST_F(ReferenceComponentTest, RawKeyCbcMatchesOpenSslAndFilesRoundTrip) {
    // 64 hex digits make a 32-byte AES-256 key and 32 hex digits a 16-byte IV, the forms openssl
    // enc takes with -K and -iv.
    const std::string key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    const std::string iv = "f0e0d0c0b0a090807060504030201000";
    const std::string dir = sandboxDir();
    // 42 bytes is not a multiple of 16, so both sides must pad: openssl's default padding gives 48
    // bytes of ciphertext, and the component's output must equal them exactly.
    writeFile(dir + "/plain", "forty-two bytes of plain text, not aligned");
    ASSERT_EQ(shell(dir, "openssl enc -aes-256-cbc -K " + key + " -iv " + iv + " -in plain -out cipher"), 0);
    BSTR sealed = nullptr, opened = nullptr;
    ASSERT_EQ(c->QvCAPISymmetricRawKeyEncrypt(3, Bstr(key.c_str()), Bstr(iv.c_str()),
                                              Bstr("forty-two bytes of plain text, not aligned"), &sealed),
              S_OK);
    const std::string cipher = text(sealed);
    // Equal bytes show algorithm 3 with this key and IV is AES-256-CBC with the same padding as
    // openssl.
    EXPECT_EQ(bytesOf(cipher), readFile(dir + "/cipher"));
    ASSERT_EQ(c->QvCAPISymmetricRawKeyDecrypt(3, Bstr(key.c_str()), Bstr(iv.c_str()), Bstr(cipher.c_str()), &opened),
              S_OK);
    EXPECT_EQ(text(opened), "forty-two bytes of plain text, not aligned");
    // A 2-byte key such as "0011" is refused with 5014.
    ASSERT_EQ(c->QvCAPISymmetricRawKeyEncrypt(3, Bstr("0011"), Bstr(iv.c_str()), Bstr("x"), &sealed), S_OK);
    EXPECT_EQ(text(sealed), "<null>");
    EXPECT_EQ(errorCode(), 5014);

    BSTR folder = nullptr;
    ASSERT_EQ(c->QvGetTempPath(&folder), S_OK);
    const std::string temp = text(folder);
    int written = -1, done = -1;
    // The length 13 is given because the literal begins with a NUL byte, where a plain C-string
    // constructor would stop; the NUL then checks that the file round trip keeps binary bytes.
    ASSERT_EQ(c->QvCAPI_WriteFile(Bstr(base64Of(std::string("\x00\x01 file bytes", 13)).c_str()), Bstr((temp + "in").c_str()), 0,
                                  &written),
              S_OK);
    ASSERT_EQ(c->QvCAPISymmetricEncryptFile(0, Bstr("pw"), Bstr((temp + "in").c_str()), Bstr((temp + "sealed").c_str()),
                                            &done),
              S_OK);
    EXPECT_EQ(done, 0);
    ASSERT_EQ(c->QvCAPISymmetricDecryptFile(0, Bstr("pw"), Bstr((temp + "sealed").c_str()), Bstr((temp + "out").c_str()),
                                            &done),
              S_OK);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(readFile(temp + "out"), std::string("\x00\x01 file bytes", 13));
}

// A SoftHSM2 token, made here, holding a key and its certificate from the test CA.
class TokenSigning : public Signing {
  protected:
    // Adds a SoftHSM2 token to the Signing credentials: its configuration and token store live
    // under the sandbox, and the script runs in the credentials folder so it can use ca.pem,
    // ca.key and user.ext.
    void SetUp() override {
        Signing::SetUp();
        const std::string hsm = sandboxDir() + "/hsm";
        makeDirs(hsm + "/tokens");
        writeFile(hsm + "/softhsm2.conf", "directories.tokendir = " + hsm + "/tokens\nobjectstore.backend = file\n");
        // SOFTHSM2_CONF points SoftHSM2 at this token store for both the script below and the
        // component in this process; the last argument replaces any earlier value.
        setenv("SOFTHSM2_CONF", (hsm + "/softhsm2.conf").c_str(), 1);
        // The key and certificate are stored with the same label and id 01 so they pair on the
        // token; set -e ends the script at the first failing step, and the assertion then reports
        // it.
        const char* script = R"SH(
set -e
softhsm2-util --init-token --free --label "Velanto Test" --pin 1234 --so-pin 5678
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout token.key -out token.csr \
  -subj "/O=Kestova Test/CN=Token Signer"
openssl x509 -req -in token.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile user.ext -out token.pem
openssl x509 -in token.pem -pubkey -noout > token.pub
url='pkcs11:token=Velanto%20Test'
GNUTLS_PIN=1234 p11tool --login --write --load-privkey token.key --label signer --id 01 "$url"
GNUTLS_PIN=1234 p11tool --login --write --load-certificate token.pem --label signer --id 01 "$url"
)SH";
        writeFile(pki + "/token.sh", script);
        ASSERT_EQ(shell(pki, "sh token.sh"), 0);
    }
};

TEST_F(TokenSigning, ATokenSignsWithItsPinOnly) {
    servePage("https://tests.example", true);
    bool listed = false;
    // Providers are listed by index until "<null>", with 16 as a bound; the token must show among
    // them as a pkcs11 URI.
    for (int index = 0; index < 16; ++index) {
        BSTR url = nullptr;
        ASSERT_EQ(c->enumProviders(index, 0, &url), S_OK);
        // The local name text hides testsupport::text, so the call is qualified.
        const std::string text = testsupport::text(url);
        if (text == "<null>") break;
        listed = listed || text.find("token=Velanto%20Test") != std::string::npos;
    }
    EXPECT_TRUE(listed);

    const std::string data = "signed on a token";
    // The token must be found both by its label and by its pkcs11 URI.
    for (const char* provider : {"Velanto Test", "pkcs11:token=Velanto%20Test"}) {
        BSTR out = nullptr;
        // Flag 1 gives a detached signature, which is why opensslVerify gets the data; the
        // lower-case subject still finds CN=Token Signer.
        ASSERT_EQ(c->QvCAPISignEx(Bstr(data.c_str()), Bstr("token signer"), Bstr(provider), Bstr("1234"), 1, 0, &out),
                  S_OK);
        const std::string signature = text(out);
        ASSERT_NE(signature, "<null>") << provider << " " << errorCode();
        EXPECT_EQ(opensslVerify(signature, &data), 0) << provider;
    }
    int signedRaw = -1;
    // The raw signature from the token's key is checked with pkeyutl against token.pub using
    // SHA-256.
    ASSERT_EQ(c->QvCAPIPureSignEx(Bstr(data.c_str()), Bstr(""), Bstr("token signer"), Bstr(""), Bstr("Velanto Test"),
                                  Bstr("1234"), 0, 0, 0, &signedRaw),
              S_OK);
    ASSERT_EQ(signedRaw, 0);
    BSTR raw = nullptr;
    ASSERT_EQ(c->QvCAPIGetRtnSignature(&raw), S_OK);
    writeFile(pki + "/token.sig", bytesOf(text(raw)));
    writeFile(pki + "/token.in", data);
    EXPECT_EQ(shell(pki, "openssl pkeyutl -verify -pubin -inkey token.pub -rawin -digest sha256 -in token.in "
                         "-sigfile token.sig"),
              0);

    BSTR certificate = nullptr;
    // The certificate comes back as Base64 DER; the lambda converts token.pem to DER with openssl
    // to compare.
    ASSERT_EQ(c->QvCAPI_XGetUserCertificate(Bstr("Velanto Test"), Bstr("token signer"), 0, 0, &certificate), S_OK);
    EXPECT_EQ(bytesOf(text(certificate)), [&] {
        shell(pki, "openssl x509 -in token.pem -outform DER -out token.der");
        return readFile(pki + "/token.der");
    }());

    // A wrong PIN signs nothing; a query in the provider (a module path) is not followed.
    struct Case {
        const char* provider;
        const char* pin;
        const char* subject;
        int code;
    };
    // 5017 for a wrong PIN, 5018 for a provider URI with a query and for an unknown token, 5008
    // for a subject the token's certificate does not carry.
    const Case refusals[] = {
        {"Velanto Test", "9999", "token signer", 5017},
        {"pkcs11:token=Velanto%20Test?module-path=/tmp/evil.so", "1234", "token signer", 5018},
        {"No Such Token", "1234", "token signer", 5018},
        {"Velanto Test", "1234", "someone else", 5008},
    };
    for (const auto& refusal : refusals) {
        BSTR out = nullptr;
        ASSERT_EQ(c->QvCAPISignEx(Bstr(data.c_str()), Bstr(refusal.subject), Bstr(refusal.provider),
                                  Bstr(refusal.pin), 0, 0, &out),
                  S_OK);
        EXPECT_EQ(text(out), "<null>") << refusal.provider;
        EXPECT_EQ(errorCode(), refusal.code) << refusal.provider;
    }
}
