// Sessions, adapter loading and the request dispatcher, with the real adapter and the test
// component, and with stand-in adapters for the edge cases.
#include "AdapterCopy.h"
#include "Component/SigningComponent.h"
#include "LogCapture.h"
#include "Sandbox.h"
#include "SessionSandbox.h"
#include "VelantoSession/CallQueue.h"
#include "VelantoSession/VelantoSession.h"
#include "VelantoUtil/Json.h"
#include "VelantoUtil/Tool.h"
#include "VelantoUtil/platform/Platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// Default origin for every call the fixture makes. Sessions are looked up by identifier and origin
// together, as findSession(id, kOrigin) shows, so a call from another origin cannot reach these
// sessions.
const char kOrigin[] = "https://shop.example.org";

using Answer = std::map<std::string, std::string>;

// Each test gets a fresh LogCapture and SessionSandbox. SetUp adds three test adapters whose names
// the tests later pass as ComName under LibDir Test: Map answers version and unlock, StringOnly
// has only callMethod, and None has neither.
class DispatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sandbox.install("VelantoTestAdapterMap.so", "Test", "Map");
        sandbox.install("VelantoTestAdapterString.so", "Test", "StringOnly");
        sandbox.install("VelantoTestAdapterNone.so", "Test", "None");
    }

    // One call: members become the request; the answer comes back decoded.
    Answer call(const std::map<std::string, std::string>& members, const char* origin = kOrigin) {
        // Each member becomes a string value of the request. The caller owns both the request and
        // the returned answer and must free them.
        JsonMap* request = newJsonMap();
        for (const auto& [key, value] : members)
            setJsonMapValue(request, key.c_str(), value.c_str());
        // The answer can be null, for example on a null request or origin (see NullArguments), so
        // the loop below checks it before reading count.
        JsonMap* answer = dispatchRequest(request, origin, getpid());
        // A member whose value is null is recorded as "<null>", so a test can tell it apart from
        // an empty string.
        Answer out;
        for (int i = 0; answer && i < answer->count; ++i)
            out[answer->entries[i].key] =
                answer->entries[i].value ? answer->entries[i].value : "<null>";
        freeJsonMap(answer);
        freeJsonMap(request);
        return out;
    }

    static std::map<std::string, std::string> opening(const char* function) {
        return {{"FunctionName", function},
                {"LibDir", "Kestova"},
                {"ComName", "KestovaCAPIATLAdapter"},
                {"minServerVersion", "1.0.0.0"}};
    }

    // Counts the slots whose sessionId is set. FullTableEvictsTheOldest shows kSessionSlots is 32.
    int openSessions() {
        int open = 0;
        for (int i = 0; i < kSessionSlots; ++i)
            open += sessionSlot(i).sessionId != nullptr;
        return open;
    }

    // These references must stay declared after sandbox. Members are initialised in declaration
    // order, and these bind to the sandbox's own strings.
    LogCapture log;
    SessionSandbox sandbox;
    const std::string& program = sandbox.program;
    const std::string& data = sandbox.data;
    const std::string& tempfile = sandbox.tempfile;
};

} // namespace

// A successful opening answers exactly four members: a 12-character SessionID, the service and
// adapter versions, and result 0. The adapter runs from a copy in Session_0, never from the
// installed file. The service also writes its version into the shared data folder.
TEST_F(DispatchTest, OpeningEchoReportsVersions) {
    Answer answer = call(opening("VelantoEcho"));
    ASSERT_EQ(answer.size(), 4u);
    EXPECT_EQ(answer["SessionID"].size(), 12u);
    EXPECT_EQ(answer["ServerVersion"], "1.0.23.0510");
    EXPECT_EQ(answer["LibVersion"], "1,0,20,521");
    EXPECT_EQ(answer["result"], "0");
    EXPECT_EQ(openSessions(), 1);
    EXPECT_TRUE(exists(tempfile + "/Session_0/KestovaCAPIATLAdapter.so"));
    EXPECT_EQ(sessionSlot(0).loadedPath, tempfile + "/Session_0/KestovaCAPIATLAdapter.so");
    EXPECT_EQ(readFile(data + "/KestovaQvCAPIVelantoMainVersion"), "Velanto version=1.0.23.0510");

    // The page's next call reaches the session by its identifier, even inside other text.
    Answer echo =
        call({{"SessionId", "xx" + answer["SessionID"] + "yy"}, {"FunctionName", "Echo"}});
    // The follow-up answer carries no SessionID, because the session already exists. The "xx…yy"
    // wrapping shows the identifier is still found when other text surrounds it.
    EXPECT_EQ(
        echo,
        (Answer{{"ServerVersion", "1.0.23.0510"}, {"LibVersion", "1,0,20,521"}, {"result", "0"}}));
    EXPECT_TRUE(log.contains("Find the loaded adapter"));
    EXPECT_EQ(openSessions(), 1);
}

