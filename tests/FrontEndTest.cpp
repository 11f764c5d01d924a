// The HTTPS front end over real TLS: a daemon started as the service starts its daemons,
// with the service's own certificate, and curl as an independent client.
#include "LogCapture.h"
#include "Sandbox.h"
#include "AdapterCopy.h"
#include "SessionSandbox.h"
#include "Velanto/FrontEnd.h"
#include "Velanto/Identity.h"
#include "Velanto/Key.h"
#include "VelantoUtil/Json.h"
#include "VelantoUtil/Tool.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

using namespace testsupport;

namespace {

const char kPriority[] = "NORMAL:!VERS-TLS-ALL:!SHA1:+VERS-TLS1.2:+VERS-TLS1.3";
const std::string kEcho =
    R"({"FunctionName":"VelantoEcho","PathID":"5D1F3B7E9A2C4E6F8B0D2F4A6C8E0B1D","minServerVersion":"1.0.23.0510"})";

struct Reply {
    int exitCode = -1;
    std::string headers;
    std::string body;
    bool has(const std::string& header) const { return headers.find(header) != std::string::npos; }
};

class FrontEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(ensureUserIdentity(&identity), IdentityState::Made);
        writeFile(sandboxDir() + "/root.pem", identity.root[0]);
        std::string certificate;
        ASSERT_TRUE(obtainServerCredential(false, certificate, &key));
        ASSERT_TRUE(loadServerCredential(certificate.c_str(), key));
        releaseServerKey(&key);
        setFrontEndProcessId(getpid());
        daemon =
            startFrontEndDaemon(MHD_USE_ERROR_LOG | MHD_USE_TLS | MHD_USE_INTERNAL_POLLING_THREAD,
                                platform::loopbackAddress(false, 0), kPriority);
        ASSERT_NE(daemon, nullptr);
        port = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT)->port;
    }
    void TearDown() override {
        // A daemon may not stop while a call's connection waits for its answer.
        endCallsAndReleaseSessions(std::chrono::seconds(10));
        if (daemon) MHD_stop_daemon(daemon);
        releaseServerCredential();
    }

    // One curl request; extra options as shell words (a later --max-time wins).
    Reply curl(const std::string& options, const std::string& url = "") {
        const std::string target =
            url.empty() ? "https://localhost:" + std::to_string(port) + "/" : url;
        const std::string n = std::to_string(replies++); // requests may run side by side
        const std::string headers = sandboxDir() + "/headers" + n,
                          body = sandboxDir() + "/body" + n;
        std::remove(headers.c_str());
        std::remove(body.c_str());
        Reply reply;
        reply.exitCode = hideWaitCommand(wide("curl -s --max-time 10 --cacert " + sandboxDir() +
                                              "/root.pem -D " + headers + " -o " + body + " " +
                                              options + " '" + target + "'")
                                             .c_str(),
                                         true);
        reply.headers = readFile(headers);
        reply.body = readFile(body);
        return reply;
    }

    // A call as a page posts it: the JSON text in Base64, "+" "/" "=" escaped for the form.
    static std::string field(const std::string& json, const char* plus = "%2B") {
        char* encoded = base64Encode(json.c_str());
        std::string text = encoded;
        std::free(encoded);
        std::string escaped;
        for (char c : text)
            escaped += c == '+'   ? std::string(plus)
                       : c == '/' ? "%2F"
                       : c == '=' ? "%3D"
                                  : std::string(1, c);
        return escaped;
    }
    Reply post(const std::string& json,
               const std::string& extra = "-H 'Origin: https://shop.example.org'") {
        return curl("-X POST " + extra + " --data 'Parameter=" + field(json) + "'");
    }

    static std::map<std::string, std::string> decode(const std::string& body) {
        std::map<std::string, std::string> out;
        JsonMap* map = parseJsonMap(body.c_str());
        for (int i = 0; map && i < map->count; ++i) {
            unsigned char* value = decodeEscapedBase64(map->entries[i].value, nullptr);
            out[map->entries[i].key] = reinterpret_cast<char*>(value);
            std::free(value);
        }
        freeJsonMap(map);
        return out;
    }

    // A page of origin opens a session; its identifier.
    std::string openAs(const std::string& origin) {
        return decode(post(kEcho, "-H 'Origin: " + origin + "'").body)["SessionID"];
    }
    // A call of a page of origin on its session.
    std::string callAs(const std::string& origin, const std::string& session,
                       const std::string& function, const std::string& maxTime = "10") {
        const std::string json = R"({"SessionId":")" + session + R"(","FunctionName":")" +
                                 function + R"(","bData":"x","flag":"0"})";
        return decode(post(json, "-H 'Origin: " + origin + "' --max-time " + maxTime).body)
            ["result"];
    }

    // The test component in place of the signing component; QvCAPISign waits at its gate
    // like a call whose dialog waits for the user, then answers "signed".
    TestComponentState* gatedComponent() {
        TestComponentState* component = installTestComponent(CLSID_SigningComponent);
        if (!component) return nullptr;
        ScriptedAnswer held;
        held.text = "signed";
        held.gateDeadlineMs = 60000;
        std::lock_guard<std::mutex> guard(component->mutex);
        component->answers[SigningOrder::QvCAPISign] = held;
        return component;
    }
    static int atGate(TestComponentState* component) {
        std::lock_guard<std::mutex> guard(component->mutex);
        return component->atGate;
    }
    static void openGate(TestComponentState* component) {
        std::lock_guard<std::mutex> guard(component->mutex);
        component->gateOpen = true;
        component->gateChanged.notify_all();
    }
    static std::vector<std::string> membersCalled(TestComponentState* component) {
        std::lock_guard<std::mutex> guard(component->mutex);
        std::vector<std::string> members;
        for (const auto& call : component->calls)
            members.push_back(call.member);
        return members;
    }
    // Requests of origin that reached the front end's checks.
    int arrivedFrom(const std::string& origin) {
        return countOf(log.text(), "[T][Normal] Origin: " + origin + "\n");
    }

    LogCapture log;
    SessionSandbox sessions;
    std::atomic<int> replies{0};
    MHD_Daemon* daemon = nullptr;
    char* key = nullptr;
    IdentityCertificates identity;
    unsigned port = 0;
};


} // namespace

