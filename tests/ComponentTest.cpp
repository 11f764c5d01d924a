// The COM-compatible binding layer and the reference signing component.
#include "Component/SigningComponent.h"
#include "ComponentFixture.h"
#include "Sandbox.h"
#include "TestComponent.h"
#include "VelantoUtil/platform/Platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// Tests the COM-compatible layer that the adapter builds on: GUID text, length-prefixed BSTRs,
// VARIANTs and SAFEARRAYs, and class creation from a registration. It then tests the reference
// signing component through ISigningComponent. The vtable test checks that every member sits at
// the slot its table order gives, which is what lets a separately compiled caller use raw slots.
// ReferenceComponentTest cases read errorCode() to see the last failure; most failures of content
// answer S_OK with the text <null>. The path tests build links, a hard link, a FIFO and writable
// folders to check that reads and writes stay inside the component's own temporary and data
// folders.
constexpr HRESULT E_ACCESSDENIED_FOR_TEST = hresult(0x80070005u);
// The vtable slot of a virtual member, from its Itanium ABI member-pointer value.
template <class Member>
long slotOf(Member member) {
    // An Itanium pointer to a virtual member holds 1 plus the slot's byte offset in its first word
    // and a this-adjustment in its second; the struct mirrors those two words.
    struct {
        std::uintptr_t ptr;
        std::ptrdiff_t adj;
    } raw;
    static_assert(sizeof(raw) == sizeof(member), "Itanium member pointer");
    std::memcpy(&raw, &member, sizeof(raw));
    // For example, slot 6 on a 64-bit target is offset 48, stored as 49, and (49 - 1) / 8 gives 6.
    return static_cast<long>((raw.ptr - 1) / sizeof(void*));
}

} // namespace

// Formatting gives the braced upper-case form. Parsing accepts either letter case, with or without
// braces, and rejects empty text, an unclosed brace, short text, a non-hex digit and trailing
// text.
TEST(ComTypes, Guids) {
    EXPECT_EQ(guidToString(CLSID_SigningComponent), "{97A10DCF-A8AA-806F-1239-AB90AD69A986}");
    EXPECT_EQ(guidToString(IID_ISigningComponent), "{93E3F694-61F0-E7E4-86BD-6405A43FD7B2}");
    GUID parsed{};
    ASSERT_TRUE(parseGuid("{93e3f694-61f0-e7e4-86bd-6405a43fd7b2}", parsed));
    EXPECT_EQ(parsed, IID_ISigningComponent);
    ASSERT_TRUE(parseGuid("97A10DCF-A8AA-806F-1239-AB90AD69A986", parsed));
    EXPECT_EQ(parsed, CLSID_SigningComponent);
    for (const char* bad :
         {"", "{97A10DCF-A8AA-806F-1239-AB90AD69A986", "{97A10DCF}",
          "{97A10DCF-A8AA-806F-1239-AB90AD69A98G}", "{97A10DCF-A8AA-806F-1239-AB90AD69A986}x"})
        EXPECT_FALSE(parseGuid(bad, parsed)) << bad;
    // A null pointer is rejected as well.
    EXPECT_FALSE(parseGuid(nullptr, parsed));
}

