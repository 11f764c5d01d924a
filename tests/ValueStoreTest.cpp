// The domain check and the shared value store.
#include "LogCapture.h"
#include "VelantoSession/VelantoValue.h"
#include "VelantoUtil/AES.h"
#include "VelantoUtil/checkURL.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

std::int64_t fakeNow = 1000;
std::int64_t fakeClock() {
    return fakeNow;
}

bool allowed(const char* domains, const char* origin) {
    setUnlockURL(domains);
    checkURL(origin);
    const bool passed = urlCheckPassed();
    clearUnlockURL();
    return passed;
}

std::string fetch(const char* channel, const char* origin) {
    char* value = fetchValue(channel, origin);
    std::string text = value ? value : "<null>";
    std::free(value);
    return text;
}

class ValueStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        unsigned char key[32], vector[32];
        for (int i = 0; i < 32; ++i)
            key[i] = static_cast<unsigned char>(i), vector[i] = static_cast<unsigned char>(100 + i);
        setValueStoreCipher(key, vector);
        clearValueStore();
        fakeNow = 1000;
        setValueClock(fakeClock);
    }
    void TearDown() override {
        clearValueStore();
        setValueClock(nullptr);
    }
};

// A valid origin of exactly the given length: "https://" and labels of at most 63.
std::string originOfLength(std::size_t length) {
    std::string origin = "https://";
    while (origin.size() + 3 <= length)
        origin += "a.";
    origin += std::string(length - origin.size(), 'b');
    return origin;
}

// 253 characters, every label as long as a label may be.
std::string longestHost() {
    const std::string label(63, 'h');
    return label + "." + label + "." + label + "." + std::string(61, 'h');
}

} // namespace