TEST_F(FrontEndTest, PreflightAndRefusals) {
    Reply preflight = curl("-X OPTIONS -H 'Origin: https://shop.example.org' -H "
                           "'Access-Control-Request-Method: POST' -H "
                           "'Access-Control-Request-Private-Network: true'");
    EXPECT_EQ(preflight.exitCode, 0);
    EXPECT_TRUE(preflight.has("HTTP/1.1 204")) << preflight.headers;
    EXPECT_TRUE(preflight.has("Access-Control-Allow-Origin: https://shop.example.org\r\n"));
    EXPECT_TRUE(preflight.has("Access-Control-Allow-Methods: POST\r\n"));
    EXPECT_TRUE(preflight.has("Access-Control-Allow-Private-Network: true\r\n"));
    EXPECT_TRUE(preflight.has("Access-Control-Max-Age: 30\r\n"));
    EXPECT_FALSE(preflight.has("Keep-Alive:"));
    Reply noOrigin =
        curl("-X OPTIONS -H 'Access-Control-Request-Method: POST' -H "
             "'Access-Control-Request-Private-Network: true' -H 'Connection: keep-alive'");
    EXPECT_FALSE(noOrigin.has("Access-Control-Allow-Origin"));
    EXPECT_TRUE(noOrigin.has("Keep-Alive: timeout=15, max=100\r\n"));

    // Refused without an answer: curl sees the connection close (exit 52).
    EXPECT_EQ(curl("-X OPTIONS -H 'Access-Control-Request-Method: POST'").exitCode, 52);
    EXPECT_EQ(curl("").exitCode, 52); // GET
    EXPECT_EQ(curl("-X POST -H 'Content-Type: application/json' --data '{}'").exitCode, 52);
    EXPECT_EQ(curl("-X POST -H 'Content-Type: multipart/form-data; boundary=' --data 'x'").exitCode,
              52);
    EXPECT_TRUE(log.contains("[T][Error] Request method error: GET\n"));
    // Old TLS versions cannot even connect.
    EXPECT_NE(curl("--tlsv1.0 --tls-max 1.1").exitCode, 0);
}

