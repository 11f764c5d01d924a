// The adapter plug-in, loaded as the service loads it and driven through its two exports
// against the test component.
#include "AdapterCopy.h"
#include "Component/SigningComponent.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace testsupport;

// Drives the adapter shared library through its two exports: callMethod, which takes JSON text,
// and callJsonMapMethod, which takes a map and a function name. Each test first installs the
// recording test component and then loads a fresh AdapterCopy. Tests read results back through
// TestComponentState, which holds the calls the component recorded with their member and typed
// arguments, its count of live objects, and the answers scripted per member order. LogCapture
// collects the adapter's log lines, so a test can tell which dispatch path was taken. The weak
// sanitizer declaration is null unless a sanitizer runtime provides it, and the memory test then
// uses noteFree to check that text blocks are zeroed before they are freed.
extern "C" __attribute__((weak)) int
__sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, std::size_t),
                                          void (*freeHook)(const volatile void*));

namespace {

// Gives every test a newly installed test component, its shared state and an adapter copy whose
// two exports were found.
class AdapterTest : public ::testing::Test {
  protected:
    // The component is registered before the adapter library is loaded, so the registration exists
    // before the first adapter call.
    void SetUp() override {
        installComponent();
        adapter = std::make_unique<AdapterCopy>("KestovaCAPIATLAdapter.so");
        ASSERT_NE(adapter->callMethod, nullptr);
        ASSERT_NE(adapter->callJsonMapMethod, nullptr);
    }
    // Registers the test component under CLSID_SigningComponent and keeps the state it hands back;
    // a null state fails the test.
    void installComponent() {
        state = installTestComponent(CLSID_SigningComponent);
        ASSERT_NE(state, nullptr);
    }
    // Returns the newest recorded call, or a default RecordedCall when nothing was recorded, so
    // checks on member and arguments fail by value instead of reading back() of an empty vector.
    // The static keeps the returned reference valid after return.
    const RecordedCall& lastCall() {
        static const RecordedCall none;
        return state->calls.empty() ? none : state->calls.back();
    }

    // Built before SetUp loads the adapter and destroyed after the adapter member, so it sees
    // every line the adapter writes, from loading onward.
    LogCapture log;
    std::unique_ptr<AdapterCopy> adapter;
    // Null until installComponent sets it in SetUp.
    TestComponentState* state = nullptr;
};

// Read by noteFree inside free(); it is set only around the watched call, and null makes the hook
// do nothing.
TestComponentState* watchedState = nullptr;
// One entry per watch slot, indexed like watchedBlocks: whether every watched byte was zero at the
// moment the block was freed.
bool zeroedAtFree[TestComponentState::kWatchSlots];
// Kept apart from zeroedAtFree so that a block that was never freed is not mistaken for one that
// was freed while still holding text.
bool freed[TestComponentState::kWatchSlots];

// Allocations need no tracking; only frees of the watched blocks matter.
void noteMalloc(const volatile void*, std::size_t) {}

// Runs inside free(): no allocation here.
void noteFree(const volatile void* pointer) {
    // Most frees happen outside the watched call and return here at once.
    if (!watchedState) return;
    for (int i = 0; i < watchedState->watchedCount; ++i) {
        // Compares the freed address with each watched block; a free of any other block is
        // skipped.
        if (watchedState->watchedBlocks[i] != const_cast<const void*>(pointer)) continue;
        // The text starts 4 bytes into the block, after the length prefix, so only the character
        // bytes are examined.
        const auto* text = static_cast<const volatile unsigned char*>(pointer) + 4;
        bool zero = true;
        // Checks watchedBytes[i] bytes, and one nonzero byte marks the slot as not zeroed.
        for (unsigned b = 0; b < watchedState->watchedBytes[i]; ++b)
            zero = zero && text[b] == 0;
        zeroedAtFree[i] = zero;
        freed[i] = true;
    }
}

} // namespace