TEST_F(DispatchTest, VersionChecks) {
    // Passing nullptr for minServer removes that member altogether. A null minLib leaves
    // minLibVersion out.
    auto withVersions = [](const char* minServer, const char* minLib) {
        auto members = opening("VelantoEcho");
        if (minServer)
            members["minServerVersion"] = minServer;
        else
            members.erase("minServerVersion");
        if (minLib) members["minLibVersion"] = minLib;
        return members;
    };
    // The service is 1.0.23.0510, so asking for 1.0.23.0511 fails with 61203. A missing minimum
    // fails the same way, on the next line.
    EXPECT_EQ(call(withVersions("1.0.23.0511", nullptr)), (Answer{{"result", "61203"}}));
    EXPECT_EQ(call(withVersions(nullptr, nullptr)), (Answer{{"result", "61203"}}));
    // The adapter reports 1,0,20,521. Asking for 1,0,20,522 fails the adapter check with 61204.
    EXPECT_EQ(call(withVersions("1.0.23.0510", "1,0,20,522")), (Answer{{"result", "61204"}}));
    EXPECT_EQ(call(withVersions("1.0.23.0510", "1.0.20.521"))["result"], "0");
    // Only the opening that passed keeps a slot. Each failed opening released its slot, and its
    // copy was deleted.
    EXPECT_EQ(openSessions(), 1);
    EXPECT_FALSE(exists(tempfile + "/Session_1/KestovaCAPIATLAdapter.so")); // failures cleaned

    // A three-part adapter version against the default minimum 0.0.0.0 cannot compare.
    setenv("VELANTO_TEST_VERSION", "1.0.1", 1);
    EXPECT_EQ(call({{"FunctionName", "Echo"},
                    {"PathID", "0"},
                    {"LibDir", "Test"},
                    {"ComName", "Map"},
                    {"minServerVersion", "1.0"}}),
              (Answer{{"result", "61203"}})); // two-part minimum for the service fails first
    // With a valid four-part service minimum, the adapter's three-part 1.0.1 is compared against
    // the default library minimum and the opening fails with 61204.
    EXPECT_EQ(call({{"FunctionName", "Echo"},
                    {"PathID", "0"},
                    {"LibDir", "Test"},
                    {"ComName", "Map"},
                    {"minServerVersion", "1.0.0.0"}}),
              (Answer{{"result", "61204"}}));
    // With the variable set to 61012, the opening answers exactly that number as its result and
    // nothing else.
    setenv("VELANTO_TEST_VERSION", "61012", 1);
    EXPECT_EQ(
        call({{"FunctionName", "Echo"}, {"PathID", "0"}, {"LibDir", "Test"}, {"ComName", "Map"}}),
        (Answer{{"result", "61012"}}));
    // With an empty version string, the opening answers only a SessionID: no result and no
    // versions.
    setenv("VELANTO_TEST_VERSION", "", 1);
    Answer noVersion =
        call({{"FunctionName", "Echo"}, {"PathID", "0"}, {"LibDir", "Test"}, {"ComName", "Map"}});
    EXPECT_EQ(noVersion.size(), 1u);
    EXPECT_EQ(noVersion.count("SessionID"), 1u);
    // Unset so later tests see the Map adapter's normal version.
    unsetenv("VELANTO_TEST_VERSION");
    EXPECT_EQ(openSessions(), 1);
}

TEST_F(DispatchTest, InstallerVersionFilesAreReadOnlyWhenSmallAndRegular) {
    // Installers write these into the shared data folder, so anyone may plant one there: a
    // FIFO nobody writes to would hold the service for ever, a huge file would swell it.
    writeFile(data + "/GoodSetupVersion.txt", "2.1.0.7\r\n");
    // A FIFO with no writer would block a plain open-and-read. The expected empty answer shows it
    // is skipped rather than read.
    ASSERT_EQ(mkfifo((data + "/PipeSetupVersion.txt").c_str(), 0666), 0);
    // One byte past kVersionFileLimit, so it is refused even though it is a regular file.
    writeFile(data + "/HugeSetupVersion.txt", std::string(kVersionFileLimit + 1, '9'));
    // InstallerName X.exe is read from XVersion.txt in the data folder. The good file's "\r\n"
    // comes back as "\n", and the refused files give an empty InstallerVersion while the opening
    // still succeeds.
    const std::map<std::string, std::string> expected = {
        {"GoodSetup.exe", "2.1.0.7\n"}, {"PipeSetup.exe", ""}, {"HugeSetup.exe", ""}};
    for (const auto& [installer, version] : expected) {
        auto opener = opening("Echo");
        opener["InstallerName"] = installer;
        Answer answer = call(opener);
        EXPECT_EQ(answer["result"], "0") << installer;
        EXPECT_EQ(answer["InstallerVersion"], version) << installer;
        // Emptying the table between rounds gives each installer a fresh opening.
        releaseAllSessions();
    }
}

