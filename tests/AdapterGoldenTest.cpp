// The adapter's registration as a page sees it: for each of the 134 component functions
// its index ("VelantoFunctionIndex"), its name, the member of ISigningComponent it calls
// and the kind of its answer. The table is written out by hand, apart from the member table
// the adapter is generated from, so that a slip there (a swapped index, a misspelt name, a
// wrong order or output) shows up here as a difference.
#include "AdapterCopy.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

// {97A10DCF-A8AA-806F-1239-AB90AD69A986}: the class the adapter creates.
constexpr GUID kSigningComponentClsid = {
    0x97A10DCF, 0xA8AA, 0x806F, {0x12, 0x39, 0xAB, 0x90, 0xAD, 0x69, 0xA9, 0x86}};

// Members of ISigningComponent after the seven IDispatch slots: 98 methods and the get and
// put accessors of nine properties.
constexpr int kMemberCount = 116;

// Decides which part of a member's scripted answer comes back through the adapter and how
// expectedAnswer writes it. kNone rows expect "0".
enum Answer { kText, kNumber, kNone, kList };

struct Registration {
    // Sent as VelantoFunctionIndex. The first test requires it to equal the row's position in
    // kRegistrations.
    int index;
    // The function name passed to the adapter's entry point, and the name the registration log
    // must show.
    const char* name;
    // Property-name rows share an order with the matching Get/Put rows. For example, index 1 and
    // index 81 both reach order 64.
    int order; // the member's place after the IDispatch slots, counted from 1
    Answer answer;
    // When this is null, the test expects the recorded member to be the row's own name.
    const char* member = nullptr; // a property name's accessor; a method has the function's name
};