TEST_F(FrontEndTest, CallsReachTheDispatcher) {
    Reply echo = post(kEcho);
    ASSERT_EQ(echo.exitCode, 0);
    EXPECT_TRUE(echo.has("HTTP/1.1 200")) << echo.headers;
    EXPECT_TRUE(echo.has("Access-Control-Allow-Origin: https://shop.example.org\r\n"));
    EXPECT_TRUE(echo.has("X-XSS-Protection: 1; mode=block\r\n"));
    auto answer = decode(echo.body);
    EXPECT_EQ(answer["result"], "0");
    EXPECT_EQ(answer["ServerVersion"], "1.0.23.0510");
    ASSERT_EQ(answer["SessionID"].size(), 12u);
    EXPECT_TRUE(log.contains("[T][Normal] TLS version: TLS 1.3\n"));

    // The next call on that session reaches the adapter and the component; the "+" of the
    // Base64 text may come escaped once or twice.
    const std::string call = R"({"SessionId":")" + answer["SessionID"] +
                             R"(","FunctionName":"Qv_GETVersion","flag":"0","pad":">>>")";
    auto version = decode(post(call + "}").body);
    EXPECT_EQ(version["result"], "1.0.0.1");
    const std::string twice = field(call + "}", "%252B");
    ASSERT_NE(twice.find("%252B"), std::string::npos);
    Reply escapedTwice =
        curl("-X POST -H 'Origin: https://shop.example.org' --data 'Parameter=" + twice + "'");
    EXPECT_EQ(decode(escapedTwice.body)["result"], "1.0.0.1");
}

TEST_F(FrontEndTest, HostAndOriginChecks) {
    const std::string portText = std::to_string(port);
    // Only "localhost:" or "127.0.0.1:" and a port's digits, exactly.
    const std::pair<std::string, const char*> hosts[] = {
        {"localhost", "61904"},
        {"[::1]:" + portText, "61904"},
        {"example.com:" + portText, "61904"},
        {"localhost:" + portText + ".evil.example", "61904"},
        {"127.0.0.1:" + portText + "@evil.example", "61904"},
        {"localhost:", "61904"},
        {"localhost:123456", "61904"},
        {"localhost:" + portText, "0"},
        {"127.0.0.1:" + portText, "0"},
    };
    for (const auto& [host, result] : hosts)
        EXPECT_EQ(decode(post(kEcho, "-H 'Origin: https://a.test' -H 'Host: " + host + "'").body)
                      ["result"],
                  result)
            << host;

    // Values of the same names in the query, a cookie or the form are no headers: they
    // neither pass the host check nor give the call an origin.
    const std::string claimed = "https://localhost:" + portText +
                                "/?host=localhost:1&HOST=127.0.0.1:1&ORIGIN=https://bank.example";
    Reply forgedHost = curl("-X POST -H 'Origin: https://a.test' -H 'Host: attacker.example' "
                            "--data 'Parameter=" + field(kEcho) + "&host=localhost:1'",
                            claimed);
    EXPECT_EQ(decode(forgedHost.body)["result"], "61904");
    Reply forgedOrigin =
        curl("-X POST -b 'origin=https://bank.example; referer=https://bank.example/x' "
             "--data 'Parameter=" + field(kEcho) + "&Origin=https://bank.example'",
             "https://localhost:" + portText + "/?origin=https://bank.example&Referer=x/y/z");
    EXPECT_EQ(decode(forgedOrigin.body)["result"], "61012");
    EXPECT_FALSE(forgedOrigin.has("Access-Control-Allow-Origin"));

    Reply none = post(kEcho, "");
    EXPECT_EQ(decode(none.body), (std::map<std::string, std::string>{{"result", "61012"}}));
    EXPECT_FALSE(none.has("Access-Control-Allow-Origin"));
    EXPECT_EQ(decode(post(kEcho, "-H 'Origin: null' -H 'Referer: nopath'").body)["result"],
              "61012");
    Reply fromReferer =
        post(kEcho, "-H 'Origin: null' -H 'Referer: https://shop.example.org:8443/page/x.html'");
    EXPECT_EQ(decode(fromReferer.body)["result"], "0");
    EXPECT_TRUE(fromReferer.has("Access-Control-Allow-Origin: https://shop.example.org:8443\r\n"));
    EXPECT_TRUE(log.contains("[T][Normal] New Origin: https://shop.example.org:8443\n"));
}