TEST_F(DispatchTest, UnlockDecides) {
    // With the Map adapter's unlock returning 1, the opening answers result 1 and keeps no
    // session.
    setenv("VELANTO_TEST_UNLOCK", "1", 1);
    EXPECT_EQ(
        call({{"FunctionName", "Echo"}, {"PathID", "0"}, {"LibDir", "Test"}, {"ComName", "Map"}}),
        (Answer{{"result", "1"}}));
    EXPECT_TRUE(log.contains("[T][Warning] Unlock result: 1\n"));
    unsetenv("VELANTO_TEST_UNLOCK");
    EXPECT_EQ(openSessions(), 0);

    // Only callMethod: it opens, answers the unlock, and cannot be asked its version.
    EXPECT_EQ(call({{"FunctionName", "Echo"},
                    {"PathID", "0"},
                    {"LibDir", "Test"},
                    {"ComName", "StringOnly"}}),
              (Answer{{"result", "61906"}}));
    // The StringOnly adapter's callMethod was found and initialised, yet the opening still fails
    // with 61906 because the version cannot be asked.
    EXPECT_TRUE(log.contains("[T][Normal] Json string init: Active\n"));
    EXPECT_EQ(
        call({{"FunctionName", "Echo"}, {"PathID", "0"}, {"LibDir", "Test"}, {"ComName", "None"}}),
        (Answer{{"result", "61906"}}));
    // An adapter with no callMethod fails the same way, with a different log line.
    EXPECT_TRUE(log.contains("[T][Warning] All callMethod load fail\n"));
    EXPECT_EQ(openSessions(), 0);
}

TEST_F(DispatchTest, AdapterPathTable) {
    // Opens with whatever members are given. If a SessionID comes back, it force-releases that
    // session at once, so every case starts from an empty table. It returns the result member.
    auto echo = [&](const char* pathId, const char* libDir, const char* comName) {
        std::map<std::string, std::string> members = {{"FunctionName", "Echo"},
                                                      {"minServerVersion", "1.0.0.0"}};
        if (pathId) members["PathID"] = pathId;
        if (libDir) members["LibDir"] = libDir;
        if (comName) members["ComName"] = comName;
        Answer answer = call(members);
        if (answer.count("SessionID"))
            call({{"SessionId", answer["SessionID"]}, {"FunctionName", "VelantoForceRelease"}});
        return answer["result"];
    };
    // A known PathID selects the library folder and name from the table and ignores the request's
    // own names. The second identifier has a table row, but its adapter is not installed, giving
    // 61902.
    EXPECT_EQ(echo("5d1f3b7e9a2c4e6f8b0d2f4a6c8e0b1d", nullptr, nullptr), "0");
    EXPECT_EQ(echo("E7C3A9F1B5D2084C6E1A3F7B9D0C2E48", nullptr, nullptr), "61902"); // not installed
    EXPECT_EQ(echo("FFFF", "Test", "Map"), "0");      // no row: the request's names stay
    // Test/Map loads under an unknown PathID but is refused with 61009 without one, because then
    // only names that appear in the table's rows are accepted.
    EXPECT_EQ(echo(nullptr, "Test", "Map"), "61009"); // without PathID only the table's rows
    // "/" and "|" are stripped first, leaving Kestova and KestovaCAPIATLAdapter, which match a
    // table row.
    EXPECT_EQ(echo(nullptr, "Kes/tova", "Kestova|CAPIATLAdapter"), "0"); // cleaned first
    // ".." is refused with 61009 whether or not a PathID is given.
    EXPECT_EQ(echo(nullptr, "..", "KestovaCAPIATLAdapter"), "61009");
    EXPECT_EQ(echo("FFFF", "..", "x"), "61009");
    // A name that passes every check but has no file gives 61902, not 61009.
    EXPECT_EQ(echo("FFFF", "Test", "Missing"), "61902");
    EXPECT_EQ(openSessions(), 0);

    char buffer[64] = "a<b>c:d\"e/f\\g|h?i*j;k&l$m";
    EXPECT_STREQ(sanitizeName(buffer, sizeof(buffer)), "abcdefghijklm");
}