// clang-format off
constexpr Registration kRegistrations[] = {
    {0, "VelantoProperty_propput_HashAlgorithm", 65, kNone, "put_HashAlgorithm"},
    {1, "VelantoProperty_propget_HashAlgorithm", 64, kText, "get_HashAlgorithm"},
    {2, "VelantoProperty_propput_providerType", 67, kNone, "put_providerType"},
    {3, "VelantoProperty_propget_providerType", 66, kNumber, "get_providerType"},
    {4, "VelantoProperty_propput_providerName", 69, kNone, "put_providerName"},
    {5, "VelantoProperty_propget_providerName", 68, kText, "get_providerName"},
    {6, "VelantoProperty_propput_KeySpec", 71, kNone, "put_KeySpec"},
    {7, "VelantoProperty_propget_KeySpec", 70, kNumber, "get_KeySpec"},
    {8, "VelantoProperty_propput_GenKeyFlags", 73, kNone, "put_GenKeyFlags"},
    {9, "VelantoProperty_propget_GenKeyFlags", 72, kNumber, "get_GenKeyFlags"},
    {10, "VelantoProperty_propput_DeleteRequestCert", 75, kNone, "put_DeleteRequestCert"},
    {11, "VelantoProperty_propget_DeleteRequestCert", 74, kNumber, "get_DeleteRequestCert"},
    {12, "VelantoProperty_propput_WriteCertToCSP", 77, kNone, "put_WriteCertToCSP"},
    {13, "VelantoProperty_propget_WriteCertToCSP", 76, kNumber, "get_WriteCertToCSP"},
    {14, "VelantoProperty_propput_friendlyName", 100, kNone, "put_friendlyName"},
    {15, "VelantoProperty_propget_friendlyName", 99, kText, "get_friendlyName"},
    {16, "VelantoProperty_propput_SubjectAltName", 116, kNone, "put_SubjectAltName"},
    {17, "VelantoProperty_propget_SubjectAltName", 115, kText, "get_SubjectAltName"},
    {18, "QvCAPISign", 1, kText},
    {19, "SetCodePage", 2, kNone},
    {20, "QvCAPIVerify", 3, kNumber},
    {21, "QvCAPIEncrypt", 4, kText},
    {22, "QvCAPIDecrypt", 5, kText},
    {23, "QvCAPIExportPKCS12", 6, kNumber},
    {24, "GetErrorCode", 7, kNumber},
    {25, "QvCAPISymmetricEncrypt", 8, kText},
    {26, "QvCAPISymmetricDecrypt", 9, kText},
    {27, "QvXCAPICertGetSerialNumber", 10, kText},
    {28, "CheckKeyUsage", 11, kNone},
    {29, "GetVerifyRtnSignerInfo", 12, kText},
    {30, "GetVerifyRtnCert", 13, kText},
    {31, "QvCAPICertGetDigest", 14, kText},
    {32, "QvCAPIShowCertificateDlg", 15, kNumber},
    {33, "QvCAPISetDlgLogo", 16, kNone},
    {34, "QvXCAPISetLanguage", 17, kNumber},
    {35, "QvCAPIImportPKCS12Ex", 18, kNumber},
    {36, "QvXCAPIEncode", 19, kText},
    {37, "QvXCAPIDecode", 20, kText},
    {38, "QvCAPICertGetSubject", 21, kText},
    {39, "QvCAPICertGetIssuer", 22, kText},
    {40, "QvCAPICertGetNotBefore", 23, kText},
    {41, "QvCAPICertGetNotAfter", 24, kText},
    {42, "QvXCAPISetParentWindowHandle", 25, kNone},
    {43, "QvCAPICertEncrypt", 26, kText},
    {44, "QvCAPISetDisplayMessage", 27, kNone},
    {45, "QvCAPIPureSign", 28, kNumber},
    {46, "QvCAPIGetRtnSignature", 29, kText},
    {47, "QvCAPIGetRtnCert", 30, kText},
    {48, "QvCAPISignEx", 31, kText},
    {49, "QvCAPIRegisterCertificate", 32, kNumber},
    {50, "QvXCAPIPKCS7GetUserCertificate", 33, kText},
    {51, "QvXCAPIGetCertSubject", 34, kList},
    {52, "QvCAPIShowDebugMessage", 35, kNone},
    {53, "QvXCAPIGetCertsEx", 36, kList},
    {54, "QvCAPIRegisterCertificateEx", 37, kNumber},
    {55, "QvCAPIFileSign", 38, kText},
    {56, "QvCAPI_MultiSignInit", 39, kNumber},
    {57, "QvCAPI_MultiSignEnd", 40, kNone},
    {58, "QvXCAPISelectCert", 41, kText},
    {59, "GetSignRtnContent", 42, kText},
    {60, "QvCAPIFileEncryptByCert", 43, kText},
    {61, "QvCAPIDecrypt2File", 44, kNumber},
    {62, "QvCAPIPFXImportSC", 45, kNumber},
    {63, "QvCAPI_UsrCertGetProvName", 46, kText},
    {64, "QvCAPI_DeleteUsrCert", 47, kNumber},
    {65, "QvCAPIAuth", 48, kText},
    {66, "QvCAPI_XGetUserCertificate", 49, kText},
    {67, "QvCAPI_AcceptPKCS7", 50, kNumber},
    {68, "QvCAPICertGetPublicKey", 51, kText},
    {69, "QvCAPI_ChangeP12Pwd", 52, kNumber},
    {70, "QvCAPI_PFXSign", 53, kText},
    {71, "QvCAPI_GetPFXCertCount", 54, kNumber},
    {72, "QvCAPI_ReadFile", 55, kText},
    {73, "QvCAPI_GetFilePath", 56, kText},
    {74, "QvCAPISignEx2", 57, kText},
    {75, "QvCAPIVerifyEx2", 58, kNumber},
    {76, "QvCAPI_PKCS7GetSignerCert", 59, kText},
    {77, "QvCAPIGetVerifiedContent", 60, kText},
    {78, "QvCAPIVerifiedContent2File", 61, kNumber},
    {79, "QvCAPIComposePKCS7", 62, kText},
    {80, "QvGetTempPath", 63, kText},
    {81, "GetHashAlgorithm", 64, kText, "get_HashAlgorithm"},
    {82, "PutHashAlgorithm", 65, kNone, "put_HashAlgorithm"},
    {83, "GetproviderType", 66, kNumber, "get_providerType"},
    {84, "PutproviderType", 67, kNone, "put_providerType"},
    {85, "GetproviderName", 68, kText, "get_providerName"},
    {86, "PutproviderName", 69, kNone, "put_providerName"},
    {87, "GetKeySpec", 70, kNumber, "get_KeySpec"},
    {88, "PutKeySpec", 71, kNone, "put_KeySpec"},
    {89, "GetGenKeyFlags", 72, kNumber, "get_GenKeyFlags"},
    {90, "PutGenKeyFlags", 73, kNone, "put_GenKeyFlags"},
    {91, "GetDeleteRequestCert", 74, kNumber, "get_DeleteRequestCert"},
    {92, "PutDeleteRequestCert", 75, kNone, "put_DeleteRequestCert"},
    {93, "GetWriteCertToCSP", 76, kNumber, "get_WriteCertToCSP"},
    {94, "PutWriteCertToCSP", 77, kNone, "put_WriteCertToCSP"},
    {95, "enumProviders", 78, kText},
    {96, "acceptPKCS7", 79, kNone},
    {97, "createPKCS10", 80, kText},
    {98, "QvCAPI_PFXSign2", 81, kText},
    {99, "QvCAPI_CheckPFX", 82, kNumber},
    {100, "QvCAPI_DeleteUsrCertEx", 83, kNumber},
    {101, "QvCAPI_CheckPermission", 84, kNumber},
    {102, "QvCAPIPureVerify", 85, kNumber},
    {103, "QvCAPISetDisplayMessageFont", 86, kNone},
    {104, "QvCAPISignAndEncrypt", 87, kText},
    {105, "QvCAPIDecryptAndVerify", 88, kText},
    {106, "GetDecrypRtnCert", 89, kText},
    {107, "QvCAPI_PFXPureSign", 90, kNumber},
    {108, "QvCAPIUnRegisterCertificateEx", 91, kNumber},
    {109, "QvCAPISymmetricRawKeyEncrypt", 92, kText},
    {110, "QvCAPISymmetricRawKeyDecrypt", 93, kText},
    {111, "QvCAPIPKCS7GetEncryptedDigest", 94, kText},
    {112, "QvCAPI_PFXSignEx", 95, kText},
    {113, "QvCAPIImportPKCS12", 96, kNumber},
    {114, "Qv_GETVersion", 97, kText},
    {115, "acceptPKCS7Ex", 98, kNone},
    {116, "GetfriendlyName", 99, kText, "get_friendlyName"},
    {117, "PutfriendlyName", 100, kNone, "put_friendlyName"},
    {118, "QvCAPIP12XGetUserCertificate", 101, kText},
    {119, "QvCAPI_InstallCert", 102, kNumber},
    {120, "QvCAPI_WriteFile", 103, kNumber},
    {121, "QvGetMyDocumentsPath", 104, kText},
    {122, "QvCAPISymmetricEncryptFile", 105, kNumber},
    {123, "QvCAPISymmetricDecryptFile", 106, kNumber},
    {124, "QvCAPI_UsrCertGetContainerName", 107, kText},
    {125, "QvCAPIPFXImportSCEx", 108, kNumber},
    {126, "QvCAPIPureSignEx", 109, kNumber},
    {127, "createPKCS10Ex", 110, kText},
    {128, "CAPISign", 111, kText},
    {129, "CAPI_PFXSign", 112, kText},
    {130, "WriteReg", 113, kNumber},
    {131, "ReadReg", 114, kText},
    {132, "GetSubjectAltName", 115, kText, "get_SubjectAltName"},
    {133, "PutSubjectAltName", 116, kNone, "put_SubjectAltName"},
};
// clang-format on
constexpr int kRegistrationCount = sizeof(kRegistrations) / sizeof(kRegistrations[0]);
// The 36 property-name rows are the 18 VelantoProperty_ rows plus the 18 Get/Put rows. Each set
// covers the get and put accessors of the nine properties, and the 98 method rows make up the rest
// of the 134.
static_assert(kRegistrationCount == 134, "98 methods and 36 property names");