// Index 19 is SetCodePage, so the call goes straight to that member, and the codepage value is
// passed as the integer argument I:950.
TEST_F(AdapterTest, IndexModeAndNameMode) {
    EXPECT_EQ(adapter->call({{"VelantoFunctionIndex", "19"}, {"codepage", "950"}}, "SetCodePage"),
              "0");
    EXPECT_EQ(lastCall().member, "SetCodePage");
    EXPECT_EQ(lastCall().arguments, std::vector<std::string>{"I:950"});
    // Index mode never writes the name-mode log line.
    EXPECT_FALSE(log.contains("Function search name mode"));

    // Another letter case of the entry at the index is still index mode.
    EXPECT_EQ(adapter->call({{"VelantoFunctionIndex", "24"}}, "geterrorcode"), "7");
    EXPECT_FALSE(log.contains("Function search name mode"));

    // No index reads as 0: the mismatch is logged, then the name decides.
    EXPECT_EQ(adapter->call({{"bData", "d"}, {"Subject", "s"}}, "QvCAPISign"), "QvCAPISign:ok");
    EXPECT_TRUE(log.contains(
        "[KestovaCAPIATLAdapter][Warning] VelantoFunctionIndex is not match with adapter\n"));
    EXPECT_TRUE(
        log.contains("[KestovaCAPIATLAdapter][Warning] FunctionName from web: QvCAPISign\n"));
    EXPECT_TRUE(log.contains("[KestovaCAPIATLAdapter][Warning] FunctionName in adapter: "
                             "VelantoProperty_propput_HashAlgorithm\n"));
    EXPECT_TRUE(
        log.contains("[KestovaCAPIATLAdapter][Normal] Function search name mode: QvCAPISign\n"));

    // Valid indices run from -3 to 133, so -4 and 134 are both out of range, yet the name
    // GetErrorCode still finds the member, which answers 7.
    for (const char* index : {"-4", "134"}) {
        EXPECT_EQ(adapter->call({{"VelantoFunctionIndex", index}}, "GetErrorCode"), "7") << index;
    }
    EXPECT_TRUE(log.contains("[KestovaCAPIATLAdapter][Warning] FunctionIndex: Out of range\n"));
    // Index 1 holds the propget of HashAlgorithm and the name matches it, so the call reaches
    // get_HashAlgorithm.
    EXPECT_EQ(
        adapter->call({{"VelantoFunctionIndex", "true"}}, "VelantoProperty_propget_HashAlgorithm"),
        "get_HashAlgorithm:ok"); // "true" reads as 1
    // An unknown name with no index fails both lookups and answers 61005.
    EXPECT_EQ(adapter->call({}, "NoSuchFunction"), "61005");
    EXPECT_TRUE(log.contains(
        "[KestovaCAPIATLAdapter][Warning] Function name does not match: NoSuchFunction\n"));
    // A 300-character name gets the same 61005 answer instead of failing in some other way.
    EXPECT_EQ(adapter->call({}, std::string(300, 'Q').c_str()), "61005");

    // The registry was built once: 134 component functions and 3 built-ins.
    EXPECT_TRUE(log.contains("[KestovaCAPIATLAdapter][Normal] Success enable:\n"));
    // 134 component entries, the same count of rows that the table walk in the last handler test
    // expects.
    EXPECT_TRUE(log.contains("[KestovaCAPIATLAdapter][Normal] \tComponent api: 134\n"));
    EXPECT_TRUE(log.contains("[KestovaCAPIATLAdapter][Normal] \tSystem api: 3\n"));
}

// callMethod takes the function name from the FunctionName key of the JSON text, and the other
// keys become parameters; here flag is passed as an integer.
TEST_F(AdapterTest, JsonTextEntryAndBadArguments) {
    EXPECT_STREQ(adapter->callMethod(R"({"FunctionName":"Qv_GETVersion","flag":"3"})"),
                 "Qv_GETVersion:ok");
    EXPECT_EQ(lastCall().arguments, std::vector<std::string>{"I:3"});
    // Without FunctionName the call answers 61005 and logs that the name is null.
    EXPECT_STREQ(adapter->callMethod(R"({"flag":"3"})"), "61005");
    EXPECT_TRUE(log.contains("[KestovaCAPIATLAdapter][Warning] Function name is null\n"));
    // Text that is not JSON and a null pointer both answer an empty string; the null pointer also
    // logs the parameter's name.
    EXPECT_STREQ(adapter->callMethod("{not json"), "");
    EXPECT_STREQ(adapter->callMethod(nullptr), "");
    EXPECT_TRUE(log.contains("Parameter JSONObj is null at AdapterProject.cpp"));
    Map map = makeMap({{"a", "b"}});
    // callJsonMapMethod answers empty when either argument is null, and logs which of the two was
    // null.
    EXPECT_STREQ(adapter->callJsonMapMethod(nullptr, "GetErrorCode"), "");
    EXPECT_STREQ(adapter->callJsonMapMethod(map.get(), nullptr), "");
    EXPECT_TRUE(log.contains("Parameter JsonMap is null at AdapterProject.cpp"));
    EXPECT_TRUE(log.contains("Parameter FunctionName is null at AdapterProject.cpp"));
}

