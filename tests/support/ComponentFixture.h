// The reference signing component created as the adapter creates it, from its registration
// inside the sandbox, with small helpers for BSTR and VARIANT arguments.
#pragma once

#include "Component/SigningComponent.h"
#include "Component/SigningComponent/Grants.h"
#include "Sandbox.h"
#include "VelantoUtil/platform/Platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace testsupport {

constexpr char kRegisteredComponent[] =
    "/opt/KestovaQvCAPIVelanto/Component/KestovaSigningComponent.so";

inline std::string libDir() {
    return std::filesystem::path(binDir()).parent_path().string() + "/lib";
}

// Places a built library inside the sandbox root and registers it, as an installer would.
inline void installServer(const GUID& clsid, const std::string& built, const std::string& registered) {
    const std::string target = rootDir() + registered;
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    installFile(built, target);
    ASSERT_TRUE(registerInprocServer(clsid, registered));
}

inline std::string text(BSTR value) {
    std::string out = value ? utf8FromBstr(value) : "<null>";
    SysFreeString(value);
    return out;
}

class Bstr {
  public:
    explicit Bstr(const char* utf8) : value_(bstrFromUtf8(utf8)) {}
    ~Bstr() { SysFreeString(value_); }
    operator BSTR() const { return value_; }

  private:
    BSTR value_;
};

inline VARIANT textVariant(const char* utf8) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = bstrFromUtf8(utf8);
    return v;
}

class ReferenceComponentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        installServer(CLSID_SigningComponent, libDir() + "/KestovaSigningComponent.so",
                      kRegisteredComponent);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        IUnknown* unknown = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_SigningComponent, nullptr, CLSCTX_ALL, IID_IUnknown,
                                   reinterpret_cast<void**>(&unknown)),
                  S_OK);
        ASSERT_EQ(OleRun(unknown), S_OK);
        ASSERT_EQ(unknown->QueryInterface(IID_ISigningComponent, reinterpret_cast<void**>(&c)),
                  S_OK);
        unknown->Release();
    }
    void TearDown() override {
        if (c) c->Release();
        CoUninitialize();
    }
    // The page the component serves, told as the adapter tells it; allowed always when asked,
    // as after a user's "Always for this site".
    void servePage(const char* origin, bool allowedAlways) {
        IPageOrigin* named = nullptr;
        ASSERT_EQ(c->QueryInterface(IID_IPageOrigin, reinterpret_cast<void**>(&named)), S_OK);
        BSTR text = bstrFromUtf8(origin);
        EXPECT_EQ(named->SetPageOrigin(text), S_OK);
        SysFreeString(text);
        named->Release();
        if (allowedAlways) {
            ASSERT_TRUE(signing::allowAlways(signing::normalizedOrigin(origin)));
        }
    }
    int errorCode() {
        int code = -1;
        EXPECT_EQ(c->GetErrorCode(&code), S_OK);
        return code;
    }
    std::string fixture(const char* name) {
        return readFile(std::string(VELANTO_TEST_FIXTURES) + "/" + name);
    }

    ISigningComponent* c = nullptr;
};


} // namespace testsupport