// Every member is scripted with answers unique to its order, so that an answer tells both
// which member produced it and through which kind of output.
std::string textOf(int order) {
    // Order 3 gives "text 3 " followed by the same three non-ASCII bytes, so every text answer
    // carries bytes beyond ASCII as well as its order.
    return "text " + std::to_string(order) + " \xe6\x96\x87";
}
int numberOf(int order) {
    // Negative and distinct per order: order 3 gives -1003. A number answer can't be confused with
    // the "0" of a kNone row or with another member's number.
    return -1000 - order;
}
ScriptedAnswer scriptFor(int order) {
    ScriptedAnswer answer;
    answer.text = textOf(order);
    answer.number = numberOf(order);
    // Two items, a text one and a number one, both carrying the order, so a list answer also names
    // its member.
    answer.list = {{VT_BSTR, "item" + std::to_string(order), 0}, {VT_I4, "", order}};
    return answer;
}
// Builds the text the adapter should return for a row from the same order the member was scripted
// with.
std::string expectedAnswer(const Registration& row) {
    const std::string order = std::to_string(row.order);
    switch (row.answer) {
    case kText:
        return textOf(row.order);
    case kNumber:
        return std::to_string(numberOf(row.order));
    case kList:
        // Each item is followed by ";". For order 34 the list answer is "item34;34;".
        return "item" + order + ";" + order + ";";
    case kNone:
        break;
    }
    return "0";
}

class AdapterGoldenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // installTestComponent registers the test component under the class the adapter creates.
        // The returned state records calls and holds scripted answers, and every later step needs
        // it non-null.
        state = installTestComponent(kSigningComponentClsid);
        ASSERT_NE(state, nullptr);
        // A copy of its own per test: its first call registers everything afresh.
        adapter = std::make_unique<AdapterCopy>(
            std::string("KestovaCAPIATLAdapter-") +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".so");
        // Without a resolved entry point every call below would fail, so the test stops here
        // instead.
        ASSERT_NE(adapter->callJsonMapMethod, nullptr);
        // Orders run from 1 to kMemberCount inclusive, matching the Registration order range, so
        // every member has a scripted answer before the first call.
        for (int order = 1; order <= kMemberCount; ++order)
            state->answers[order] = scriptFor(order);
        // Marks where this test's log begins, so newLog never returns output written before SetUp
        // finished.
        logMark = log.text().size();
    }
    void TearDown() override {
        // Scripted answers are dropped after each test; SetUp writes them again for the next one.
        if (state) state->answers.clear();
    }
    // The log written since the last look.
    std::string newLog() {
        const std::string all = log.text();
        // std::min guards a log that is now shorter than the mark; in that case the fresh part is
        // empty rather than an out-of-range substr.
        const std::string fresh = all.substr(std::min(logMark, all.size()));
        logMark = all.size();
        return fresh;
    }

    LogCapture log;
    std::unique_ptr<AdapterCopy> adapter;
    TestComponentState* state = nullptr;
    // Offset into the captured log up to which newLog has already returned text.
    size_t logMark = 0;
};

} // namespace