TEST(DomainCheck, Table) {
    const std::string label63 = "https://" + std::string(63, 'a') + ".test";
    const std::string label64 = "https://" + std::string(64, 'a') + ".test";
    struct Case {
        const char* domains;
        const char* origin;
        bool expected;
    } cases[] = {
        // Exact hosts, case ignored, whole host only.
        {"example.com;*.example.org", "https://shop.example.org", true},
        {"example.com;*.example.org", "https://example.org:8443", false}, // needs a dot first
        {"example.com;*.example.org", "https://example.com:8443", true},  // the port goes
        {"example.com;*.example.org", "https://EXAMPLE.COM", true},
        {"EXAMPLE.com", "http://example.COM", true},
        {"example.com", "HTTP://example.com", false},           // the scheme is removed as written
        {"example.com", "https://example.com.evil.net", false}, // whole host only
        {"example.com", "https://evilexample.com", false},
        {"example.com:8443", "https://example.com:8443", false}, // patterns name hosts only
        // "*" is any run, none included.
        {"*.example.com", "https://a.b.example.com", true},
        {"*.example.com", "https://example.com", false},
        {"*.example.com", "https://evilexample.com", false},
        {"*", "https://anything.test:1", true},
        {"a*z.test", "https://az.test", true},
        {"a*z.test", "https://abcz.test", true},
        {"a*z.test", "https://abcz.test.evil", false},
        {"**.test", "https://a.test", true},
        // Leading and trailing dots are widened; blanks and empty pieces go.
        {" .example.org ; ", "https://a.example.org", true},
        {".example.org", "https://example.org", false},
        {"example.", "https://example.co", true}, // "example.*"
        {"example.", "https://example", false},
        // One "/" at the end of a pattern or of the origin is optional.
        {"example.com", "https://example.com/", true},
        {"example.com/", "https://example.com", true},
        {"example.com/", "https://example.com/:443", true},
        // IPv4 origins; digit labels are host names too, as they always were here.
        {"127.0.0.1", "http://127.0.0.1:56435", true},
        {"127.0.0.1", "http://127.0.0.2", false},
        {"10.0.0.*", "http://10.0.0.7", true},
        {"*", "http://999.1.1.1", true},
        // Not a URL: refused before any pattern is tried.
        {"*", "https://[::1]:56435", false},
        {"*", "example.com", false},
        {"*", "ftp://example.com", false},
        {"*", "https://", false},
        {"*", "https://-a.test", false},
        {"*", "https://a-.test", false},
        {"*", "https://a..test", false},
        {"*", "https://a.test.", false},
        {"*", "https://a_b.test", false},
        {"*", "https://user@a.test", false},
        {"*", "https://a.test:", false},
        {"*", "https://a.test:80/", false},
        {"*", "https://a.test/path", false},
        {"*", " https://a.test", false},
        {"*", label63.c_str(), true},
        {"*", label64.c_str(), false},
        // Anything but "*" is itself: regular-expression syntax means nothing.
        {"exa(mple.com", "https://example.com", false},
        {"a+.test", "https://aa.test", false},
        {"a?c.test", "https://abc.test", false},
        {"", "https://example.com", false},
        {"example.com", nullptr, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(allowed(c.domains, c.origin ? c.origin : ""), c.expected)
            << c.domains << " / " << (c.origin ? c.origin : "<null>");

    setUnlockURL(" .example.org ; example. ;;");
    EXPECT_EQ(unlockUrlList(), (std::vector<std::string>{"*.example.org", "example.*"}));
    clearUnlockURL();

    // Origins up to 512 characters are checked; longer ones are refused.
    EXPECT_TRUE(allowed("*", originOfLength(512).c_str()));
    EXPECT_FALSE(allowed("*", originOfLength(513).c_str()));
}

TEST(DomainCheck, HostilePatternsAnswerAtOnce) {
    // Each of these once hung or crashed the service; now they complete without a match.
    const std::string host28 = "https://" + std::string(28, 'a');
    EXPECT_FALSE(allowed("([a-z]+)+z", host28.c_str()));
    const std::string nested = std::string(50000, '(') + "a" + std::string(50000, ')');
    EXPECT_FALSE(allowed(nested.c_str(), "https://a"));
    const std::string withinLimit = std::string(126, '(') + "a" + std::string(126, ')');
    EXPECT_FALSE(allowed(withinLimit.c_str(), "https://a"));
    // The glob's own worst case: many stars, a long host that nearly matches every one.
    std::string stars;
    for (int i = 0; i < 126; ++i)
        stars += "*a";
    stars += "b";
    EXPECT_FALSE(allowed(stars.c_str(), originOfLength(512).c_str()));
}

TEST(DomainCheck, ListLimits) {
    LogCapture log;
    std::string sixteen;
    for (int i = 0; i < 16; ++i)
        sixteen += "h" + std::to_string(i) + ".test;";
    EXPECT_TRUE(allowed((sixteen + " ;;").c_str(), "https://h15.test")); // empties don't count
    EXPECT_TRUE(unlockURLListAccepted(sixteen.c_str()));

    // A 17th pattern refuses the whole list, so not even the first one matches.
    const std::string seventeen = sixteen + "h16.test";
    EXPECT_FALSE(unlockURLListAccepted(seventeen.c_str()));
    EXPECT_FALSE(allowed(seventeen.c_str(), "https://h0.test"));
    setUnlockURL(seventeen.c_str());
    EXPECT_TRUE(unlockUrlList().empty());
    EXPECT_TRUE(log.contains("[T][Warning] Url check list refused: Too many patterns\n"));

    const std::string host = longestHost();
    ASSERT_EQ(host.size(), 253u);
    EXPECT_TRUE(allowed(host.c_str(), ("https://" + host).c_str()));
    const std::string tooLong = "*" + host; // would match, but is 254 characters
    EXPECT_FALSE(unlockURLListAccepted(tooLong.c_str()));
    EXPECT_FALSE(allowed(("a.test;" + tooLong).c_str(), "https://a.test"));
    EXPECT_TRUE(log.contains("[T][Warning] Url check list refused: Pattern too long\n"));
    EXPECT_TRUE(allowed(("  " + host + "  ").c_str(), ("https://" + host).c_str())); // trimmed
}

TEST(DomainCheck, FailuresAreLogged) {
    LogCapture log;
    EXPECT_FALSE(allowed("example.com", "https://[::1]"));
    EXPECT_TRUE(allowed("a.test;b.test", "https://b.test"));
    EXPECT_TRUE(log.contains("[T][Warning] [Warning] Input domain is not url\n"));
    EXPECT_TRUE(log.contains("[T][Normal] Url check list: a.test\n"));
    EXPECT_TRUE(log.contains("[T][Normal] Unlock original domain input: https://b.test\n"));
}

TEST_F(ValueStoreTest, StoreAndFetchAcrossDomains) {
    ASSERT_EQ(storeValue("Token", "example.com;*.example.org", 5, "abc"), 0);
    EXPECT_EQ(fetch("token", "https://shop.example.org"), "abc");
    EXPECT_EQ(fetch("token", "https://example.org:8443"), "");
    EXPECT_EQ(fetch("TOKEN", "https://example.com:8443"), "abc");
    EXPECT_EQ(fetch("other", "https://example.com"), "");
    EXPECT_TRUE(unlockUrlList().empty()); // cleared after every fetch

    // Kept only encrypted.
    const ValueSlot& slot = valueSlot(0);
    EXPECT_STREQ(slot.channel, "Token");
    const std::string cipher(reinterpret_cast<char*>(slot.cipher),
                             static_cast<size_t>(slot.cipherLength));
    EXPECT_EQ(cipher.find("abc"), std::string::npos);

    // The same channel in another case reuses the slot and keeps its name.
    ASSERT_EQ(storeValue("TOKEN", "example.com", 0, "xyz"), 0);
    EXPECT_STREQ(valueSlot(0).channel, "Token");
    EXPECT_EQ(valueSlot(1).channel, nullptr);
    EXPECT_EQ(fetch("token", "https://example.com"), "xyz");
    EXPECT_EQ(fetch("token", "https://shop.example.org"), "");
}

TEST_F(ValueStoreTest, HostileDomainListsAreRefusedOrHarmless) {
    LogCapture log;
    // Within the limits but regular-expression shaped: stored, and a fetch simply fails.
    ASSERT_EQ(storeValue("c", "([a-z]+)+z", 0, "v"), 0);
    EXPECT_EQ(fetch("c", ("https://" + std::string(28, 'a')).c_str()), "");

    const std::string nested = std::string(50000, '(') + std::string(50000, ')');
    std::string seventeen;
    for (int i = 0; i < 17; ++i)
        seventeen += "h" + std::to_string(i) + ".test;";
    EXPECT_EQ(storeValue("d", nested.c_str(), 0, "v"), kValueMissingArgument);
    EXPECT_EQ(storeValue("d", seventeen.c_str(), 0, "v"), kValueMissingArgument);
    EXPECT_EQ(storeValue("d", ("*" + longestHost()).c_str(), 0, "v"), kValueMissingArgument);
    EXPECT_EQ(valueSlot(1).channel, nullptr); // nothing was kept
    EXPECT_TRUE(log.contains("[T][Warning] VelantoValue: Domain list refused\n"));

    // A refused list does not disturb the value already stored under the channel.
    ASSERT_EQ(storeValue("c", "a.test", 0, "kept"), 0);
    EXPECT_EQ(storeValue("c", seventeen.c_str(), 0, "new"), kValueMissingArgument);
    EXPECT_EQ(fetch("c", "https://a.test"), "kept");
}

TEST_F(ValueStoreTest, IdleTimeOutIsPushedByEachRead) {
    ASSERT_EQ(storeValue("c", "example.com", 1, "v"), 0);
    fakeNow = 1050;
    EXPECT_EQ(fetch("c", "https://example.com"), "v");
    fakeNow = 1100; // past the first minute, within a minute of the last read
    EXPECT_EQ(fetch("c", "https://example.com"), "v");
    fakeNow = 1161;
    EXPECT_EQ(fetch("c", "https://example.com"), "");
    EXPECT_EQ(fetch("c", "https://example.com"), "");
    EXPECT_NE(valueSlot(0).channel, nullptr); // refused, not removed
}

TEST_F(ValueStoreTest, FullStore) {
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(storeValue(("c" + std::to_string(i)).c_str(), "example.com", 0, "v"), 0);
    // Values without time-out always give way: all sixteen go, the new one takes slot 15.
    ASSERT_EQ(storeValue("c16", "example.com", 0, "new"), 0);
    EXPECT_STREQ(valueSlot(15).channel, "c16");
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(valueSlot(i).channel, nullptr) << i;
    EXPECT_EQ(fetch("c0", "https://example.com"), "");

    clearValueStore();
    LogCapture log;
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(storeValue(("t" + std::to_string(i)).c_str(), "example.com", 10, "v"), 0);
    EXPECT_EQ(storeValue("t16", "example.com", 10, "v"), kValueStoreFull);
    EXPECT_TRUE(log.contains("[T][Warning] VelantoValue: Full\n"));
    fakeNow += 10 * 60 + 1; // now all have expired
    EXPECT_EQ(storeValue("t16", "example.com", 10, "v"), 0);
    EXPECT_STREQ(valueSlot(15).channel, "t16");
}

TEST_F(ValueStoreTest, BadInputAndDecryptionFailure) {
    EXPECT_EQ(storeValue(nullptr, "d", 0, "v"), kValueMissingArgument);
    EXPECT_EQ(storeValue("c", nullptr, 0, "v"), kValueMissingArgument);
    EXPECT_EQ(storeValue("c", "d", 0, nullptr), kValueMissingArgument);
    EXPECT_EQ(storeValue("c", "d", -1, "v"), kValueMissingArgument);
    EXPECT_EQ(fetch(nullptr, "https://a.test"), "");
    EXPECT_EQ(fetch("c", nullptr), "");

    ASSERT_EQ(storeValue("c", "a.test", 0, "secret"), 0);
    unsigned char otherKey[32], vector[32];
    for (int i = 0; i < 32; ++i)
        otherKey[i] = static_cast<unsigned char>(200 - i),
        vector[i] = static_cast<unsigned char>(100 + i);
    setValueStoreCipher(otherKey, vector); // as after a restart: the old value is unreadable
    EXPECT_EQ(fetch("c", "https://a.test"), "<null>");
}