TEST_F(AdapterTest, BuiltInsByIndexAndByName) {
    // Index -1 is the version built-in whatever name is sent, and without an index the name
    // velanto_getversion reaches it in lower case.
    EXPECT_EQ(adapter->call({{"VelantoFunctionIndex", "-1"}}, "anything"), "1,0,20,521");
    EXPECT_EQ(adapter->call({}, "velanto_getversion"), "1,0,20,521");
    // Index -2 is the unlock built-in: it takes url and answers 0.
    EXPECT_EQ(adapter->call({{"VelantoFunctionIndex", "-2"}, {"url", "https://a.test"}}, "x"), "0");
    EXPECT_EQ(adapter->call({}, "Velanto_Unlock"), "0");
    // Built-ins also create the component, so one object is live.
    EXPECT_EQ(state->liveObjects, 1);

    // Index -3 releases the component: it answers empty and leaves no live object.
    EXPECT_EQ(adapter->call({{"VelantoFunctionIndex", "-3"}}, "whatever"), "");
    EXPECT_EQ(state->liveObjects, 0);
    EXPECT_TRUE(log.contains("[KestovaCAPIATLAdapter][Normal] VelantoRelease\n"));
    // The next call creates the component and builds the registry again.
    EXPECT_EQ(adapter->call({{"VelantoFunctionIndex", "24"}}, "GetErrorCode"), "7");
    EXPECT_EQ(state->liveObjects, 1);
    EXPECT_EQ(adapter->call({}, "Velanto_Release"), "");
    EXPECT_EQ(state->liveObjects, 0);
    // Two "Success enable:" lines show that the release dropped the registry along with the
    // component.
    EXPECT_EQ(countOf(log.text(), "Success enable:"), 2);
}

// With AdapterJsonKeyCheck set to true, a missing parameter key refuses the call with 61016 before
// the component is reached.
TEST_F(AdapterTest, MissingParameters) {
    const std::map<std::string, std::string> noSubject = {
        {"bData", "d"}, {"flags", "1"}, {"iKeyUsage", "2"}, {"VelantoFunctionIndex", "18"}};
    auto refused = noSubject;
    refused["AdapterJsonKeyCheck"] = "true";
    EXPECT_EQ(adapter->call(refused, "QvCAPISign"), "61016");
    EXPECT_TRUE(state->calls.empty());
    EXPECT_TRUE(log.contains("[KestovaCAPIATLAdapter][Warning] Json map key not found: Subject\n"));
    EXPECT_FALSE(log.contains("Ready into component func: QvCAPISign"));
    // The check key itself is never looked up as a member parameter.
    EXPECT_FALSE(log.contains("not found: AdapterJsonKeyCheck"));

    // Without the check, the missing Subject is passed as a null text, which the component records
    // as T:<null>.
    EXPECT_EQ(adapter->call(noSubject, "QvCAPISign"), "QvCAPISign:ok");
    EXPECT_EQ(lastCall().arguments, (std::vector<std::string>{"T:d", "T:<null>", "I:1", "I:2"}));
    // Keys are found in any letter case; a member without parameters is never refused.
    EXPECT_EQ(adapter->call({{"bdata", "x"}, {"SUBJECT", "y"}, {"Flags", "3"}, {"ikeyusage", "4"}},
                            "QvCAPISign"),
              "QvCAPISign:ok");
    EXPECT_EQ(lastCall().arguments, (std::vector<std::string>{"T:x", "T:y", "I:3", "I:4"}));
    EXPECT_EQ(adapter->call({{"AdapterJsonKeyCheck", "true"}}, "GetErrorCode"), "7");
}

