// A page learns nothing of the user's store until the user allows that page: without the
// user's answer every call that would list, select, read or sign with a store certificate, or
// open the file dialog, answers a refusal and leaks nothing, not even whether a certificate
// matches. Here no display can ask, so the answer is "cannot ask" (5016).
#include "ComponentFixture.h"
#include "Pki.h"

#include <cstdlib>
#include <sys/stat.h>

using namespace testsupport;

namespace {

class PageGrant : public ReferenceComponentTest {
  protected:
    void SetUp() override {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        ReferenceComponentTest::SetUp();
        data = homeDir() + "/.local/share/KestovaSigningComponent";
        writeFile(data + "/certs/signer.crt", fixture("signer.pem"));
    }
    // The calls that reveal the store, each with what it answered and the error code then.
    std::vector<std::pair<std::string, int>> probe() {
        std::vector<std::pair<std::string, int>> seen;
        auto note = [&](BSTR out) { seen.emplace_back(text(out), errorCode()); };
        VARIANT listed;
        VariantInit(&listed);
        EXPECT_EQ(c->QvXCAPIGetCertsEx(Bstr(""), Bstr(""), 0, 0, 0, &listed), S_OK);
        seen.emplace_back(listed.vt == VT_EMPTY ? "<empty>" : "<list>", errorCode());
        VariantClear(&listed);
        BSTR out = nullptr;
        EXPECT_EQ(c->QvXCAPISelectCert(Bstr("signer"), 0, 0, &out), S_OK);
        note(out);
        EXPECT_EQ(c->QvCAPI_XGetUserCertificate(Bstr(""), Bstr("signer"), 0, 0, &out), S_OK);
        note(out);
        EXPECT_EQ(c->QvCAPI_UsrCertGetContainerName(Bstr("signer"), 0, 0, &out), S_OK);
        note(out);
        // Whether a certificate matches is not told either: "nobody" answers as "signer" does.
        EXPECT_EQ(c->QvCAPISign(Bstr("data"), Bstr("nobody"), 0, 0, &out), S_OK);
        note(out);
        EXPECT_EQ(c->QvCAPI_GetFilePath(Bstr("t"), Bstr(""), Bstr(""), Bstr(""), Bstr("a.txt"), &out), S_OK);
        note(out);
        EXPECT_EQ(c->enumProviders(0, 0, &out), S_OK);
        note(out);
        int number = -1;
        EXPECT_EQ(c->QvCAPI_AcceptPKCS7(Bstr(fixture("signer.pem").c_str()), 0, &number), S_OK);
        seen.emplace_back(std::to_string(number), errorCode());
        return seen;
    }
    // A component object of its own, as a new session's.
    void renew() {
        if (c) c->Release();
        c = nullptr;
        IUnknown* unknown = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_SigningComponent, nullptr, CLSCTX_ALL, IID_IUnknown,
                                   reinterpret_cast<void**>(&unknown)),
                  S_OK);
        ASSERT_EQ(unknown->QueryInterface(IID_ISigningComponent, reinterpret_cast<void**>(&c)), S_OK);
        unknown->Release();
    }
    std::string data;
};

} // namespace

TEST_F(PageGrant, APageLearnsNothingOfTheStoreUntilTheUserAllowsIt) {
    servePage("https://shop.example", false);
    for (const auto& [answer, code] : probe()) {
        EXPECT_TRUE(answer == "<null>" || answer == "<empty>" || answer == "5016") << answer;
        EXPECT_EQ(code, 5016);
    }
    // Once the user allowed the page always, it sees the store.
    ASSERT_TRUE(signing::allowAlways("https://shop.example:443"));
    BSTR out = nullptr;
    ASSERT_EQ(c->QvCAPI_UsrCertGetContainerName(Bstr("signer"), 0, 0, &out), S_OK);
    EXPECT_NE(text(out), "<null>");
}

TEST_F(PageGrant, AGrantIsTheOriginsOwnAndTheFirstOriginStays) {
    ASSERT_TRUE(signing::allowAlways("https://bank.example:443"));
    servePage("https://evil.example", false);
    // The page cannot rename itself into the allowed one afterwards.
    IPageOrigin* named = nullptr;
    ASSERT_EQ(c->QueryInterface(IID_IPageOrigin, reinterpret_cast<void**>(&named)), S_OK);
    EXPECT_EQ(named->SetPageOrigin(Bstr("https://bank.example")), S_FALSE);
    named->Release();
    for (const auto& seen : probe())
        EXPECT_EQ(seen.second, 5016);
    // Nor does a look-alike or a neighbour of the allowed origin pass for it.
    for (const char* other : {"http://bank.example", "https://bank.example:8443", "https://bank.example.evil.test",
                              "https://xn--bnk-sla.example"}) {
        renew();
        servePage(other, false);
        BSTR out = nullptr;
        ASSERT_EQ(c->QvCAPI_UsrCertGetContainerName(Bstr("signer"), 0, 0, &out), S_OK);
        EXPECT_EQ(text(out), "<null>") << other;
        EXPECT_EQ(errorCode(), 5016) << other;
    }
}