TEST_F(DispatchTest, ALeftoverCopyIsReplacedAndTheInstalledFileNeverLoadedInPlace) {
    // A file already sitting where the copy goes must be overwritten by the real adapter, not
    // loaded.
    writeFile(tempfile + "/Session_0/KestovaCAPIATLAdapter.so", "leftover");
    Answer answer = call(opening("Echo"));
    EXPECT_EQ(answer["result"], "0");
    EXPECT_EQ(sessionSlot(0).loadedPath, tempfile + "/Session_0/KestovaCAPIATLAdapter.so");
    // Force release unloads the copy and deletes it. The installed file in the program folder
    // stays untouched.
    call({{"SessionId", answer["SessionID"]}, {"FunctionName", "VelantoForceRelease"}});
    EXPECT_TRUE(exists(program + "/Kestova/KestovaCAPIATLAdapter.so"));
    EXPECT_FALSE(exists(tempfile + "/Session_0/KestovaCAPIATLAdapter.so"));

    // A copy that cannot be loaded ends the opening; the installed file is not tried.
    writeFile(program + "/Test/Broken.so", "not a library");
    // Broken.so is copied, fails to load, and the opening ends with 61902. The log shows the
    // installed file was never tried, and the session folder is emptied again.
    EXPECT_EQ(call({{"FunctionName", "Echo"},
                    {"minServerVersion", "1.0.0.0"},
                    {"PathID", "FFFF"},
                    {"LibDir", "Test"},
                    {"ComName", "Broken"}})["result"],
              "61902");
    EXPECT_TRUE(log.contains("[T][Warning] Copied adapter: Inactive\n"));
    EXPECT_FALSE(log.contains("Origin adapter: Active"));
    EXPECT_TRUE(listDir(tempfile + "/Session_0").empty());
}

TEST_F(DispatchTest, ReleaseRulesAndBrowserMode) {
    // VelantoClose with no SessionId still answers with a SessionID member. No session is kept,
    // and the second call's answer has that one member only.
    EXPECT_EQ(call({{"FunctionName", "VelantoClose"}}).count("SessionID"), 1u);
    EXPECT_EQ(call({{"FunctionName", "VelantoClose"}}).size(), 1u); // nothing opened
    EXPECT_EQ(openSessions(), 0);

    auto browser = opening("VelantoEcho");
    // In browser mode VelantoClose answers empty and keeps the session open. Only
    // VelantoForceRelease closes it.
    browser["VelantoMode"] = "true";
    const std::string id = call(browser)["SessionID"];
    EXPECT_TRUE(call({{"SessionId", id}, {"FunctionName", "VelantoClose"}}).empty());
    EXPECT_EQ(openSessions(), 1);
    EXPECT_TRUE(log.contains("[Browser mode] Skip release process"));
    call({{"SessionId", id}, {"FunctionName", "VelantoForceRelease"}});
    EXPECT_EQ(openSessions(), 0);

    const std::string plain = call(opening("VelantoEcho"))["SessionID"];
    // Outside browser mode, VelantoRelease closes the session.
    call({{"SessionId", plain}, {"FunctionName", "VelantoRelease"}});
    EXPECT_EQ(openSessions(), 0);
    // The page's next call with its old identifier opens a new session under it.
    auto again = opening("Echo");
    again["SessionId"] = plain;
    // Reopening under the page's old identifier answers without a SessionID member, and the new
    // slot holds that same identifier.
    Answer reopened = call(again);
    EXPECT_EQ(reopened["result"], "0");
    EXPECT_EQ(reopened.count("SessionID"), 0u);
    EXPECT_STREQ(sessionSlot(findSession(plain.c_str(), kOrigin)).sessionId, plain.c_str());
}