// Checks the table's own consistency first, then compares the adapter's registration log with it,
// name by name.
TEST_F(AdapterGoldenTest, RegistersEveryFunctionUnderItsNameInIndexOrder) {
    // The table itself: rows in index order, every member reached by some row.
    std::vector<bool> reached(kMemberCount + 1, false);
    for (int i = 0; i < kRegistrationCount; ++i) {
        EXPECT_EQ(kRegistrations[i].index, i) << kRegistrations[i].name;
        ASSERT_GE(kRegistrations[i].order, 1) << kRegistrations[i].name;
        ASSERT_LE(kRegistrations[i].order, kMemberCount) << kRegistrations[i].name;
        reached[kRegistrations[i].order] = true;
    }
    // Counting from slot 1 skips the unused slot. A count of 116 means no member order is left
    // without a row.
    EXPECT_EQ(std::count(reached.begin() + 1, reached.end(), true), kMemberCount);

    // This is the first call on the test's fresh adapter copy, so registration happens here and
    // its log lines are all in the next newLog. The index -1 call is also checked against the
    // adapter's version text.
    EXPECT_EQ(adapter->call({{"VelantoFunctionIndex", "-1"}}, "Velanto_GetVersion"), "1,0,20,521");
    // Registration logs each name exactly as registered, in registration order; the
    // built-ins follow the component functions.
    std::vector<std::string> expected;
    for (const auto& row : kRegistrations)
        expected.push_back(row.name);
    for (const char* builtIn : {"Velanto_GetVersion", "Velanto_Release", "Velanto_Unlock"})
        expected.push_back(builtIn);
    // Only lines containing this marker count, and the registered name is everything after it on
    // the line.
    const std::string marker = "[KestovaCAPIATLAdapter][Normal] Enable adapter func: ";
    std::vector<std::string> registered;
    for (const auto& line : lines(newLog())) {
        const size_t at = line.find(marker);
        if (at != std::string::npos) registered.push_back(line.substr(at + marker.size()));
    }
    // Sizes are compared first. The loop then runs over the shorter list, so a missing or extra
    // name still reports the mismatching positions without reading past either vector.
    EXPECT_EQ(registered.size(), expected.size());
    for (size_t i = 0; i < std::min(registered.size(), expected.size()); ++i)
        EXPECT_EQ(registered[i], expected[i]) << "registration " << i;
}

TEST_F(AdapterGoldenTest, EveryFunctionReachesItsMemberByNameAndByIndex) {
    for (const auto& row : kRegistrations) {
        // Property-name rows and Get/Put rows expect their accessor; method rows expect a member
        // with the function's own name.
        const std::string member = row.member ? row.member : row.name;
        struct Way {
            const char* label;
            std::string index;
        };
        // -4 is out of range, so that call is served by the name alone.
        const Way ways[] = {{"by name", "-4"}, {"by index", std::to_string(row.index)}};
        for (const Way& way : ways) {
            // The call count taken before each call lets the test require exactly one member call
            // per adapter call.
            const size_t before = state->calls.size();
            const std::string answer =
                adapter->call({{"VelantoFunctionIndex", way.index}}, row.name);
            const std::string logged = newLog();
            // With zero or several calls, calls.back() would belong to another call or not exist.
            // The row's failure is reported and its remaining checks are skipped.
            if (state->calls.size() != before + 1) {
                ADD_FAILURE() << row.name << " " << way.label << " made "
                              << state->calls.size() - before << " calls, answered " << answer;
                continue;
            }
            const RecordedCall& call = state->calls.back();
            // Because answers are unique to each order, a call routed to the wrong member fails on
            // the answer as well as on order and member.
            EXPECT_EQ(call.order, row.order) << row.name << " " << way.label;
            EXPECT_EQ(call.member, member) << row.name << " " << way.label;
            EXPECT_EQ(answer, expectedAnswer(row)) << row.name << " " << way.label;
            // The new log shows which lookup served the call: name mode for the out-of-range
            // index, the index itself otherwise.
            if (way.index == "-4") {
                EXPECT_NE(logged.find("Function search name mode: " + std::string(row.name) + "\n"),
                          std::string::npos)
                    << row.name;
            } else {
                // The index alone found the function: no fall-back to the name.
                EXPECT_NE(logged.find("FunctionIndex: " + way.index + "\n"), std::string::npos)
                    << row.name;
                // A "FunctionIndex mode: Fail" line here would mean the row's index is not the one
                // the adapter registered.
                EXPECT_EQ(logged.find("FunctionIndex mode: Fail"), std::string::npos)
                    << row.name << " is not at index " << row.index;
            }
        }
    }
}