TEST_F(PageGrant, APageCannotWriteOrReadTheGrants) {
    servePage("https://evil.example", false);
    int written = -1;
    ASSERT_EQ(c->QvCAPI_WriteFile(Bstr("aHR0cHM6Ly9ldmlsLmV4YW1wbGU6NDQzCg=="), Bstr((data + "/grants/always").c_str()),
                                  0, &written),
              S_OK);
    EXPECT_EQ(written, 5003);
    BSTR out = nullptr;
    ASSERT_TRUE(signing::allowAlways("https://bank.example:443"));
    ASSERT_EQ(c->QvCAPI_ReadFile(Bstr((data + "/grants/always").c_str()), 0, &out), S_OK);
    EXPECT_EQ(text(out), "<null>");
    EXPECT_EQ(signing::alwaysAllowedOrigins(), std::vector<std::string>{"https://bank.example:443"});
}

TEST_F(PageGrant, WhileAnotherDialogIsOpenAPageIsAnsweredBusyAtOnce) {
    servePage("https://shop.example", false);
    platform::NamedMutex* open = platform::acquireNamedMutex("KestovaSigningConsent", 0);
    ASSERT_NE(open, nullptr);
    for (const auto& seen : probe())
        EXPECT_EQ(seen.second, 5019);
    platform::releaseNamedMutex(open);
    BSTR out = nullptr;
    ASSERT_EQ(c->QvXCAPISelectCert(Bstr("signer"), 0, 0, &out), S_OK);
    EXPECT_EQ(errorCode(), 5016); // asked again once the other dialog is gone
}

TEST_F(PageGrant, TheStoreIsMadeBeforeAnyPageCallAndNoPlantedNameDisablesIt) {
    c->Release();
    c = nullptr;
    std::filesystem::remove_all(data);
    makeDirs(data);
    // What a page could write into the component's folder before the store existed.
    for (const char* name : {"certs", "keys", "pending", "grants"})
        writeFile(data + "/" + name, std::string("planted ") + name);
    renew();
    for (const char* name : {"certs", "keys", "pending", "grants"}) {
        struct stat st {};
        ASSERT_EQ(lstat((data + "/" + name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << name;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << name;
        EXPECT_EQ(readFile(data + "/" + name + ".page-file-1"), std::string("planted ") + name);
    }
    // The store works: a grant is kept.
    EXPECT_TRUE(signing::allowAlways("https://bank.example:443"));
}

// The display members: a language by number or tag, a page's message and logo, and the
// certificate window, which needs the user as every dialog does.
TEST_F(PageGrant, TheDisplayMembersAreServed) {
    struct Case {
        const char* language;
        int answer;
    } cases[] = {{"1", 0}, {"zh-TW", 0}, {"en-US", 0}, {"ja", 0}, {"8", 0}, {"zh-cn", 0}, {"fr", 5004}, {"", 5005}};
    for (const Case& each : cases) {
        int answer = -1;
        ASSERT_EQ(c->QvXCAPISetLanguage(Bstr(each.language), &answer), S_OK);
        EXPECT_EQ(answer, each.answer) << each.language;
    }
    EXPECT_EQ(c->QvCAPISetDisplayMessage(Bstr("Order 42")), S_OK);
    EXPECT_EQ(c->QvCAPISetDlgLogo(Bstr("https://bank.example/logo.png")), S_OK);
    EXPECT_EQ(c->QvCAPISetDisplayMessageFont(Bstr("Comic Sans"), 40), S_OK);
    EXPECT_EQ(c->QvXCAPISetParentWindowHandle(12345), S_OK);
    EXPECT_EQ(c->QvCAPIShowDebugMessage(1), S_OK);
    EXPECT_EQ(errorCode(), 0);
    int shown = -1;
    ASSERT_EQ(c->QvCAPIShowCertificateDlg(Bstr("mine"), Bstr("not a certificate"), &shown), S_OK);
    EXPECT_EQ(shown, 5002);
    ASSERT_EQ(c->QvCAPIShowCertificateDlg(Bstr("mine"), Bstr(fixture("signer.pem").c_str()), &shown), S_OK);
    EXPECT_EQ(shown, 5016); // no display to show it on
}