TEST_F(DispatchTest, PageChosenSessionIdCannotCaptureOtherPages) {
    // An attacker's page opens a session under a name of its choosing; a victim's page then
    // opens its own and sets a hash algorithm on its component. Whatever the attacker chose,
    // it gets a generated name back and neither name reads the victim's setting.
    const char* chosen[] = {
        "_SID",         "x", "", "abcdefgh_SID", "ABCDEFG_SID", "ABCDEFGHI_SID", "ABCDEFGH_SID ",
        "ABCDEFGH_SIDX"};
    for (const char* name : chosen) {
        SCOPED_TRACE(std::string("chosen \"") + name + "\"");
        auto opener = opening("Echo");
        opener["SessionId"] = name;
        Answer attacker = call(opener);
        ASSERT_EQ(attacker["result"], "0");
        const std::string attackerId = attacker["SessionID"];
        EXPECT_TRUE(isSessionIdForm(attackerId.c_str())) << attackerId;
        EXPECT_NE(attackerId, name);

        const std::string victimId = call(opening("Echo"))["SessionID"];
        ASSERT_TRUE(isSessionIdForm(victimId.c_str())) << victimId;
        // The second page sets SHA512 on its own component and reads it back through its own
        // identifier, proving the setting took.
        EXPECT_EQ(call({{"SessionId", victimId},
                        {"FunctionName", "PutHashAlgorithm"},
                        {"pVal", "SHA512"}})["result"],
                  "0");
        EXPECT_EQ(call({{"SessionId", victimId}, {"FunctionName", "GetHashAlgorithm"}})["result"],
                  "SHA512");

        // Neither the chosen name nor the first page's generated identifier may reach the second
        // page's component. Each read opens or finds a session with its own component, so the
        // answer is never SHA512.
        for (const std::string& asked : {std::string(name), attackerId}) {
            auto read = opening("GetHashAlgorithm");
            read["SessionId"] = asked;
            EXPECT_NE(call(read)["result"], "SHA512") << "asked as \"" << asked << "\"";
        }
        // Each round starts with an empty table, so sessions from earlier names cannot interfere.
        releaseAllSessions();
    }
    EXPECT_TRUE(log.contains("[T][Warning] Session id refused: _SID\n"));
}

TEST_F(DispatchTest, ValueStoreAndAdapterCalls) {
    const std::string id = call(opening("Echo"))["SessionID"];
    auto on = [&](std::map<std::string, std::string> members) {
        members["SessionId"] = id;
        return call(members);
    };
    // setVelantoValue without a value is refused with 61005 and stores nothing.
    EXPECT_EQ(on({{"FunctionName", "setVelantoValue"},
                  {"channel", "c"},
                  {"domain_list", "*.example.org"}}),
              (Answer{{"result", "61005"}}));
    EXPECT_EQ(on({{"FunctionName", "setVelantoValue"},
                  {"channel", "c"},
                  {"domain_list", "*.example.org"},
                  {"value", "v1"},
                  {"timeout", "5"}}),
              (Answer{{"result", "0"}}));
    // The channel lookup ignores case: "C" reads what was stored under "c". Omitting the channel
    // is refused with 61005.
    EXPECT_EQ(on({{"FunctionName", "getVelantoValue"}, {"channel", "C"}}),
              (Answer{{"result", "v1"}}));
    EXPECT_EQ(on({{"FunctionName", "getVelantoValue"}}), (Answer{{"result", "61005"}}));
    // A page of another origin reads through a session of its own (the first page's is not
    // its); the domain list withholds the value from it.
    const std::string other = call(opening("Echo"), "https://evil.test")["SessionID"];
    ASSERT_NE(other, id);
    const Answer elsewhere =
        call({{"SessionId", other}, {"FunctionName", "getVelantoValue"}, {"channel", "c"}},
             "https://evil.test");
    // The other origin gets result "" rather than v1, because *.example.org does not cover
    // evil.test.
    EXPECT_EQ(elsewhere, (Answer{{"result", ""}}));

    // Any other name goes to the adapter, whose answer is passed through unchanged.
    EXPECT_EQ(on({{"FunctionName", "GetErrorCode"}, {"VelantoFunctionIndex", "24"}}),
              (Answer{{"result", "0"}}));
    // An unknown name is still sent to the adapter, and its 61005 is passed through as is.
    EXPECT_EQ(on({{"FunctionName", "NoSuchFunction"}}), (Answer{{"result", "61005"}}));
    // hide_result masks the logged component result as asterisks, while the page still gets the
    // real value. Unmasked results such as GetErrorCode's 0 are logged plainly.
    EXPECT_EQ(on({{"FunctionName", "Qv_GETVersion"}, {"flag", "0"}, {"hide_result", "true"}}),
              (Answer{{"result", "1.0.0.1"}}));
    EXPECT_TRUE(log.contains(" Component result: *******\n"));
    EXPECT_TRUE(log.contains(" Component result: 0\n"));

    // Window raising runs around the adapter call when the page asks for it.
    EXPECT_EQ(on({{"FunctionName", "GetErrorCode"}, {"topuidetect", "true"}}),
              (Answer{{"result", "0"}}));
    EXPECT_TRUE(log.contains("[T][Normal] Set top component UI: Enable\n"));
    EXPECT_EQ(on({{"FunctionName", "GetErrorCode"}, {"topuialldetect", "true"}}),
              (Answer{{"result", "0"}}));
    EXPECT_TRUE(log.contains("[T][Normal] Set top all system UI: Enable\n"));
}