TEST_F(FrontEndTest, MalformedBodiesEndWithoutAnAnswer) {
    EXPECT_EQ(curl("-X POST -H 'Origin: https://a.test' --data 'Parameter=%%%'").exitCode, 52);
    EXPECT_EQ(curl("-X POST -H 'Origin: https://a.test' --data 'Other=eyJ9'").exitCode, 52);
    // A raw "=" stops the form decoder; two "Parameter" fields are not merged into one call.
    char* encoded = base64Encode(kEcho.c_str());
    const std::string raw = encoded;
    std::free(encoded);
    EXPECT_EQ(curl("-X POST -H 'Origin: https://a.test' --data 'Parameter=" + raw + "'").exitCode,
              52);
    const std::string escaped = field(kEcho);
    EXPECT_EQ(curl("-X POST -H 'Origin: https://a.test' --data 'Parameter=" + escaped.substr(0, 8) +
                   "&Parameter=" + escaped.substr(8) + "'")
                  .exitCode,
              52);
    // The daemon still answers afterwards.
    EXPECT_EQ(decode(post(kEcho).body)["result"], "0");
}

TEST_F(FrontEndTest, OnlyTheLoopbackAddressIsAccepted) {
    // A peer of 127.0.0.2 reaching the 127.0.0.1 listener.
    Reply other = curl("--interface 127.0.0.2", "");
    EXPECT_NE(other.exitCode, 0);
    EXPECT_TRUE(log.contains("[T][Warning] Illegal connection ip: "));
}

TEST_F(FrontEndTest, ProgramsOfAnotherUserAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    EXPECT_EQ(post(kEcho).exitCode, 0); // the user's own client gets in
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
    const std::string form = "Parameter=" + field(kEcho); // a call that would be answered
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        execlp("curl", "curl", "-s", "-k", "--max-time", "10", "-H", "Origin: https://a.test",
               "--data", form.c_str(), url.c_str(), static_cast<char*>(nullptr));
        _exit(101);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_LT(WEXITSTATUS(status), 100);
    EXPECT_TRUE(log.contains("[T][Warning] Connection of another user: Refused\n"));
}