// A Failure answer scripted for QvCAPIVerify makes the member fail; the adapter catches this,
// answers 61011 and logs the handler name together with a line count.
TEST_F(AdapterTest, ComponentErrorsAnswer61011) {
    state->answers[SigningOrder::QvCAPIVerify].kind = ScriptedAnswer::Kind::Failure;
    EXPECT_EQ(adapter->call({{"VelantoFunctionIndex", "20"}}, "QvCAPIVerify"), "61011");
    EXPECT_TRUE(log.contains("[KestovaCAPIATLAdapter][Warning] Catch component exception\n"));
    EXPECT_TRUE(log.contains(
        "[KestovaCAPIATLAdapter][Error] [Safe Line] Safe in ComponentAPI_QvCAPIVerify at "));
    EXPECT_TRUE(log.contains(" lines in AdapterProject\n"));
}

// Removing the registration file makes creation fail, so even a built-in answers 61905. After
// registering again the next call succeeds, so a failed creation is tried again on the next call.
TEST_F(AdapterTest, NoComponentAnswers61905UntilOneIsRegistered) {
    std::remove(classRegistrationPath(CLSID_SigningComponent).c_str());
    EXPECT_EQ(adapter->call({{"VelantoFunctionIndex", "-1"}}, "Velanto_GetVersion"), "61905");
    EXPECT_TRUE(log.contains("[KestovaCAPIATLAdapter][Error] Component init error!\n"));
    ASSERT_TRUE(registerInprocServer(CLSID_SigningComponent, kTestComponentPath));
    EXPECT_EQ(adapter->call({{"VelantoFunctionIndex", "-1"}}, "Velanto_GetVersion"), "1,0,20,521");
}

