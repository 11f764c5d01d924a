// The user's store signs only with the user's consent: the component's dialog, under Xvfb,
// answered as a person would (xdotool), and refused when cancelled, unanswered or unseen.
#include "ComponentFixture.h"
#include "Pki.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <sys/stat.h>
#include <thread>

using namespace testsupport;

namespace {

// The page these tests play; the user allowed it always, so no dialog asks about the page.
const char kPage[] = "https://tests.example";
const char kDialogTitle[] = "KestovaQvCAPIVelanto — https://tests.example:443";

platform::WindowHandle dialogWindow(const std::string& title) {
    std::vector<platform::TopLevelWindow> windows;
    platform::enumerateTopLevelWindows(windows);
    for (const auto& window : windows)
        if (platform::windowTitle(window.handle) == title) return window.handle;
    return 0;
}

// Waits for the dialog and presses the keys in it; false when no dialog came.
bool answerDialog(const char* keys, const std::string& title = kDialogTitle) {
    platform::WindowHandle window = 0;
    if (!waitFor([&] { return (window = dialogWindow(title)) != 0; }, 10000)) return false;
    const std::string id = std::to_string(window);
    // Found by its title, it may not be shown yet: it takes the focus once it is.
    if (!waitFor([&] { return std::system(("xdotool windowfocus --sync " + id + " 2>/dev/null").c_str()) == 0; },
                 5000))
        return false;
    // A dialog takes no key until it has had the focus for a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    if (std::system(("xdotool windowfocus --sync " + id + " key --delay 20 " + keys).c_str()) != 0) return false;
    // Gone before the next dialog is looked for, which may come with the same title (and id).
    waitFor([&] { return dialogWindow(title) == 0; }, 5000);
    return true;
}

class Consent : public ReferenceComponentTest {
  protected:
    void SetUp() override {
        installFile(libDir() + "/KestovaSigningConsent",
                    rootDir() + "/opt/KestovaQvCAPIVelanto/Component/KestovaSigningConsent");
        chmod((rootDir() + "/opt/KestovaQvCAPIVelanto/Component/KestovaSigningConsent").c_str(), 0755);
        ReferenceComponentTest::SetUp();
        // Every case starts with an empty store (they share one sandbox here).
        std::filesystem::remove_all(homeDir() + "/.local/share/KestovaSigningComponent");
        servePage(kPage, true);
        pki = makeCredentials();
        // A dialog the test failed to answer ends soon, as a refusal.
        setenv("VELANTO_CONSENT_TIMEOUT", "20", 1);
    }
    // Imports Alice's identity, allowing it in the dialog.
    void importAlice() {
        auto imported = std::async(std::launch::async, [&] {
            int result = -1;
            EXPECT_EQ(c->QvCAPIPFXImportSC(Bstr(base64Of(readFile(pki + "/rsa.p12")).c_str()), Bstr("secret"),
                                           Bstr(""), 0, &result),
                      S_OK);
            return result;
        });
        EXPECT_TRUE(answerDialog("alt+a"));
        EXPECT_EQ(imported.get(), 0);
    }
    // Signs with the store; the answer (empty when refused) after the keys pressed, if any.
    std::string storeSign(const char* data, const char* keys) {
        auto signing = std::async(std::launch::async, [&] {
            BSTR out = nullptr;
            EXPECT_EQ(c->QvCAPISign(Bstr(data), Bstr("alice"), 0, 0, &out), S_OK);
            return text(out);
        });
        if (keys) {
            EXPECT_TRUE(answerDialog(keys));
        }
        return signing.get();
    }

    std::string pki;
};

} // namespace

TEST_F(Consent, StoreKeysSignOnlyWhenTheUserAllows) {
    importAlice();
    VARIANT listed;
    ASSERT_EQ(c->QvXCAPIGetCertsEx(Bstr(""), Bstr("alice"), 0, 0, 0, &listed), S_OK);
    ASSERT_NE(listed.parray, nullptr);
    EXPECT_EQ(listed.parray->rgsabound[0].cElements, 1u);
    VariantClear(&listed);

    // Allowed: a signature openssl verifies against the CA.
    const std::string signature = storeSign("Pay 100", "alt+s");
    ASSERT_NE(signature, "<null>");
    writeFile(pki + "/store.der", bytesOf(signature));
    EXPECT_EQ(shell(pki, "openssl cms -verify -binary -inform DER -in store.der -CAfile ca.pem -purpose any"), 0);

    // Cancelled, or left unanswered: refused, nothing signed.
    EXPECT_EQ(storeSign("Pay 100", "Escape"), "<null>");
    EXPECT_EQ(errorCode(), 5015);
    setenv("VELANTO_CONSENT_TIMEOUT", "1", 1);
    EXPECT_EQ(storeSign("Pay 100", nullptr), "<null>");
    EXPECT_EQ(errorCode(), 5015);
    setenv("VELANTO_CONSENT_TIMEOUT", "20", 1);

    // With no display to ask on, it never signs.
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    unsetenv("DISPLAY");
    EXPECT_EQ(storeSign("Pay 100", nullptr), "<null>");
    EXPECT_EQ(errorCode(), 5016);
    setenv("DISPLAY", display.c_str(), 1);

    // No dialog for a certificate the store does not have.
    BSTR out = nullptr;
    ASSERT_EQ(c->QvCAPISign(Bstr("x"), Bstr("mallory"), 0, 0, &out), S_OK);
    EXPECT_EQ(text(out), "<null>");
    EXPECT_EQ(errorCode(), 5008);
}