TEST_F(DispatchTest, FullTableEvictsTheOldest) {
    std::string first;
    // Fills every slot. Slot 0 holds the first session and is the oldest.
    for (int i = 0; i < kSessionSlots; ++i) {
        Answer answer = call(opening("Echo"));
        ASSERT_EQ(answer["result"], "0") << i;
        if (i == 0) first = answer["SessionID"];
    }
    EXPECT_EQ(openSessions(), 32);
    EXPECT_EQ(findOldestSession(), 0);
    // The 33rd opening finds the table full, evicts slot 0's session (unload, then delete its
    // copy) and still answers 0.
    EXPECT_EQ(call(opening("Echo"))["result"], "0");
    EXPECT_EQ(openSessions(), 32);
    EXPECT_EQ(findSession(first.c_str(), kOrigin), -1); // evicted: unloaded, its copy deleted
    EXPECT_TRUE(log.contains("[T][Warning] Velanto slot is full, release the oldest one\n"));
    EXPECT_TRUE(log.contains("[T][Normal] Release adapter state: Success\n"));
    EXPECT_TRUE(log.contains("[T][Normal] Delete adapter state: Success\n"));
    EXPECT_EQ(findOldestSession(), 1);
    // The evicted page's next call opens a session again under its old identifier.
    auto again = opening("Echo");
    // The old identifier reopens in the slot of the next oldest session, evicting that one in
    // turn. The answer carries the versions but no SessionID member.
    again["SessionId"] = first;
    EXPECT_EQ(
        call(again),
        (Answer{{"LibVersion", "1,0,20,521"}, {"ServerVersion", "1.0.23.0510"}, {"result", "0"}}));
    EXPECT_EQ(findSession(first.c_str(), kOrigin), 1); // in the slot of the next oldest, now evicted

    // After releasing everything, no slot is oldest (-1) and every session folder is empty.
    releaseAllSessions();
    EXPECT_EQ(openSessions(), 0);
    EXPECT_EQ(findOldestSession(), -1);
    for (int i = 0; i < kSessionSlots; ++i)
        EXPECT_TRUE(listDir(tempfile + "/Session_" + std::to_string(i)).empty()) << i;
}

TEST_F(DispatchTest, SessionsWithACallInFlightAreNeitherEvictedNorEntered) {
    // The test component answers QvCAPISign only after gateOpen is set, or after 60 s. This keeps
    // a call in flight for as long as the test needs.
    TestComponentState* component = installTestComponent(CLSID_SigningComponent);
    ASSERT_NE(component, nullptr);
    ScriptedAnswer held; // waits as a call waits in its dialog
    held.text = "signed";
    held.gateDeadlineMs = 60000;
    {
        std::lock_guard<std::mutex> guard(component->mutex);
        component->answers[SigningOrder::QvCAPISign] = held;
    }
    auto atGate = [&] {
        std::lock_guard<std::mutex> guard(component->mutex);
        return component->atGate;
    };
    std::vector<std::string> ids;
    for (int i = 0; i < kSessionSlots; ++i) {
        ids.push_back(call(opening("Echo"))["SessionID"]);
        ASSERT_TRUE(isSessionIdForm(ids.back().c_str())) << i;
    }
    std::vector<std::string> signatures(kSessionSlots);
    std::vector<std::thread> calls;
    // Each sign call runs on its own thread and blocks at the gate. signatures is sized in
    // advance, so every thread writes its own element and no reallocation happens; calls is
    // touched only on this thread.
    auto sign = [&](int i) {
        calls.emplace_back([&, i] {
            signatures[i] = call({{"SessionId", ids[i]}, {"FunctionName", "QvCAPISign"},
                                  {"bData", "x"}})["result"];
        });
    };
    sign(0);
    ASSERT_TRUE(waitFor([&] { return atGate() == 1; }, 10000));

    // The oldest session has a call in flight: a new page's session takes the next oldest's.
    Answer fresh = call(opening("Echo"));
    EXPECT_EQ(fresh["result"], "0");
    EXPECT_GE(findSession(ids[0].c_str(), kOrigin), 0);
    EXPECT_EQ(findSession(ids[1].c_str(), kOrigin), -1);
    // A second call past the call queue finds the session busy and is answered at once.
    EXPECT_EQ(call({{"SessionId", ids[0]}, {"FunctionName", "GetErrorCode"}}),
              (Answer{{"result", "61001"}}));

    // A call in flight in every slot: no session opens, and the page is answered at once.
    ids[1] = fresh["SessionID"];
    for (int i = 1; i < kSessionSlots; ++i)
        sign(i);
    ASSERT_TRUE(waitFor([&] { return atGate() == kSessionSlots; }, 20000));
    EXPECT_EQ(call(opening("Echo")), (Answer{{"result", "61902"}}));
    EXPECT_TRUE(log.contains("[T][Warning] Every session has a call in flight: No slot\n"));
    // Nor does releasing every session pull an adapter from under its call.
    releaseAllSessions(std::chrono::milliseconds(100));
    EXPECT_EQ(openSessions(), kSessionSlots);
    EXPECT_TRUE(log.contains("[T][Warning] Call in flight, session kept: "));

    {
        std::lock_guard<std::mutex> guard(component->mutex);
        component->gateOpen = true;
        component->gateChanged.notify_all();
    }
    for (auto& thread : calls)
        thread.join();
    EXPECT_EQ(signatures, std::vector<std::string>(kSessionSlots, "signed"));
    releaseAllSessions();
    EXPECT_EQ(openSessions(), 0);
}