// Builds a three-character BSTR with an embedded NUL, to show that the length is stored rather
// than found by scanning.
TEST(ComTypes, BstrLengthPrefix) {
    const char16_t raw[] = {u'a', u'\0', u'b'};
    BSTR withNul = SysAllocStringLen(raw, 3);
    EXPECT_EQ(SysStringLen(withNul), 3u);
    EXPECT_EQ(SysStringByteLen(withNul), 6u);
    std::uint32_t prefix = 0;
    // The 4 bytes before the string pointer hold the byte length, here 3 characters × 2 bytes = 6.
    std::memcpy(&prefix, reinterpret_cast<char*>(withNul) - 4, 4);
    EXPECT_EQ(prefix, 6u);
    EXPECT_EQ(withNul[3], u'\0'); // terminated after the counted characters
    // Conversion keeps the embedded NUL, giving three bytes.
    EXPECT_EQ(utf8FromBstr(withNul), std::string("a\0b", 3));
    SysFreeString(withNul);

    // Length is counted in UTF-16 units: 8 for the leading word and space, 1 for the next
    // character, 1 for the space and 2 for the emoji give 12.
    BSTR wide = bstrFromUtf8("Kestova \xe5\x8f\xb0 \xf0\x9f\x98\x80");
    EXPECT_EQ(SysStringLen(wide), 12u); // the emoji takes a surrogate pair
    EXPECT_EQ(utf8FromBstr(wide), "Kestova \xe5\x8f\xb0 \xf0\x9f\x98\x80");
    SysFreeString(wide);
    // Null input gives null or zero, and freeing null is allowed. Empty text still allocates, so
    // an empty string and a null one stay distinct.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(bstrFromUtf8(nullptr), nullptr);
    SysFreeString(nullptr);
    BSTR empty = SysAllocString(u"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    SysFreeString(empty);
}

TEST(ComTypes, VariantCopyClearAndConversion) {
    // A vector of three variants at indices 0 to 2, so index 3 is past the end and answers
    // DISP_E_BADINDEX.
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 3);
    ASSERT_NE(array, nullptr);
    VARIANT item = textVariant("A");
    LONG index = 0;
    EXPECT_EQ(SafeArrayPutElement(array, &index, &item), S_OK);
    // The array keeps its own copy of the element, so the local can be cleared straight after it
    // is put.
    VariantClear(&item);
    item.vt = VT_I4;
    item.lVal = 5;
    index = 1;
    EXPECT_EQ(SafeArrayPutElement(array, &index, &item), S_OK);
    index = 3;
    EXPECT_EQ(SafeArrayPutElement(array, &index, &item), DISP_E_BADINDEX);

    VARIANT list;
    VariantInit(&list);
    list.vt = VT_ARRAY | VT_VARIANT;
    list.parray = array;
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &list), S_OK);
    EXPECT_NE(copy.parray, list.parray); // deep
    VariantClear(&list);                 // the copy lives on alone

    // Bounds are inclusive: lower 0 and upper 2 for three elements.
    LONG lower = -1, upper = -1;
    VARTYPE vt = 0;
    EXPECT_EQ(SafeArrayGetLBound(copy.parray, 1, &lower), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(copy.parray, 1, &upper), S_OK);
    EXPECT_EQ(SafeArrayGetVartype(copy.parray, &vt), S_OK);
    EXPECT_EQ(lower, 0);
    EXPECT_EQ(upper, 2);
    EXPECT_EQ(vt, VT_VARIANT);
    EXPECT_EQ(SafeArrayGetDim(copy.parray), 1u);
    VARIANT element;
    index = 0;
    ASSERT_EQ(SafeArrayGetElement(copy.parray, &index, &element), S_OK);
    EXPECT_EQ(element.vt, VT_BSTR);
    EXPECT_EQ(utf8FromBstr(element.bstrVal), "A");
    VariantClear(&element);
    index = 1;
    ASSERT_EQ(SafeArrayGetElement(copy.parray, &index, &element), S_OK);
    VARIANT asText;
    VariantInit(&asText);
    ASSERT_EQ(VariantChangeType(&asText, &element, 0, VT_BSTR), S_OK);
    EXPECT_EQ(utf8FromBstr(asText.bstrVal), "5");
    ASSERT_EQ(VariantChangeType(&asText, &asText, 0, VT_I4), S_OK); // in place
    EXPECT_EQ(asText.vt, VT_I4);
    EXPECT_EQ(asText.lVal, 5);
    index = 2;
    ASSERT_EQ(SafeArrayGetElement(copy.parray, &index, &element), S_OK);
    // The element that was never set reads as VT_EMPTY, which does not convert to text.
    EXPECT_EQ(element.vt, VT_EMPTY);
    EXPECT_EQ(VariantChangeType(&asText, &element, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
    VARIANT bad = textVariant("12x");
    // Text with trailing non-digits does not convert to an integer.
    EXPECT_EQ(VariantChangeType(&asText, &bad, 0, VT_I4), DISP_E_TYPEMISMATCH);
    VariantClear(&bad);
    VariantClear(&asText);
    VariantClear(&copy);
    EXPECT_EQ(copy.vt, VT_EMPTY);

    // A text vector with lower bound 1, so its only element is at index 1.
    SAFEARRAY* texts = SafeArrayCreateVector(VT_BSTR, 1, 1);
    BSTR value = bstrFromUtf8("kept");
    index = 1;
    EXPECT_EQ(SafeArrayPutElement(texts, &index, value), S_OK);
    SysFreeString(value); // the array holds its own copy
    BSTR out = nullptr;
    EXPECT_EQ(SafeArrayGetElement(texts, &index, &out), S_OK);
    EXPECT_EQ(text(out), "kept");
    EXPECT_EQ(SafeArrayDestroy(texts), S_OK);
    // VT_EMPTY is not accepted as an element type, so no array is made.
    EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
}

TEST(SigningInterface, VtableFollowsTheMemberTable) {
    // QueryInterface at slot 0 and Invoke at slot 6 put the three IUnknown and four IDispatch
    // members first.
    EXPECT_EQ(slotOf(&ISigningComponent::QueryInterface), 0);
    EXPECT_EQ(slotOf(&ISigningComponent::Invoke), 6);
    // Every member sits at the slot its order gives, in the one table's order.
#define T(key) BSTR
#define I(key) int
#define V(key) VARIANT
#define OUT_TEXT BSTR*
#define OUT_NUMBER int*
#define OUT_LIST VARIANT*
// A method of order n sits at slot kSigningFirstSlot - 1 + n, and the same order gives its name
// through signingMemberName.
#define CHECK_METHOD(order, index, name, params)                                                   \
    EXPECT_EQ(slotOf(&ISigningComponent::name), kSigningFirstSlot - 1 + order) << #name;           \
    EXPECT_STREQ(signingMemberName(order), #name);
// The getter and setter of a property each have their own order; signingMemberName gives the get_
// name for the getter's order.
#define CHECK_PROPERTY(getOrder, putOrder, name, ...)                                              \
    EXPECT_EQ(slotOf(&ISigningComponent::get_##name), kSigningFirstSlot - 1 + getOrder);           \
    EXPECT_EQ(slotOf(&ISigningComponent::put_##name), kSigningFirstSlot - 1 + putOrder);           \
    EXPECT_STREQ(signingMemberName(getOrder), "get_" #name);
    VELANTO_SIGNING_MEMBERS(CHECK_METHOD, CHECK_PROPERTY)
#undef CHECK_PROPERTY
#undef CHECK_METHOD
#undef OUT_LIST
#undef OUT_NUMBER
#undef OUT_TEXT
#undef V
#undef I
#undef T
    EXPECT_EQ(slotOf(&ISigningComponent::QvCAPISign), 7);
    EXPECT_EQ(slotOf(&ISigningComponent::put_SubjectAltName), 122);
    // Order 0 and order 117 have no name.
    EXPECT_EQ(signingMemberName(0), nullptr);
    EXPECT_EQ(signingMemberName(117), nullptr);
}

TEST(ComRuntime, CreationFailuresAreHresults) {
    void* object = reinterpret_cast<void*>(1);
    // Creating before CoInitialize fails with CO_E_NOTINITIALIZED and sets the out pointer to
    // null, even though it held a non-null value.
    EXPECT_EQ(CoCreateInstance(CLSID_SigningComponent, nullptr, CLSCTX_ALL, IID_IUnknown, &object),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    // A second CoInitialize answers S_FALSE and is counted, so after one CoUninitialize the
    // runtime is still initialized and the creations below reach the registration lookup.
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    CoUninitialize();

    // Releases any created object so that every attempt leaves nothing live, and returns only the
    // result.
    auto create = [](const GUID& clsid, const GUID& iid) {
        void* created = nullptr;
        HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, iid, &created);
        if (created) static_cast<IUnknown*>(created)->Release();
        return hr;
    };
    // With no registration the class is not registered.
    EXPECT_EQ(create(CLSID_SigningComponent, IID_IUnknown), REGDB_E_CLASSNOTREG);

    // A registration naming a missing file and one naming a file that is not a library both give
    // CO_E_DLLNOTFOUND.
    ASSERT_TRUE(registerInprocServer(CLSID_SigningComponent, "/opt/missing/Component.so"));
    EXPECT_EQ(create(CLSID_SigningComponent, IID_IUnknown), CO_E_DLLNOTFOUND);

    writeFile(rootDir() + "/opt/notalibrary.so", "plain text");
    ASSERT_TRUE(registerInprocServer(CLSID_SigningComponent, "/opt/notalibrary.so"));
    EXPECT_EQ(create(CLSID_SigningComponent, IID_IUnknown), CO_E_DLLNOTFOUND);

    // This library loads but answers CO_E_ERRORINDLL, which is kept apart from a load failure.
    installServer(CLSID_SigningComponent, libDir() + "/VelantoNoExport.so", "/opt/noexport.so");
    EXPECT_EQ(create(CLSID_SigningComponent, IID_IUnknown), CO_E_ERRORINDLL);

    // A server that is no signing component: creation works, the interface is refused.
    installServer(CLSID_SigningComponent, libDir() + "/VelantoForeignServer.so", "/opt/foreign.so");
    EXPECT_EQ(create(CLSID_SigningComponent, IID_IUnknown), S_OK);
    EXPECT_EQ(create(CLSID_SigningComponent, IID_ISigningComponent), E_NOINTERFACE);

    // The reference server serves only its own class.
    installServer(kTestComponentClsid, libDir() + "/KestovaSigningComponent.so", "/opt/ref.so");
    // Asking the reference server for the class it was registered under here answers
    // CLASS_E_CLASSNOTAVAILABLE.
    EXPECT_EQ(create(kTestComponentClsid, IID_IUnknown), CLASS_E_CLASSNOTAVAILABLE);
    // A null out pointer answers E_POINTER.
    EXPECT_EQ(CoCreateInstance(CLSID_SigningComponent, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr),
              E_POINTER);
    EXPECT_EQ(OleRun(nullptr), E_INVALIDARG);
    CoUninitialize();

    // throwIfFailed throws ComError for a failing HRESULT, whose what() text shows the code in
    // hex, and lets a success code such as S_FALSE pass.
    try {
        throwIfFailed(E_POINTER);
        FAIL() << "no exception";
    } catch (const ComError& error) {
        EXPECT_EQ(error.Error(), E_POINTER);
        EXPECT_STREQ(error.what(), "COM error 0x80004003");
    }
    EXPECT_NO_THROW(throwIfFailed(S_FALSE));
}

// The test component file is loaded a second time to reach its state export, and the recorded
// calls checked below come through that same state.
TEST(ComRuntime, TestComponentRecordsCallsInVtableOrder) {
    installServer(kTestComponentClsid, libDir() + "/VelantoTestComponent.so",
                  "/opt/test/TestComponent.so");
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ISigningComponent* c = nullptr;
    ASSERT_EQ(CoCreateInstance(kTestComponentClsid, nullptr, CLSCTX_ALL, IID_ISigningComponent,
                               reinterpret_cast<void**>(&c)),
              S_OK);
    void* library = platform::loadLibrary(rootDir() + "/opt/test/TestComponent.so");
    auto stateOf = reinterpret_cast<TestComponentStateFunction>(
        platform::findSymbol(library, "VelantoTestComponentState"));
    ASSERT_NE(stateOf, nullptr);
    TestComponentState& state = *stateOf();
    // QvCAPIVerify is scripted to fail with the chosen HRESULT, and the member returns exactly
    // that value.
    state.answers[SigningOrder::QvCAPIVerify].kind = ScriptedAnswer::Kind::Failure;
    state.answers[SigningOrder::QvCAPIVerify].hr = E_ACCESSDENIED_FOR_TEST;

    BSTR out = nullptr;
    Bstr data("data \xe2\x82\xac"), subject("CN=x");
    EXPECT_EQ(c->QvCAPISign(data, subject, 3, -1, &out), S_OK);
    EXPECT_EQ(text(out), "QvCAPISign:ok");
    int number = 0;
    // A null BSTR argument is recorded as T:<null>.
    EXPECT_EQ(c->QvCAPIVerify(data, nullptr, subject, 0, 0, 0, &number), E_ACCESSDENIED_FOR_TEST);
    VARIANT title = textVariant("CERTIFICATE");
    EXPECT_EQ(c->QvXCAPIEncode(data, title, &out), S_OK);
    SysFreeString(out);
    VariantClear(&title);
    EXPECT_EQ(c->put_KeySpec(2), S_OK);

    ASSERT_EQ(state.calls.size(), 4u);
    EXPECT_EQ(state.calls[0].member, "QvCAPISign");
    EXPECT_EQ(state.calls[0].arguments,
              (std::vector<std::string>{"T:data \xe2\x82\xac", "T:CN=x", "I:3", "I:-1"}));
    EXPECT_EQ(state.calls[1].arguments[1], "T:<null>");
    // A VARIANT argument is recorded with its type and its text.
    EXPECT_EQ(state.calls[2].arguments[1], "V:8:CERTIFICATE");
    EXPECT_EQ(state.calls[3].member, "put_KeySpec");
    // The recorded order is the member's position in the table.
    EXPECT_EQ(state.calls[3].order, 71);
    // One live object until the single Release.
    EXPECT_EQ(state.liveObjects, 1);
    c->Release();
    EXPECT_EQ(state.liveObjects, 0);
    CoUninitialize();
}

TEST_F(ReferenceComponentTest, PropertiesVersionAndErrorCode) {
    BSTR out = nullptr;
    EXPECT_EQ(c->Qv_GETVersion(0, &out), S_OK);
    EXPECT_EQ(text(out), "1.0.0.1");
    // A text property is a null BSTR until it is first set.
    EXPECT_EQ(c->get_HashAlgorithm(&out), S_OK);
    EXPECT_EQ(out, nullptr);
    Bstr sha("SHA256");
    EXPECT_EQ(c->put_HashAlgorithm(sha), S_OK);
    EXPECT_EQ(c->get_HashAlgorithm(&out), S_OK);
    EXPECT_EQ(text(out), "SHA256");
    Bstr name("Kestova CSP \xe5\x8f\xb0");
    EXPECT_EQ(c->put_providerName(name), S_OK);
    EXPECT_EQ(c->get_providerName(&out), S_OK);
    EXPECT_EQ(text(out), "Kestova CSP \xe5\x8f\xb0");
    int value = 0;
    EXPECT_EQ(c->put_providerType(24), S_OK);
    EXPECT_EQ(c->get_providerType(&value), S_OK);
    EXPECT_EQ(value, 24);
    EXPECT_EQ(c->put_WriteCertToCSP(1), S_OK);
    EXPECT_EQ(c->get_WriteCertToCSP(&value), S_OK);
    EXPECT_EQ(value, 1);

    // errorCode() is 0 before any failure, and QvCAPIEncrypt, which is not implemented, leaves
    // 5001.
    EXPECT_EQ(errorCode(), 0);
    Bstr data("x");
    EXPECT_EQ(c->QvCAPIEncrypt(data, 0, 0, data, 0, 0, &out), E_NOTIMPL); // the envelope family
    EXPECT_EQ(errorCode(), 5001);

    // Through the raw vtable slot, as a caller compiled elsewhere would.
    using GetVersion = HRESULT (*)(ISigningComponent*, int, BSTR*);
    // The first word of the object is its vtable pointer, and the slot uses the same formula the
    // vtable test checks.
    void** vtable = *reinterpret_cast<void***>(c);
    auto getVersion =
        reinterpret_cast<GetVersion>(vtable[kSigningFirstSlot - 1 + SigningOrder::Qv_GETVersion]);
    EXPECT_EQ(getVersion(c, 0, &out), S_OK);
    EXPECT_EQ(text(out), "1.0.0.1");
}

TEST_F(ReferenceComponentTest, Base64AndPem) {
    BSTR out = nullptr;
    Bstr data("Kestova \xe5\x8f\xb0");
    VARIANT noTitle;
    VariantInit(&noTitle);
    // Without a title, QvXCAPIEncode gives bare base64.
    EXPECT_EQ(c->QvXCAPIEncode(data, noTitle, &out), S_OK);
    EXPECT_EQ(text(out), "S2VzdG92YSDlj7A=");

    const std::string long64(100, 'k');
    Bstr longData(long64.c_str());
    VARIANT title = textVariant("DATA BLOCK");
    EXPECT_EQ(c->QvXCAPIEncode(longData, title, &out), S_OK);
    const std::string pem = text(out);
    EXPECT_EQ(pem.rfind("-----BEGIN DATA BLOCK-----\n", 0), 0u);
    EXPECT_NE(pem.find("\n-----END DATA BLOCK-----\n"), std::string::npos);
    EXPECT_EQ(lines(pem)[1].size(), 64u);

    Bstr pemText(pem.c_str());
    EXPECT_EQ(c->QvXCAPIDecode(pemText, title, &out), S_OK);
    EXPECT_EQ(text(out), long64);
    EXPECT_EQ(c->QvXCAPIDecode(pemText, noTitle, &out), S_OK); // any title when none asked
    EXPECT_EQ(text(out), long64);
    // A title that differs from the block's gives <null> and error 5004 while still answering
    // S_OK.
    VARIANT otherTitle = textVariant("CERTIFICATE");
    EXPECT_EQ(c->QvXCAPIDecode(pemText, otherTitle, &out), S_OK);
    EXPECT_EQ(text(out), "<null>");
    EXPECT_EQ(errorCode(), 5004);
    Bstr notBase64("not base64!");
    EXPECT_EQ(c->QvXCAPIDecode(notBase64, noTitle, &out), S_OK);
    EXPECT_EQ(text(out), "<null>");
    // Plain base64 without armour lines decodes too, and success sets errorCode() back to 0.
    Bstr plain("S2VzdG92YSDlj7A=");
    EXPECT_EQ(c->QvXCAPIDecode(plain, noTitle, &out), S_OK);
    EXPECT_EQ(text(out), "Kestova \xe5\x8f\xb0");
    EXPECT_EQ(errorCode(), 0);
    VariantClear(&title);
    VariantClear(&otherTitle);
}

TEST_F(ReferenceComponentTest, CertificateReaders) {
    // Each reader is tried on the certificate in PEM form and as the bare base64 body, which is
    // built by dropping the armour lines.
    const std::string pem = fixture("signer.pem");
    std::string der64;
    for (const auto& line : lines(pem))
        if (line.find("-----") == std::string::npos) der64 += line;
    for (const std::string& form : {pem, der64}) {
        Bstr cert(form.c_str());
        BSTR out = nullptr;
        // Each case pairs a reader's member pointer with its flags and expected text; for the
        // digest, flags 0 gives 64 hex digits and flags 1 gives 40.
        struct Case {
            HRESULT (ISigningComponent::*member)(BSTR, int, BSTR*);
            int flags;
            std::string expected;
        } cases[] = {
            {&ISigningComponent::QvCAPICertGetSubject, 0, "CN=Velanto Test Signer,O=Kestova,C=TW"},
            {&ISigningComponent::QvCAPICertGetIssuer, 0, "CN=Velanto Test Signer,O=Kestova,C=TW"},
            {&ISigningComponent::QvXCAPICertGetSerialNumber, 0, "0A1B2C3D"},
            {&ISigningComponent::QvCAPICertGetNotBefore, 0, "2026/12/11 11:39:47"},
            {&ISigningComponent::QvCAPICertGetNotAfter, 0, "2036/12/08 11:39:47"},
            {&ISigningComponent::QvCAPICertGetDigest, 0,
             "85DDEE2577FF915710A320F499E22634E37285ED178397AA26C084A1F1BB3A1D"},
            {&ISigningComponent::QvCAPICertGetDigest, 1,
             "49026507A7788942EDA401717CB11BAE388582CD"},
            {&ISigningComponent::QvCAPICertGetPublicKey, 0,
             "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEg+8LRtV4RdJhQVPSBTjU98wPa/GxvLLCEgMqGRQtQtr/"
             "TK0C2FLnigs3sex5Nsj/sYioWrGtDpJ7ROnk6e162A=="},
        };
        // Calls each reader through its member pointer with that case's flags.
        for (const auto& k : cases) {
            EXPECT_EQ((c->*k.member)(cert, k.flags, &out), S_OK);
            EXPECT_EQ(text(out), k.expected);
        }
    }
    BSTR out = nullptr;
    // Armour around bytes that are not a certificate gives <null> and error 5002, and a null
    // certificate also gives <null>.
    Bstr garbage("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(c->QvCAPICertGetSubject(garbage, 0, &out), S_OK);
    EXPECT_EQ(text(out), "<null>");
    EXPECT_EQ(errorCode(), 5002);
    EXPECT_EQ(c->QvCAPICertGetSubject(nullptr, 0, &out), S_OK);
    EXPECT_EQ(text(out), "<null>");
}

// The store is the certs folder under the user data folder; the file that is not a certificate is
// left out of the lists.
TEST_F(ReferenceComponentTest, CertificateStoreListsSubjects) {
    std::string data;
    ASSERT_TRUE(platform::userDataDir(data));
    const std::string store = data + "/KestovaSigningComponent/certs";
    fs::create_directories(store);
    writeFile(store + "/a.pem", fixture("signer.pem"));
    writeFile(store + "/b.crt", fixture("holder.pem"));
    writeFile(store + "/junk.txt", "not a certificate");
    servePage("https://tests.example", true);

    // Reads every element between the inclusive bounds. upper starts at -1, so if no bounds are
    // read the loop runs zero times.
    auto list = [&](const char* filter) {
        VARIANT result;
        VariantInit(&result);
        Bstr subject(filter);
        EXPECT_EQ(c->QvXCAPIGetCertsEx(nullptr, subject, 0, 0, 0, &result), S_OK);
        EXPECT_EQ(result.vt, VT_ARRAY | VT_VARIANT);
        std::vector<std::string> subjects;
        LONG lower = 0, upper = -1;
        SafeArrayGetLBound(result.parray, 1, &lower);
        SafeArrayGetUBound(result.parray, 1, &upper);
        for (LONG i = lower; i <= upper; ++i) {
            VARIANT item;
            SafeArrayGetElement(result.parray, &i, &item);
            subjects.push_back(utf8FromBstr(item.bstrVal));
            VariantClear(&item);
        }
        VariantClear(&result);
        return subjects;
    };
    // An empty filter lists both subjects. The filter "second" matches "Second Holder", so
    // matching ignores letter case.
    EXPECT_EQ(list(""), (std::vector<std::string>{"CN=Velanto Test Signer,O=Kestova,C=TW",
                                                  "CN=Second Holder,O=Kestova,C=TW"}));
    EXPECT_EQ(list("second"), (std::vector<std::string>{"CN=Second Holder,O=Kestova,C=TW"}));
    EXPECT_TRUE(list("nobody").empty());
}

// The component's own folder of the user, as a page names it.
static std::string componentDataFolder() {
    // Ends in a slash so that appending a file name gives a path inside the folder.
    return homeDir() + "/.local/share/KestovaSigningComponent/";
}

// symlink_status describes the link itself rather than its target, and the mask keeps only
// permission bits, for example 0700.
static int modeOf(const std::string& path) {
    return static_cast<int>(fs::symlink_status(path).permissions() & fs::perms::mask);
}

TEST_F(ReferenceComponentTest, FoldersAndFiles) {
    BSTR out = nullptr;
    // QvGetTempPath creates the component's temporary folder with mode 0700.
    EXPECT_EQ(c->QvGetTempPath(&out), S_OK);
    const std::string temp = text(out);
    EXPECT_EQ(temp, tmpDir() + "/KestovaSigningComponent/");
    EXPECT_EQ(modeOf(temp), 0700);
    EXPECT_EQ(c->QvGetMyDocumentsPath(&out), S_OK);
    EXPECT_EQ(text(out), homeDir() + "/Documents");

    // A file there before is replaced whole and made private.
    writeFile(temp + "existing.bin", "older and longer content");
    // Starting at 0644 lets the 0600 check show that a write resets the mode.
    fs::permissions(temp + "existing.bin", fs::perms(0644));
    const std::string data = componentDataFolder(); // not there yet: the first write makes it
    // Six binary bytes, including a NUL, CR LF and 0xFF, whose base64 is AAH+DQr/; the round trip
    // must return them unchanged.
    const std::string bytes("\x00\x01\xfe\r\n\xff", 6);
    Bstr encoded("AAH+DQr/");
    // The paths cover a new file, an existing longer file, the data folder before it exists,
    // nested folders that must be created, and a path with ./ and // that names a new folder
    // inside temp.
    for (const std::string& path : {temp + "blob.bin", temp + "existing.bin", data + "blob.bin",
                                    data + "new/sub/blob.bin", temp + "./again//blob.bin"}) {
        Bstr file(path.c_str());
        int result = -1;
        EXPECT_EQ(c->QvCAPI_WriteFile(encoded, file, 0, &result), S_OK);
        EXPECT_EQ(result, 0) << path;
        EXPECT_EQ(readFile(path), bytes) << path;
        EXPECT_EQ(modeOf(path), 0600) << path;
        EXPECT_EQ(c->QvCAPI_ReadFile(file, 0, &out), S_OK);
        EXPECT_EQ(text(out), "AAH+DQr/") << path;
        EXPECT_EQ(errorCode(), 0);
    }
    // Every folder the writes created is 0700.
    for (const std::string& folder : {data, data + "new", data + "new/sub", temp + "again"})
        EXPECT_EQ(modeOf(folder), 0700) << folder;

    // Text that is not base64 leaves 5004 in result; reading under a missing folder gives <null>
    // and 5003.
    Bstr bad("%%%"), blob((temp + "blob.bin").c_str()), missing((data + "no/such/f").c_str());
    int result = -1;
    EXPECT_EQ(c->QvCAPI_WriteFile(bad, blob, 0, &result), S_OK);
    EXPECT_EQ(result, 5004);
    EXPECT_EQ(c->QvCAPI_ReadFile(missing, 0, &out), S_OK);
    EXPECT_EQ(text(out), "<null>");
    EXPECT_EQ(errorCode(), 5003);
}

// A hostile page names files outside the component's folders, or inside them but leading
// out. Each is refused for reading and writing alike, without blocking, and nothing outside
// changes.
TEST_F(ReferenceComponentTest, PagePathsStayInsideTheComponentFolders) {
    const std::string home = homeDir();
    const std::string data = componentDataFolder();
    BSTR out = nullptr;
    ASSERT_EQ(c->QvGetTempPath(&out), S_OK);
    const std::string temp = text(out);
    const std::string secret = home + "/.ssh/id_ed25519";
    makeDirs(home + "/.ssh");
    makeDirs(data + "certs");
    writeFile(data + "certs/user.pem", "the user's certificate");
    makeDirs(home + "/.local/share/KestovaSigningComponentX");
    writeFile(secret, "secret key");
    writeFile(home + "/.bashrc", "original");
    writeFile(home + "/.local/share/KestovaSigningComponentX/f", "beside");
    // A file link, a folder link, a link to a file that does not exist yet and a folder link to
    // home, all placed inside the component folders.
    fs::create_symlink(secret, data + "key");
    fs::create_directory_symlink(home + "/.ssh", data + "ssh");
    fs::create_symlink(home + "/.profile", temp + "profile"); // names nothing yet
    fs::create_directory_symlink(home, temp + "home");
    // symlink_status reports a hard link as a regular file, yet it names the same file as secret.
    fs::create_hard_link(secret, data + "second-name");
    ASSERT_EQ(mkfifo((data + "pipe").c_str(), 0600), 0);
    makeDirs(data + "open");
    writeFile(data + "open/f", "in a folder anyone may write");
    // perms::all lets anyone write to the folder, so its file is refused even though it lies
    // inside the data folder.
    fs::permissions(data + "open", fs::perms::all);

    // A relative path would be taken from the working folder.
    struct WorkingFolder {
        // Puts the working folder back on scope exit, even when an assertion ends the test early.
        fs::path before = fs::current_path();
        ~WorkingFolder() { fs::current_path(before); }
    } restore;
    // From home, the relative paths .bashrc and .ssh/id_ed25519 name real files outside the
    // component folders.
    fs::current_path(home);

    // Besides the escapes and links, the data folder itself, with and without its trailing slash,
    // and a path ending in a slash are refused as file names.
    const std::string refused[] = {
        secret,
        home + "/.bashrc",
        data + "../../../.bashrc",
        data + "certs/../../../../.ssh/id_ed25519",
        temp + "../../home/.bashrc",
        ".bashrc",
        ".ssh/id_ed25519",
        home + "/.local/share/KestovaSigningComponentX/f", // begins like the folder's name
        data + "key",                                      // a link as the file
        data + "ssh/id_ed25519",                           // a link as a folder on the way
        temp + "profile",                                  // a link to a file yet to be made
        temp + "home/.bashrc",
        data + "second-name", // a second name of a file outside
        data + "open/f",
        data,
        data.substr(0, data.size() - 1),
        temp + "certs/",
        data + "certs/user.pem", // the certificate store is the component's own
        data + "./certs//planted.pem",
        data + "pipe", // a FIFO nobody writes to: last, as opening it could block
    };
    // Calling Qv_GETVersion before each attempt resets errorCode(), so the 5003 read afterwards
    // comes from that attempt alone.
    for (const std::string& path : refused) {
        Bstr file(path.c_str()), data64("cGFnZQ==");
        ASSERT_EQ(c->Qv_GETVersion(0, &out), S_OK);
        SysFreeString(out);
        EXPECT_EQ(c->QvCAPI_ReadFile(file, 0, &out), S_OK);
        EXPECT_EQ(text(out), "<null>") << path;
        EXPECT_EQ(errorCode(), 5003) << path;
        int result = -1;
        ASSERT_EQ(c->Qv_GETVersion(0, &out), S_OK);
        SysFreeString(out);
        EXPECT_EQ(c->QvCAPI_WriteFile(data64, file, 0, &result), S_OK);
        EXPECT_EQ(result, 5003) << path;
        EXPECT_EQ(errorCode(), 5003) << path;
    }
    // Afterwards every outside file keeps its content, no planted file exists, the dangling link's
    // target is still absent, and the FIFO and the link are unchanged.
    EXPECT_EQ(readFile(secret), "secret key");
    EXPECT_EQ(readFile(home + "/.bashrc"), "original");
    EXPECT_EQ(readFile(home + "/.local/share/KestovaSigningComponentX/f"), "beside");
    EXPECT_EQ(readFile(data + "open/f"), "in a folder anyone may write");
    EXPECT_EQ(readFile(data + "certs/user.pem"), "the user's certificate");
    EXPECT_FALSE(fs::exists(data + "certs/planted.pem"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(home + "/.profile")));
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(data + "pipe")));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(data + "key")));
}

// The component's folders themselves are used only while nobody else can change them.
TEST_F(ReferenceComponentTest, ComponentFoldersOthersCouldChangeAreRefused) {
    // When other users can change a component folder, the folder is refused as a whole.
    const std::string data = componentDataFolder();
    const std::string secret = homeDir() + "/.ssh/id_ed25519";
    makeDirs(homeDir() + "/.ssh");
    writeFile(secret, "secret key");
    makeDirs(data);
    writeFile(data + "f", "kept");
    // owner_all | group_all is 0770, so members of the group could change the folder.
    fs::permissions(data, fs::perms::owner_all | fs::perms::group_all);
    // The temporary folder is a link to another folder.
    const std::string temp = tmpDir() + "/KestovaSigningComponent/";
    fs::create_directory_symlink(homeDir() + "/.ssh", tmpDir() + "/KestovaSigningComponent");

    BSTR out = nullptr;
    // A temporary folder that is a link makes QvGetTempPath itself answer <null> with 5003.
    EXPECT_EQ(c->QvGetTempPath(&out), S_OK);
    EXPECT_EQ(text(out), "<null>");
    EXPECT_EQ(errorCode(), 5003);
    // A file in the group-writable data folder and a file reached through the linked temporary
    // folder are both refused.
    for (const std::string& path : {data + "f", temp + "id_ed25519"}) {
        Bstr file(path.c_str()), data64("cGFnZQ==");
        EXPECT_EQ(c->QvCAPI_ReadFile(file, 0, &out), S_OK);
        EXPECT_EQ(text(out), "<null>") << path;
        EXPECT_EQ(errorCode(), 5003) << path;
        int result = -1;
        EXPECT_EQ(c->QvCAPI_WriteFile(data64, file, 0, &result), S_OK);
        EXPECT_EQ(result, 5003) << path;
    }
    // Neither the kept file nor the linked-to secret changed.
    EXPECT_EQ(readFile(data + "f"), "kept");
    EXPECT_EQ(readFile(secret), "secret key");
}

// Run by install_test.sh against a real installed layout.
TEST(Installed, ComponentCreatesFromItsInstalledRegistration) {
    // Skipped unless VELANTO_INSTALLED_ROOT names an installed tree.
    const char* installed = std::getenv("VELANTO_INSTALLED_ROOT");
    if (!installed) GTEST_SKIP() << "runs from install_test.sh";
    // Points VELANTO_ROOT at the installed tree, replacing any earlier value, so creation uses the
    // installed registration.
    setenv("VELANTO_ROOT", installed, 1);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ISigningComponent* c = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_SigningComponent, nullptr, CLSCTX_ALL, IID_ISigningComponent,
                               reinterpret_cast<void**>(&c)),
              S_OK);
    BSTR out = nullptr;
    EXPECT_EQ(c->Qv_GETVersion(0, &out), S_OK);
    EXPECT_EQ(text(out), "1.0.0.1");
    c->Release();
    CoUninitialize();
}