TEST_F(Consent, AStoredKeyIsTheComponentsOwn) {
    importAlice();
    const std::string keys = homeDir() + "/.local/share/KestovaSigningComponent/keys";
    const std::vector<std::string> names = listDir(keys);
    ASSERT_EQ(names.size(), 1u);
    struct stat st {};
    ASSERT_EQ(stat((keys + "/" + names[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(keys.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A page reads and writes no file of the store.
    BSTR read = nullptr;
    ASSERT_EQ(c->QvCAPI_ReadFile(Bstr((keys + "/" + names[0]).c_str()), 0, &read), S_OK);
    EXPECT_EQ(text(read), "<null>");
    EXPECT_EQ(errorCode(), 5003);
    int written = -1;
    ASSERT_EQ(c->QvCAPI_WriteFile(Bstr("QUJD"), Bstr((keys + "/planted.key").c_str()), 0, &written), S_OK);
    EXPECT_EQ(written, 5003);
    // An import the user refuses adds nothing.
    auto refused = std::async(std::launch::async, [&] {
        int result = -1;
        EXPECT_EQ(c->QvCAPIPFXImportSC(Bstr(base64Of(readFile(pki + "/ec.p12")).c_str()), Bstr("secret"),
                                       Bstr(""), 0, &result),
                  S_OK);
        return result;
    });
    EXPECT_TRUE(answerDialog("Escape"));
    EXPECT_EQ(refused.get(), 5015);
    EXPECT_EQ(listDir(keys).size(), 1u);
}

TEST_F(Consent, RequestIssueAcceptSelectExportDelete) {
    // A key made in the store for a request, which openssl checks and the CA signs.
    auto requested = std::async(std::launch::async, [&] {
        BSTR out = nullptr;
        EXPECT_EQ(c->createPKCS10(Bstr("CN=Carol Request,O=Kestova Test"), Bstr("EC"), &out), S_OK);
        return text(out);
    });
    ASSERT_TRUE(answerDialog("alt+g"));
    const std::string request = requested.get();
    ASSERT_NE(request, "<null>");
    writeFile(pki + "/carol.csr.der", bytesOf(request));
    ASSERT_EQ(shell(pki, "openssl req -verify -inform DER -in carol.csr.der -noout"), 0);
    ASSERT_EQ(shell(pki, "openssl x509 -req -inform DER -in carol.csr.der -CA ca.pem -CAkey ca.key "
                         "-CAcreateserial -days 30 -extfile user.ext -out carol.pem"),
              0);
    int accepted = -1;
    ASSERT_EQ(c->QvCAPI_AcceptPKCS7(Bstr(readFile(pki + "/carol.pem").c_str()), 0, &accepted), S_OK);
    EXPECT_EQ(accepted, 0);
    ASSERT_EQ(c->QvCAPI_AcceptPKCS7(Bstr(readFile(pki + "/rsa.pem").c_str()), 0, &accepted), S_OK);
    EXPECT_EQ(accepted, 5008); // no key of the store waits for it

    // The issued certificate now signs (with the user's consent), verifiably.
    auto signing = std::async(std::launch::async, [&] {
        BSTR out = nullptr;
        EXPECT_EQ(c->QvCAPISign(Bstr("from a request"), Bstr("carol"), 0, 0, &out), S_OK);
        return text(out);
    });
    ASSERT_TRUE(answerDialog("alt+s"));
    const std::string signature = signing.get();
    writeFile(pki + "/carol.der", bytesOf(signature));
    EXPECT_EQ(shell(pki, "openssl cms -verify -binary -inform DER -in carol.der -CAfile ca.pem -purpose any"), 0);

    // Two certificates match "kestova": the user picks the second.
    importAlice();
    VARIANT names;
    ASSERT_EQ(c->QvXCAPIGetCertSubject(Bstr("kestova"), Bstr("CN"), 0, 0, &names), S_OK);
    ASSERT_EQ(names.parray->rgsabound[0].cElements, 2u);
    VariantClear(&names);
    auto picked = std::async(std::launch::async, [&] {
        BSTR out = nullptr;
        EXPECT_EQ(c->QvXCAPISelectCert(Bstr("kestova"), 0, 0, &out), S_OK);
        return text(out);
    });
    ASSERT_TRUE(answerDialog("shift+Tab Down alt+p"));
    const std::string chosen = picked.get();
    ASSERT_NE(chosen, "<null>");
    BSTR firstOut = nullptr;
    ASSERT_EQ(c->QvCAPI_XGetUserCertificate(Bstr(""), Bstr("kestova"), 0, 0, &firstOut), S_OK);
    EXPECT_NE(chosen, text(firstOut)); // not the first of the two

    // Exported with the user's consent: openssl opens it with the password; a new password
    // replaces it.
    BSTR folder = nullptr;
    ASSERT_EQ(c->QvGetTempPath(&folder), S_OK);
    const std::string temp = text(folder);
    auto exported = std::async(std::launch::async, [&] {
        int result = -1;
        EXPECT_EQ(c->QvCAPIExportPKCS12(Bstr("alice"), 0, 0, Bstr("exported"), Bstr(temp.c_str()),
                                        Bstr("alice.p12"), &result),
                  S_OK);
        return result;
    });
    ASSERT_TRUE(answerDialog("alt+e"));
    EXPECT_EQ(exported.get(), 0);
    EXPECT_EQ(shell(temp, "openssl pkcs12 -in alice.p12 -passin pass:exported -noout"), 0);
    int changed = -1;
    ASSERT_EQ(c->QvCAPI_ChangeP12Pwd(Bstr((temp + "alice.p12").c_str()), Bstr("exported"), Bstr("renewed"), 0,
                                     &changed),
              S_OK);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(shell(temp, "openssl pkcs12 -in alice.p12 -passin pass:renewed -noout"), 0);
    EXPECT_NE(shell(temp, "openssl pkcs12 -in alice.p12 -passin pass:exported -noout"), 0);

    // Deleted with the user's consent.
    auto deleted = std::async(std::launch::async, [&] {
        int result = -1;
        EXPECT_EQ(c->QvCAPI_DeleteUsrCert(Bstr("carol"), 0, 0, &result), S_OK);
        return result;
    });
    ASSERT_TRUE(answerDialog("alt+d"));
    EXPECT_EQ(deleted.get(), 0);
    ASSERT_EQ(c->QvXCAPIGetCertSubject(Bstr("kestova"), Bstr(""), 0, 0, &names), S_OK);
    EXPECT_EQ(names.parray->rgsabound[0].cElements, 1u);
    VariantClear(&names);
}

TEST_F(Consent, AFileTheUserChoosesIsThePagesToUse) {
    const std::string folder = homeDir() + "/Documents";
    makeDirs(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    writeFile(folder + "/other.txt", "not the page's");
    auto choose = [&](const char* keys) {
        auto chosen = std::async(std::launch::async, [&] {
            BSTR out = nullptr;
            EXPECT_EQ(c->QvCAPI_GetFilePath(Bstr("Save the signature"), Bstr("Signatures"), Bstr("*.p7s"),
                                            Bstr(folder.c_str()), Bstr("signed.p7s"), &out),
                      S_OK);
            return text(out);
        });
        EXPECT_TRUE(answerDialog(keys, std::string(kDialogTitle) + " — choose a file to save"));
        return chosen.get();
    };
    // Cancelled: nothing is chosen.
    EXPECT_EQ(choose("Escape"), "<null>");
    EXPECT_EQ(errorCode(), 5015);
    // Saved under the name offered: the page may write that file, and no other there.
    const std::string path = choose("alt+s");
    ASSERT_EQ(path, folder + "/signed.p7s");
    int written = -1;
    ASSERT_EQ(c->QvCAPI_WriteFile(Bstr("ZGF0YQ=="), Bstr(path.c_str()), 0, &written), S_OK);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(readFile(path), "data");
    BSTR read = nullptr;
    ASSERT_EQ(c->QvCAPI_ReadFile(Bstr((folder + "/other.txt").c_str()), 0, &read), S_OK);
    EXPECT_EQ(text(read), "<null>");
    EXPECT_EQ(errorCode(), 5003);
}

TEST_F(Consent, ABatchTheUserAllowsSignsWithoutAskingAgainUntilItEnds) {
    importAlice();
    auto started = std::async(std::launch::async, [&] {
        int result = -1;
        EXPECT_EQ(c->QvCAPI_MultiSignInit(Bstr(""), 0, &result), S_OK);
        return result;
    });
    ASSERT_TRUE(answerDialog("alt+s"));
    ASSERT_EQ(started.get(), 0);
    EXPECT_NE(storeSign("first of the batch", nullptr), "<null>");
    EXPECT_NE(storeSign("second of the batch", nullptr), "<null>");
    ASSERT_EQ(c->QvCAPI_MultiSignEnd(0), S_OK);
    setenv("VELANTO_CONSENT_TIMEOUT", "1", 1); // after the batch, each signature asks again
    EXPECT_EQ(storeSign("after the batch", nullptr), "<null>");
    EXPECT_EQ(errorCode(), 5015);
}