TEST_F(DispatchTest, TheCallQueueKeepsASessionsCallsInOrderAndBoundsThem) {
    TestComponentState* component = installTestComponent(CLSID_SigningComponent);
    ASSERT_NE(component, nullptr);
    ScriptedAnswer held;
    held.text = "signed";
    held.gateDeadlineMs = 60000;
    {
        std::lock_guard<std::mutex> guard(component->mutex);
        component->answers[SigningOrder::QvCAPISign] = held;
    }
    const char* otherOrigin = "https://other.example";
    const std::string flooded = call(opening("Echo"))["SessionID"];
    const std::string other = call(opening("Echo"), otherOrigin)["SessionID"];

    std::mutex mutex;
    std::condition_variable answered;
    std::vector<std::string> floodedAnswers, otherAnswers;
    auto resultOf = [](JsonMap* answer) {
        char* result = answer ? getJsonMapString(answer, "result") : nullptr;
        const std::string text = result ? result : "<none>";
        std::free(result);
        return text;
    };
    // Queues a call; empty when queued, else the refusal's result.
    auto submit = [&](const std::string& id, const char* function, const char* origin,
                      std::vector<std::string>& into) {
        JsonMap* request = newJsonMap();
        setJsonMapValue(request, "SessionId", id.c_str());
        setJsonMapValue(request, "FunctionName", function);
        setJsonMapValue(request, "bData", "x");
        setJsonMapValue(request, "flag", "0");
        // submitCall either queues the call and later passes its answer to the callback, or
        // returns a refusal at once. The callback owns and frees the answer and records it under
        // mutex.
        JsonMap* refused = submitCall(request, origin, getpid(), [&](JsonMap* answer) {
            std::lock_guard<std::mutex> guard(mutex);
            into.push_back(resultOf(answer));
            freeJsonMap(answer);
            answered.notify_all();
        });
        const std::string text = refused ? resultOf(refused) : std::string();
        if (refused) freeJsonMap(refused);
        return text;
    };
    auto waitForAnswers = [&](const std::vector<std::string>& answers, std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return answered.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return answers.size() >= count; });
    };

    // The first call holds the flooded session at the gate, so every later call on it must wait in
    // its queue.
    EXPECT_EQ(submit(flooded, "QvCAPISign", kOrigin, floodedAnswers), "");
    ASSERT_TRUE(waitFor(
        [&] {
            std::lock_guard<std::mutex> guard(component->mutex);
            return component->atGate == 1;
        },
        10000));
    // A page floods its session: calls wait behind its first, up to the limit.
    for (std::size_t i = 0; i < kMaxQueuedCallsPerSession; ++i)
        ASSERT_EQ(submit(flooded, "GetErrorCode", kOrigin, floodedAnswers), "") << i;
    EXPECT_EQ(submit(flooded, "GetErrorCode", kOrigin, floodedAnswers), "61001");
    // Another page's call is answered meanwhile.
    EXPECT_EQ(submit(other, "Qv_GETVersion", otherOrigin, otherAnswers), "");
    ASSERT_TRUE(waitForAnswers(otherAnswers, 1));
    EXPECT_EQ(otherAnswers, std::vector<std::string>{"Qv_GETVersion:ok"});
    {
        std::lock_guard<std::mutex> guard(mutex);
        EXPECT_TRUE(floodedAnswers.empty());
    }

    {
        std::lock_guard<std::mutex> guard(component->mutex);
        component->gateOpen = true;
        component->gateChanged.notify_all();
    }
    // Once the gate opens, all kMaxQueuedCallsPerSession + 1 answers arrive in submission order:
    // "signed" first, then the test component's answer for GetErrorCode for each queued call.
    ASSERT_TRUE(waitForAnswers(floodedAnswers, kMaxQueuedCallsPerSession + 1));
    // Held to the end of the test so floodedAnswers is read under the callbacks' mutex.
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<std::string> expected(kMaxQueuedCallsPerSession + 1,
                                      std::to_string(SigningOrder::GetErrorCode));
    expected[0] = "signed";
    EXPECT_EQ(floodedAnswers, expected);
}