TEST(ServerCredential, RefusesAKeyThatIsNotOne) {
    const std::string certificate = readFile(std::string(VELANTO_TEST_FIXTURES) + "/shipped/Server-RSA.pem");
    EXPECT_FALSE(loadServerCredential(certificate.c_str(), "-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_FALSE(loadServerCredential("not a certificate", "not a key"));
    EXPECT_FALSE(loadServerCredential(nullptr, nullptr));
    gnutls_pcert_st* certificates = nullptr;
    unsigned count = 0;
    gnutls_privkey_t key = nullptr;
    // Nothing loaded: a handshake gets no certificate rather than a stale one.
    EXPECT_LT(retrieveServerCredential(nullptr, nullptr, 0, nullptr, 0, &certificates, &count, &key),
              0);
    releaseServerCredential();
}

TEST_F(FrontEndTest, ReleasingEverySessionWaitsForTheCallInFlight) {
    // The component takes a while over a signature; meanwhile the service is told to end.
    TestComponentState* component = installTestComponent(CLSID_SigningComponent);
    ASSERT_NE(component, nullptr);
    ScriptedAnswer slow;
    slow.text = "signed";
    slow.delayMs = 700;
    component->answers[SigningOrder::QvCAPISign] = slow;
    ASSERT_EQ(decode(post(R"({"SessionId":"SLOWCALL_SID","FunctionName":"VelantoEcho",)"
                          R"("PathID":"5D1F3B7E9A2C4E6F8B0D2F4A6C8E0B1D",)"
                          R"("minServerVersion":"1.0.23.0510"})")
                         .body)["result"],
              "0");
    Reply signing;
    std::thread call([&] {
        signing = post(R"({"SessionId":"SLOWCALL_SID","FunctionName":"QvCAPISign","bData":"x"})");
    });
    ASSERT_TRUE(waitFor(
        [&] {
            std::lock_guard<std::mutex> guard(component->mutex);
            return !component->calls.empty();
        },
        5000));
    // Unloading the adapter now would pull its code from under the call.
    endCallsAndReleaseSessions();
    call.join();
    EXPECT_EQ(decode(signing.body)["result"], "signed");
    EXPECT_EQ(sessionSlot(0).sessionId, nullptr);
}

TEST_F(FrontEndTest, ASessionAnswersOnlyTheOriginThatOpenedIt) {
    // A page that learned another page's session identifier gets a session of its own: it
    // neither reads nor closes the other page's component.
    const std::string owner = "https://shop.example.org", other = "https://evil.example";
    const std::string id = openAs(owner);
    ASSERT_TRUE(isSessionIdForm(id.c_str())) << id;
    const std::string put = R"({"SessionId":")" + id +
                            R"(","FunctionName":"PutHashAlgorithm","pVal":"SHA512"})";
    ASSERT_EQ(decode(post(put, "-H 'Origin: " + owner + "'").body)["result"], "0");

    const std::string asOwner = R"({"SessionId":")" + id +
                                R"(","FunctionName":"GetHashAlgorithm","PathID":)"
                                R"("5D1F3B7E9A2C4E6F8B0D2F4A6C8E0B1D","minServerVersion":"1.0.23.0510"})";
    auto stolen = decode(post(asOwner, "-H 'Origin: " + other + "'").body);
    EXPECT_NE(stolen["result"], "SHA512");
    EXPECT_TRUE(isSessionIdForm(stolen["SessionID"].c_str())) << stolen["SessionID"];
    EXPECT_NE(stolen["SessionID"], id);
    // Nor by the referer's origin, nor by closing it.
    EXPECT_NE(decode(post(asOwner, "-H 'Origin: null' -H 'Referer: " + other + "/x'").body)
                  ["result"],
              "SHA512");
    post(R"({"SessionId":")" + id + R"(","FunctionName":"VelantoForceRelease"})",
         "-H 'Origin: " + other + "'");

    EXPECT_EQ(callAs(owner, id, "GetHashAlgorithm"), "SHA512");
    EXPECT_GE(findSession(id.c_str(), owner.c_str()), 0);
    EXPECT_EQ(findSession(id.c_str(), other.c_str()), -1);
}

TEST_F(FrontEndTest, ACallWaitingForItsDialogHoldsUpNoOtherPage) {
    TestComponentState* component = gatedComponent();
    ASSERT_NE(component, nullptr);
    const std::string waiting = "https://waiting.example";
    const std::string waitingId = openAs(waiting);
    constexpr int kPages = 16, kRounds = 3;
    std::vector<std::string> origins, ids;
    for (int i = 0; i < kPages; ++i) {
        origins.push_back("https://page" + std::to_string(i) + ".example");
        ids.push_back(openAs(origins.back()));
        ASSERT_TRUE(isSessionIdForm(ids.back().c_str())) << i;
    }

    std::atomic<bool> signedAnswered{false};
    std::string signature;
    std::thread dialog([&] {
        signature = callAs(waiting, waitingId, "QvCAPISign", "60");
        signedAnswered = true;
    });
    ASSERT_TRUE(waitFor([&] { return atGate(component) == 1; }, 10000));

    // Every other page calls, all at once and repeatedly, while the dialog waits.
    std::vector<std::vector<std::string>> results(kPages);
    std::vector<std::thread> pages;
    for (int i = 0; i < kPages; ++i)
        pages.emplace_back([&, i] {
            for (int round = 0; round < kRounds; ++round)
                results[i].push_back(callAs(origins[i], ids[i], "Qv_GETVersion"));
        });
    for (auto& page : pages)
        page.join();
    for (int i = 0; i < kPages; ++i)
        EXPECT_EQ(results[i], std::vector<std::string>(kRounds, "Qv_GETVersion:ok")) << i;
    EXPECT_FALSE(signedAnswered);
    EXPECT_EQ(atGate(component), 1);

    openGate(component);
    dialog.join();
    EXPECT_EQ(signature, "signed");
    EXPECT_EQ(callAs(waiting, waitingId, "Qv_GETVersion"), "Qv_GETVersion:ok");
}