// Each scripted answer kind is turned into text by the adapter: text unchanged, null text as
// empty, a number in decimal.
TEST_F(AdapterTest, AnswerKinds) {
    auto script = [&](int order, ScriptedAnswer answer) { state->answers[order] = answer; };
    ScriptedAnswer text;
    text.text = "h\xc3\xa9llo \xf0\x9f\x98\x80";
    script(SigningOrder::QvCAPISign, text);
    EXPECT_EQ(adapter->call({}, "QvCAPISign"), text.text);
    ScriptedAnswer nullText;
    nullText.kind = ScriptedAnswer::Kind::NullText;
    script(SigningOrder::QvCAPISign, nullText);
    EXPECT_EQ(adapter->call({}, "QvCAPISign"), "");
    ScriptedAnswer number;
    number.kind = ScriptedAnswer::Kind::Number;
    number.number = -42;
    script(SigningOrder::QvCAPIVerify, number);
    EXPECT_EQ(adapter->call({}, "QvCAPIVerify"), "-42");
    // SetCodePage has no scripted answer and answers 0.
    EXPECT_EQ(adapter->call({{"codepage", "1"}}, "SetCodePage"), "0");

    // A list is an array of variants, and each element becomes its text followed by ';', so three
    // elements give A;5;B; with three separators.
    ScriptedAnswer list;
    list.kind = ScriptedAnswer::Kind::List;
    list.list = {{VT_BSTR, "A", 0}, {VT_I4, "", 5}, {VT_BSTR, "B", 0}};
    script(SigningOrder::QvXCAPIGetCertsEx, list);
    EXPECT_EQ(adapter->call({}, "QvXCAPIGetCertsEx"), "A;5;B;");
    // VT_INT prints its number, while VT_BOOL and VT_EMPTY give empty text; each still adds a
    // separator, which gives -7;;;.
    list.list = {{VT_INT, "", -7}, {VT_BOOL, "", 1}, {VT_EMPTY, "", 0}};
    script(SigningOrder::QvXCAPIGetCertsEx, list);
    EXPECT_EQ(adapter->call({}, "QvXCAPIGetCertsEx"), "-7;;;");
    // An empty list gives empty text with no separator.
    list.list.clear();
    script(SigningOrder::QvXCAPIGetCertsEx, list);
    EXPECT_EQ(adapter->call({}, "QvXCAPIGetCertsEx"), "");
    // A Bool answer is written as 0 or 1.
    ScriptedAnswer flag;
    flag.kind = ScriptedAnswer::Kind::Bool;
    flag.flag = false;
    script(SigningOrder::QvXCAPIGetCertSubject, flag);
    EXPECT_EQ(adapter->call({}, "QvXCAPIGetCertSubject"), "0");
    flag.flag = true;
    script(SigningOrder::QvXCAPIGetCertSubject, flag);
    EXPECT_EQ(adapter->call({}, "QvXCAPIGetCertSubject"), "1");

    // With arrayType VT_BSTR the array does not hold variants; the adapter prints the element type
    // left after masking VT_ARRAY to stdout and answers empty.
    ScriptedAnswer plainArray;
    plainArray.kind = ScriptedAnswer::Kind::List;
    plainArray.arrayType = VT_BSTR;
    plainArray.list = {{VT_BSTR, "A", 0}};
    script(SigningOrder::QvXCAPIGetCertsEx, plainArray);
    testing::internal::CaptureStdout();
    EXPECT_EQ(adapter->call({}, "QvXCAPIGetCertsEx"), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error!! value->vt & ~VT_ARRAY = 8\n");
}

// Every one of the 134 handlers: its index and name reach the member of the table, with
// the table's parameters read in the table's order.
TEST_F(AdapterTest, EveryHandlerCallsItsMemberWithItsParameters) {
    // One row per table entry: the index and function name a page sends, the member the component
    // records, parameter keys with kind letters, and the answer kind.
    struct Expected {
        int index;
        std::string function;
        std::string member;
        std::vector<std::pair<std::string, char>> params; // key, kind
        char answer;                                      // 'T'ext, 'N'umber, 'L'ist, '0'
    };
    std::vector<Expected> rows;
// Removes the parentheses around a row's parameter list so its items become initializer elements.
#define VELANTO_EXPAND(...) __VA_ARGS__
#define T(key) {#key, 'T'}
#define I(key)                                                                                     \
    { #key, 'I' }
#define V(key)                                                                                     \
    { #key, 'V' }
#define OUT_TEXT                                                                                   \
    { "", 'T' }
#define OUT_NUMBER                                                                                 \
    { "", 'N' }
#define OUT_LIST                                                                                   \
    { "", 'L' }
// A method is sent and recorded under the same name.
#define ROW_METHOD(order, index, name, params)                                                     \
    rows.push_back({index, #name, #name, {VELANTO_EXPAND params}, '0'});
// A property kind maps to a parameter kind going in and an answer kind coming out; an integer
// property answers as a number ('N').
#define PROPERTY_IN_TEXT 'T'
#define PROPERTY_IN_INT 'I'
#define PROPERTY_OUT_TEXT 'T'
#define PROPERTY_OUT_INT 'N'
// Each property gives four rows at four indices. The propput and propget names take
// PropertyParameter or nothing, and the Put and Get names take pVal or nothing; all of them reach
// the same put_ and get_ members.
#define ROW_PROPERTY(getOrder, putOrder, name, kind, propput, propget, get, put)                   \
    rows.push_back({propput,                                                                       \
                    "VelantoProperty_propput_" #name,                                              \
                    "put_" #name,                                                                  \
                    {{"PropertyParameter", PROPERTY_IN_##kind}},                                   \
                    '0'});                                                                         \
    rows.push_back({propget,                                                                       \
                    "VelantoProperty_propget_" #name,                                              \
                    "get_" #name,                                                                  \
                    {{"", PROPERTY_OUT_##kind}},                                                   \
                    '0'});                                                                         \
    rows.push_back({get, "Get" #name, "get_" #name, {{"", PROPERTY_OUT_##kind}}, '0'});            \
    rows.push_back({put, "Put" #name, "put_" #name, {{"pVal", PROPERTY_IN_##kind}}, '0'});
    // Expands the shared member table once, appending rows in table order.
    VELANTO_SIGNING_MEMBERS(ROW_METHOD, ROW_PROPERTY)
#undef ROW_PROPERTY
#undef PROPERTY_OUT_INT
#undef PROPERTY_OUT_TEXT
#undef PROPERTY_IN_INT
#undef PROPERTY_IN_TEXT
#undef ROW_METHOD
#undef OUT_LIST
#undef OUT_NUMBER
#undef OUT_TEXT
#undef V
#undef I
#undef T
#undef VELANTO_EXPAND
    ASSERT_EQ(rows.size(), 134u);
    // Catches two rows that claim the same index.
    std::vector<bool> seen(134, false);
    for (auto& row : rows) {
        // A last parameter with an empty key is the answer kind; it is moved into answer, so
        // params keeps only what the page sends.
        if (!row.params.empty() && row.params.back().first.empty()) {
            row.answer = row.params.back().second;
            row.params.pop_back();
        }
        ASSERT_GE(row.index, 0);
        ASSERT_LT(row.index, 134);
        EXPECT_FALSE(seen[row.index]) << row.function;
        seen[row.index] = true;

        // AdapterJsonKeyCheck is on, so a row whose keys did not match the member's parameters
        // would be refused with no recorded call.
        std::map<std::string, std::string> members = {
            {"VelantoFunctionIndex", std::to_string(row.index)}, {"AdapterJsonKeyCheck", "true"}};
        std::vector<std::string> expectedArguments;
        // n counts parameters from 1 so every value differs; for example, the second parameter, if
        // it is an integer, is sent as 1002 and recorded as I:1002.
        int n = 0;
        for (const auto& [key, kind] : row.params) {
            ++n;
            if (kind == 'I') {
                members[key] = std::to_string(1000 + n);
                expectedArguments.push_back("I:" + std::to_string(1000 + n));
            } else {
                // Text and variant values contain their key and a multibyte tail; a variant is
                // recorded with the V:8: prefix in front of the text.
                members[key] = "text-" + key + "-\xe6\x96\x87";
                expectedArguments.push_back((kind == 'V' ? "V:8:" : "T:") + members[key]);
            }
        }
        // Exactly one new recorded call shows that the handler reached the component once.
        const size_t before = state->calls.size();
        const std::string answer = adapter->call(members, row.function.c_str());
        ASSERT_EQ(state->calls.size(), before + 1) << row.function << " answered " << answer;
        EXPECT_EQ(lastCall().member, row.member) << row.function;
        EXPECT_EQ(lastCall().arguments, expectedArguments) << row.function;
        // Text answers are member:ok, numbers are the member's order, lists give empty text, and
        // members with no answer give 0.
        const std::string expectedAnswer = row.answer == 'T'   ? row.member + ":ok"
                                           : row.answer == 'N' ? std::to_string(lastCall().order)
                                           : row.answer == 'L' ? ""
                                                               : "0";
        EXPECT_EQ(answer, expectedAnswer) << row.function;
    }
    // No row may log a failed index lookup.
    EXPECT_FALSE(log.contains("FunctionIndex mode: Fail"));
}

// A second copy loaded under another file name is a separate library image, with its own
// component, answer buffer and registry.
TEST_F(AdapterTest, TwoLoadedCopiesKeepSeparateState) {
    AdapterCopy second("KestovaCAPIATLAdapter-session2.so");
    ASSERT_NE(second.library, adapter->library);
    // first points into the first copy's answer buffer and must still read the version after the
    // second copy answers.
    const char* first = adapter->callJsonMapMethod(makeMap({{"VelantoFunctionIndex", "-1"}}).get(),
                                                   "Velanto_GetVersion");
    EXPECT_EQ(second.call({{"VelantoFunctionIndex", "24"}}, "GetErrorCode"), "7");
    EXPECT_STREQ(first, "1,0,20,521"); // the other copy's answer slot is its own
    EXPECT_EQ(state->liveObjects, 2);  // one component per copy
    // Releasing through the second copy leaves the first copy's component live.
    EXPECT_EQ(second.call({{"VelantoFunctionIndex", "-3"}}, "Velanto_Release"), "");
    EXPECT_EQ(state->liveObjects, 1);
    EXPECT_EQ(adapter->call({{"VelantoFunctionIndex", "24"}}, "GetErrorCode"), "7");
    EXPECT_EQ(state->liveObjects, 1); // the first copy did not have to start again
}

// Checks two things: the component receives the PIN exactly, and every text block the adapter
// passed is all zero when it is freed.
TEST_F(AdapterTest, TextParametersArriveIntactAndAreZeroedAfterTheCall) {
    if (!__sanitizer_install_malloc_and_free_hooks) GTEST_SKIP() << "needs the sanitizer build";
    const std::string secret = "PIN \xe5\xaf\x86\xe7\xa2\xbc 1234";
    // The first call creates the component and registry before the watch, so their allocations and
    // frees fall outside it.
    EXPECT_EQ(adapter->call({{"VelantoFunctionIndex", "-1"}}, "Velanto_GetVersion"), "1,0,20,521");
    watchedState = state;
    // Makes the component record the blocks of the text arguments it receives into watchedBlocks.
    state->watchTexts = true;
    // Both hooks are needed for the runtime to take them; they cannot be removed again,
    // so they go quiet when watchedState is cleared.
    ASSERT_NE(__sanitizer_install_malloc_and_free_hooks(noteMalloc, noteFree), 0);
    const std::string answer = adapter->call(
        {{"strData", "data"}, {"strPin", secret}, {"strSubject", "CN=x"}}, "QvCAPISignEx");
    // The watch ends before the checks, since their own allocations could reuse a watched address.
    state->watchTexts = false;
    watchedState = nullptr;
    EXPECT_EQ(answer, "QvCAPISignEx:ok");
    // arguments[3] is where QvCAPISignEx's recorded arguments hold the PIN.
    EXPECT_EQ(lastCall().arguments[3], "T:" + secret);
    ASSERT_EQ(state->watchedCount, 3); // strData, strSubject, strPin (strProvider is absent)
    // Every watched slot must be both freed and zero at the moment of freeing.
    for (int i = 0; i < state->watchedCount; ++i) {
        EXPECT_TRUE(freed[i]) << i;
        EXPECT_TRUE(zeroedAtFree[i]) << i;
    }
}

// A component that can name the page is told the origin of the service's unlock, the first of
// the copy, and again when it is made anew after a release; a page sending the unlock index
// itself cannot rename itself. A component without the interface is simply not told.
TEST_F(AdapterTest, TheComponentLearnsThePagesOriginFromTheServiceOnly) {
    // Collects, in order, the first argument of every recorded SetPageOrigin call.
    auto origins = [&] {
        std::vector<std::string> told;
        for (const RecordedCall& call : state->calls)
            if (call.member == "SetPageOrigin") told.push_back(call.arguments.at(0));
        return told;
    };
    // Makes the test component offer the interface through which it can be told the page origin.
    state->offerPageOrigin = true;
    EXPECT_EQ(adapter->call({{"VelantoFunctionIndex", "-2"}, {"url", "https://shop.example"}}, "Velanto_Unlock"), "0");
    // A second unlock with another url does not tell the origin again.
    EXPECT_EQ(adapter->call({{"VelantoFunctionIndex", "-2"}, {"url", "https://bank.example"}}, "Velanto_Unlock"), "0");
    EXPECT_EQ(origins(), std::vector<std::string>{"T:https://shop.example"});
    EXPECT_EQ(adapter->call({{"VelantoFunctionIndex", "-3"}}, "Velanto_Release"), "");
    // After a release the next call creates a new component, which is told the first origin again,
    // not the url of the later unlock.
    EXPECT_EQ(adapter->call({{"VelantoFunctionIndex", "24"}}, "GetErrorCode"), "7");
    EXPECT_EQ(origins(), (std::vector<std::string>{"T:https://shop.example", "T:https://shop.example"}));

    // With the interface no longer offered, a new copy still unlocks with 0 and never calls
    // SetPageOrigin.
    state->offerPageOrigin = false;
    state->calls.clear();
    AdapterCopy plain("KestovaCAPIATLAdapter.so");
    EXPECT_EQ(plain.call({{"VelantoFunctionIndex", "-2"}, {"url", "https://shop.example"}}, "Velanto_Unlock"), "0");
    EXPECT_EQ(plain.call({{"VelantoFunctionIndex", "24"}}, "GetErrorCode"), "7");
    EXPECT_TRUE(origins().empty());
}