TEST_F(DispatchTest, RestartRebuildsTheTemporaryFolder) {
    writeFile(tempfile + "/Session_3/stale.so", "x");
    writeFile(tempfile + "/junk.txt", "x");
    // Restart clears the temporary folder of stale copies and stray files, then creates exactly
    // kSessionSlots empty session folders.
    initSessionModule(data.c_str(), program.c_str());
    std::vector<std::string> expected;
    for (int i = 0; i < kSessionSlots; ++i)
        expected.push_back("Session_" + std::to_string(i));
    // Sorted as strings, so Session_10 comes before Session_2.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listDir(tempfile), expected);
    EXPECT_TRUE(listDir(tempfile + "/Session_3").empty());
}

TEST_F(DispatchTest, ManyOpenReleaseCyclesLeaveNothingBehind) {
    // Every cycle reuses slot 0 and deletes its copy on release. Nothing builds up over the
    // rounds.
    for (int i = 0; i < rounds(1000, 100); ++i) {
        Answer answer = call(opening("Echo"));
        ASSERT_EQ(answer["result"], "0") << i;
        call({{"SessionId", answer["SessionID"]}, {"FunctionName", "VelantoForceRelease"}});
    }
    EXPECT_EQ(openSessions(), 0);
    EXPECT_TRUE(listDir(tempfile + "/Session_0").empty());
}

TEST_F(DispatchTest, NullArguments) {
    JsonMap* request = newJsonMap();
    // A null request or a null origin each answer null and log which argument was missing.
    EXPECT_EQ(dispatchRequest(nullptr, kOrigin, 1), nullptr);
    EXPECT_EQ(dispatchRequest(request, nullptr, 1), nullptr);
    freeJsonMap(request);
    EXPECT_TRUE(log.contains("Parameter JsonMap is null"));
    EXPECT_TRUE(log.contains("Parameter Origin is null"));
}

TEST_F(DispatchTest, NoSessionOpensWithoutAPrivateFolderForItsCopy) {
    // The copies' folder is not private (another user's, world-writable, or a link): no
    // session opens, as one loaded in place would share its component with every page.
    const std::string folder = runtimeDir() + "/velanto";
    const std::string cache = homeDir() + "/.cache/velanto";
    const std::string elsewhere = sandboxDir() + "/elsewhere";
    makeDirs(elsewhere);
    // Two passes: first each folder exists but is world-writable (0777), then each is a symlink to
    // elsewhere.
    for (const bool link : {false, true}) {
        // Sessions from the previous pass are released before the module is initialised again.
        releaseAllSessions();
        for (const auto& planted : {folder, cache}) {
            std::filesystem::remove_all(planted);
            if (link) {
                std::filesystem::create_directory_symlink(elsewhere, planted);
            } else {
                makeDirs(planted);
                chmod(planted.c_str(), 0777);
            }
        }
        // Initialisation logs that the folder is not private. Every later opening then fails with
        // 61902 instead of loading the installed file in place.
        initSessionModule(data.c_str(), program.c_str());
        EXPECT_TRUE(log.contains("[Error] Private session folder: ")) << link;
        EXPECT_EQ(call(opening("Echo"))["result"], "61902") << link;
        EXPECT_TRUE(log.contains("Adapter load error reason: no private folder for the session copies"));
        EXPECT_EQ(openSessions(), 0);
        // Nothing was written through the symlinks into elsewhere.
        EXPECT_TRUE(listDir(elsewhere).empty()) << link;
    }
    for (const auto& planted : {folder, cache})
        std::filesystem::remove_all(planted);
    // Restores a private runtime folder for the steps below.
    chmod(runtimeDir().c_str(), 0700);
    // Without a runtime folder, the copies go to the home's cache.
    const std::string runtime = runtimeDir();
    // With XDG_RUNTIME_DIR unset, initialisation falls back to the home cache folder.
    unsetenv("XDG_RUNTIME_DIR");
    initSessionModule(data.c_str(), program.c_str());
    Answer answer = call(opening("Echo"));
    // The variable is restored right after the call, so later checks and tests see it again
    // whatever those checks find.
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    EXPECT_EQ(answer["result"], "0");
    EXPECT_EQ(sessionSlot(0).loadedPath, cache + "/Tempfile/Session_0/KestovaCAPIATLAdapter.so");
    releaseAllSessions();
    // Initialising again moves the copies back to the runtime folder for later tests.
    initSessionModule(data.c_str(), program.c_str());
}