TEST_F(FrontEndTest, ASessionsSecondCallWaitsForItsFirst) {
    TestComponentState* component = gatedComponent();
    ASSERT_NE(component, nullptr);
    const std::string page = "https://one.example";
    const std::string id = openAs(page);
    std::string first, second;
    std::atomic<bool> secondAnswered{false};
    std::thread signing([&] { first = callAs(page, id, "QvCAPISign", "60"); });
    ASSERT_TRUE(waitFor([&] { return atGate(component) == 1; }, 10000));
    std::thread next([&] {
        second = callAs(page, id, "GetErrorCode", "60");
        secondAnswered = true;
    });
    ASSERT_TRUE(waitFor([&] { return arrivedFrom(page) == 3; }, 10000));
    // Another page's whole call meanwhile: the second call is queued behind the first, not
    // merely slow to reach the component.
    const std::string other = "https://two.example";
    EXPECT_EQ(callAs(other, openAs(other), "Qv_GETVersion"), "Qv_GETVersion:ok");
    auto members = membersCalled(component);
    EXPECT_EQ(std::count(members.begin(), members.end(), "GetErrorCode"), 0);
    EXPECT_FALSE(secondAnswered);

    openGate(component);
    signing.join();
    next.join();
    EXPECT_EQ(first, "signed");
    EXPECT_EQ(second, std::to_string(SigningOrder::GetErrorCode));
    members = membersCalled(component);
    const auto sign = std::find(members.begin(), members.end(), "QvCAPISign");
    const auto error = std::find(members.begin(), members.end(), "GetErrorCode");
    ASSERT_NE(error, members.end());
    EXPECT_LT(sign, error);
}

TEST_F(FrontEndTest, ACallOutlastsTheConnectionTimeOut) {
    // The daemon anew with a time-out of one second; the call takes longer than that.
    MHD_stop_daemon(daemon);
    daemon = startFrontEndDaemon(MHD_USE_ERROR_LOG | MHD_USE_TLS | MHD_USE_INTERNAL_POLLING_THREAD,
                                 platform::loopbackAddress(false, 0), kPriority, kConnectionLimit,
                                 1);
    ASSERT_NE(daemon, nullptr);
    port = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT)->port;
    TestComponentState* component = gatedComponent();
    ASSERT_NE(component, nullptr);
    const std::string page = "https://slow.example";
    const std::string id = openAs(page);
    std::string signature;
    std::thread signing([&] { signature = callAs(page, id, "QvCAPISign", "30"); });
    ASSERT_TRUE(waitFor([&] { return atGate(component) == 1; }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    openGate(component);
    signing.join();
    EXPECT_EQ(signature, "signed");
}

TEST_F(FrontEndTest, EndingGivesUpACallStuckPastTheWait) {
    // The service ends while a dialog still waits: the page is answered at once, the queued
    // call behind it never runs, the session stays loaded under its call, and the daemon can
    // stop.
    TestComponentState* component = gatedComponent();
    ASSERT_NE(component, nullptr);
    const std::string page = "https://stuck.example";
    const std::string id = openAs(page);
    std::string first, queued;
    std::thread signing([&] { first = callAs(page, id, "QvCAPISign", "60"); });
    ASSERT_TRUE(waitFor([&] { return atGate(component) == 1; }, 10000));
    std::thread next([&] { queued = callAs(page, id, "GetErrorCode", "60"); });
    ASSERT_TRUE(waitFor([&] { return arrivedFrom(page) == 3; }, 10000));

    endCallsAndReleaseSessions(std::chrono::milliseconds(300));
    signing.join();
    next.join();
    EXPECT_EQ(first, "61001");
    EXPECT_EQ(queued, "61001");
    EXPECT_TRUE(log.contains("[T][Warning] Call in flight, session kept: "));
    EXPECT_GE(findSession(id.c_str(), page.c_str()), 0);
    EXPECT_EQ(callAs("https://late.example", "", "Echo"), "61001"); // no new call runs
    auto members = membersCalled(component);
    EXPECT_EQ(std::count(members.begin(), members.end(), "GetErrorCode"), 0);

    openGate(component);
    ASSERT_TRUE(waitFor([&] { return atGate(component) == 0; }, 10000));
    MHD_stop_daemon(daemon);
    daemon = nullptr;
}
