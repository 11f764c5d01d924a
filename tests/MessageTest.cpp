// The message channel: the sealed envelope, and instructions between two real processes.
#include "LogCapture.h"
#include "Sandbox.h"
#include "VelantoUtil/AES.h"
#include "VelantoUtil/Message.h"
#include "VelantoUtil/Tool.h"
#include "VelantoUtil/platform/Platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// A message sealed as if sent at the given time value.
VelantoMessage* messageAt(std::uint64_t timeValue, const char* instruction = kInstructionStart) {
    // The message is built normally first; only its time value and seal are replaced below, so
    // From, To, Instruction and Message keep whatever buildMessage gave them.
    VelantoMessage* message = buildMessage("Tester", "TestChannel", instruction);
    char text[32];
    // Lower-case hex with no leading zeros, so the digit count varies with the value: 0x12345678
    // gives "12345678" and 0x0123456789ABCDEF gives the 15 characters "123456789abcdef".
    std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(timeValue));
    for (char*& piece : message->TimeValue)
        std::free(piece);
    const std::string value = text;
    // The four pieces take characters [0,3), [3,7), [7,11) and [11,16), which is 16 characters in
    // all. "12345678" becomes "123", "4567", "8" and "".
    const size_t cuts[5] = {0, 3, 7, 11, 16};
    for (int i = 0; i < 4; ++i) {
        // Both bounds are clamped to the string length, so a short value leaves its trailing
        // pieces empty instead of making substr throw.
        const size_t from = std::min(cuts[i], value.size()),
                     to = std::min(cuts[i + 1], value.size());
        message->TimeValue[i] = dupString(value.substr(from, to - from).c_str());
    }
    std::free(message->HashValue);
    // The seal has to be computed again after the time value changes, because it covers the time
    // value; otherwise verification would compare against the time buildMessage used.
    message->HashValue = computeMessageHash(message);
    return message;
}

// formatEnvelope returns a malloc'd buffer. It is copied into a std::string and freed here, so
// callers own nothing.
std::string envelopeOf(VelantoMessage* message) {
    char* text = formatEnvelope(message);
    std::string envelope = text;
    std::free(text);
    return envelope;
}

// A receiver in a helper process; its handlers append to a marker file.
struct Receiver {
    // The counter in the marker name gives two receivers on the same channel separate marker
    // files, as SecondReceiverStillPolls needs.
    Receiver(const std::string& channel, bool final, bool sleepFlag,
             const std::string& program = "velanto_test_helper")
        : channel(channel),
          marker(sandboxDir() + "/marker-" + channel + "-" + std::to_string(next++)) {
        // hideWaitCommand blocks until the helper exits, so it runs on its own thread. ended is
        // set only after the exit code is stored.
        thread = std::thread([=] {
            exitCode = hideWaitCommand(wide(program + " receive " + channel + " " + marker + " " +
                                            (final ? "1" : "0") + " " + (sleepFlag ? "1" : "0"))
                                           .c_str(),
                                       false);
            ended = true;
        });
        // The helper writes "ready" to its marker once it is listening. If that doesn't happen
        // within 5000 ms, ready stays false, and each test asserts on it before sending anything.
        ready = waitFor([&] { return markers().find("ready") != std::string::npos; }, 5000);
    }
    ~Receiver() {
        // A helper that is still running is told to end, so the blocking wait on the thread
        // returns. Without this, join would hang for ever.
        if (!ended) sendInstruction(channel.c_str(), kInstructionSuicide);
        thread.join();
    }
    std::string markers() const { return readFile(marker); }
    bool waitEnded() {
        return waitFor([&] { return ended.load(); }, 5000);
    }

    // Shared by every Receiver in the test binary, so marker names stay distinct across tests as
    // well as within one.
    static inline int next = 0;
    std::string channel;
    std::string marker;
    std::thread thread;
    // Atomic because the helper thread writes it while the test thread polls it in waitEnded and
    // the destructor.
    std::atomic<bool> ended{false};
    // Stays -1 until the helper process returns; tests read it only after waitEnded succeeds.
    int exitCode = -1;
    bool ready = false;
};

// The payload is the int's raw bytes in host order, sizeof(int) long, with no terminator.
bool sendSessionChange(const std::string& channel, int code) {
    return platform::sendChannelFrame(
        channel, platform::kChannelSessionChange,
        std::string(reinterpret_cast<const char*>(&code), sizeof(code)));
}

} // namespace

TEST(MessageEnvelope, FormatParseAndHash) {
    VelantoMessage* message = messageAt(0x12345678);
    EXPECT_STREQ(message->TimeValue[0], "123");
    EXPECT_STREQ(message->TimeValue[1], "4567");
    EXPECT_STREQ(message->TimeValue[2], "8");
    EXPECT_STREQ(message->TimeValue[3], "");
    // 128 hex characters are 512 bits, the length of a SHA-512 digest in hex.
    EXPECT_EQ(std::strlen(message->HashValue), 128u);
    const std::string envelope = envelopeOf(message);
    EXPECT_EQ(envelope,
              std::string("{\"From\":\"Tester\", \"To\":\"TestChannel\", \"Instruction\":\"") +
                  kInstructionStart + "\", \"Message\":\"\", \"TimeValue\":\"12345678\", " +
                  "\"HashValue\":\"" + message->HashValue + "\"}");
    // The hash seals From, To, the time value, the salt's first 71 bytes, Instruction, Message.
    VelantoMessage* parsed = parseMessage(envelope.c_str());
    ASSERT_NE(parsed, nullptr);
    EXPECT_STREQ(parsed->Instruction, kInstructionStart);
    EXPECT_STREQ(parsed->HashValue, message->HashValue);
    // Checked at the exact time it was sealed, an age of zero.
    EXPECT_TRUE(verifyMessageAt(parsed, 0x12345678));
    freeMessage(parsed);

    EXPECT_EQ(parseMessage("{\"From\":\"a\"}"), nullptr); // members missing
    // The value has 17 digits, one more than the 16 characters the four time pieces can hold.
    EXPECT_EQ(
        parseMessage(("{\"from\":\"a\", \"to\":\"b\", \"instruction\":\"c\", \"message\":\"\", "
                      "\"timevalue\":\"12345678901234567\", \"hashvalue\":\"x\"}")),
        nullptr); // more than 16 digits
    // A null envelope is rejected the same way as malformed text.
    EXPECT_EQ(parseMessage(nullptr), nullptr);
    freeMessage(message);
}

TEST(MessageEnvelope, FreshnessAndSeal) {
    LogCapture log;
    const std::uint64_t sent = 0x0123456789ABCDEFull;
    VelantoMessage* message = messageAt(sent);
    // Ages 0, 1 and 2 are accepted; age 3 is the first rejected, and any earlier time is rejected
    // too.
    for (std::uint64_t age : {0, 1, 2})
        EXPECT_TRUE(verifyMessageAt(message, sent + age)) << age;
    EXPECT_FALSE(verifyMessageAt(message, sent + 3));
    EXPECT_FALSE(verifyMessageAt(message, sent - 1)); // from the future
    // Both rejections above log this warning, and the logged time value is the joined pieces
    // without the dropped leading zero.
    EXPECT_TRUE(log.contains("[T][Warning] VelantoMessage verify fail: Replay attack\n"));
    EXPECT_TRUE(log.contains("[T][Warning] VelantoMessage message time value: 123456789abcdef\n"));

    // Sealed over another instruction, or without the salt.
    std::free(message->Instruction);
    // The old seal now covers a different instruction, so verification must fail even though the
    // time is fresh.
    message->Instruction = dupString(kInstructionStop);
    EXPECT_FALSE(verifyMessageAt(message, sent));
    std::free(message->HashValue);
    // The same fields in the same order, hashed without the salt, still fail, so the salt is what
    // makes the seal.
    const std::string unsalted =
        std::string("Tester") + "TestChannel" + "123456789abcdef" + kInstructionStop;
    message->HashValue = sha512Hex(unsalted.c_str());
    EXPECT_FALSE(verifyMessageAt(message, sent));
    EXPECT_TRUE(log.contains("[T][Warning] VelantoMessage verify state: Fail\n"));
    freeMessage(message);

    // buildMessage stamps the current time, and verifyMessage checks against the current time, so
    // the age is near zero.
    VelantoMessage* now = buildMessage("Tester", "TestChannel", kInstructionStart);
    EXPECT_TRUE(verifyMessage(now));
    freeMessage(now);
}

TEST(MessageChannel, InstructionReachesBothHalvesOnce) {
    LogCapture log;
    setMessageSenderName("Tester");
    Receiver receiver("TestChannel", false, false);
    ASSERT_TRUE(receiver.ready);
    EXPECT_TRUE(sendInstruction("TestChannel", kInstructionStart));
    // One instruction is recorded twice in the marker, once by each handler the receiver runs.
    EXPECT_TRUE(waitFor([&] { return countOf(receiver.markers(), "start") == 2; }, 3000));
    // The extra wait confirms the count stays at two, so no handler got the instruction a second
    // time.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(countOf(receiver.markers(), "start"), 2);
    const std::string text = log.text();
    EXPECT_EQ(
        countOf(text, "[Receiver][Normal] Receive COPYDATA message: VelantoInstruction_Start\n"),
        1);
    EXPECT_EQ(countOf(text, "[Receiver][Normal] IPC Message Lock Mode: Recivie start message\n"),
              1);
    EXPECT_TRUE(log.contains("[T][Normal] Send message final result: Success\n"));

    // Forged or stale envelopes change nothing.
    VelantoMessage* stale = messageAt(getTimeValue() - 3, kInstructionStop);
    const std::string staleText = envelopeOf(stale);
    // Sent as a raw frame that includes the terminating NUL, size() + 1 bytes, which bypasses
    // sendInstruction's own sealing.
    EXPECT_TRUE(platform::sendChannelFrame("TestChannel", platform::kChannelMessage,
                                           std::string(staleText.c_str(), staleText.size() + 1)));
    freeMessage(stale);
    VelantoMessage* forged = messageAt(getTimeValue(), kInstructionStop);
    std::free(forged->HashValue);
    forged->HashValue = sha512Hex("not sealed with the salt");
    const std::string forgedText = envelopeOf(forged);
    EXPECT_TRUE(platform::sendChannelFrame("TestChannel", platform::kChannelMessage,
                                           std::string(forgedText.c_str(), forgedText.size() + 1)));
    freeMessage(forged);
    // Not JSON and sent without a NUL; it is still counted as a failed verify below.
    EXPECT_TRUE(platform::sendChannelFrame("TestChannel", platform::kChannelMessage, "not json"));
    // Exactly three failed verifies: the stale, the forged and the unparsable frame.
    EXPECT_EQ(countOf(log.text(), "[Receiver][Warning] [Warning] Verify VelantoMessage fail\n"), 3);
    EXPECT_TRUE(log.contains("[Receiver][Warning] VelantoMessage verify fail: Replay attack\n"));
    EXPECT_EQ(countOf(receiver.markers(), "stop"), 0);

    // Nobody listens on a channel that was never opened.
    EXPECT_TRUE(sendInstruction("NoSuchChannel", kInstructionStart));
    EXPECT_TRUE(log.contains("[T][Error] sendIPCMsgWin can't find window NoSuchChannel\n"));
    // An empty instruction or a null channel makes sendInstruction return false.
    EXPECT_FALSE(sendInstruction("TestChannel", ""));
    EXPECT_FALSE(sendInstruction(nullptr, kInstructionStart));
}

TEST(MessageChannel, MonitorStartIsForTheLockHalfOnly) {
    LogCapture log;
    // The receiver's program folder holds a stand-in worker that records its arguments.
    const std::string folder = sandboxDir() + "/program";
    fs::create_directories(folder);
    // The helper runs from this folder, so it looks for the worker beside itself there.
    fs::copy_file(helperPath(), folder + "/velanto_test_helper");
    const std::string started = sandboxDir() + "/worker-started";
    writeFile(folder + "/KestovaQvCAPIVelantoWorker", "#!/bin/sh\necho \"$@\" > " + started + "\n");
    // The script needs execute permission for the owner, or the receiver could not start it.
    fs::permissions(folder + "/KestovaQvCAPIVelantoWorker", fs::perms::owner_all);
    Receiver receiver("ServiceChannel", false, false, folder + "/velanto_test_helper");
    ASSERT_TRUE(receiver.ready);
    sendInstruction("ServiceChannel", kInstructionMonitorStart);
    // The worker being started with "-start" shows that one handler acted on MonitorStart.
    EXPECT_TRUE(waitFor([&] { return readFile(started) == "-start\n"; }, 3000));
    // The other handler logs the same instruction as unknown instead of acting on it.
    EXPECT_TRUE(log.contains(
        "[Receiver][Warning] Receive UNKNOW instruction: VelantoInstruction_MonitorStart\n"));
}

TEST(MessageChannel, SuicideEndsTheReceiver) {
    {
        // The inner scope destroys this receiver before the second one starts, so the two runs
        // don't overlap.
        Receiver plain("PlainChannel", false, false);
        ASSERT_TRUE(plain.ready);
        sendInstruction("PlainChannel", kInstructionSuicide);
        ASSERT_TRUE(plain.waitEnded());
        EXPECT_EQ(plain.exitCode, 0);
    }
    Receiver withFinal("FinalChannel", true, false);
    ASSERT_TRUE(withFinal.ready);
    sendInstruction("FinalChannel", kInstructionSuicide);
    ASSERT_TRUE(withFinal.waitEnded());
    EXPECT_EQ(withFinal.exitCode, 0);
    // With the final flag set, the helper writes "final" to its marker before exiting with code 0
    // on suicide.
    EXPECT_NE(withFinal.markers().find("final"), std::string::npos);
}

TEST(MessageChannel, SessionLockAndUnlock) {
    Receiver sleeper("MonitorChannel", true, true);
    ASSERT_TRUE(sleeper.ready);
    // With the sleep flag, code 7 produces "sleep:1" in the marker and code 8 below produces
    // "sleep:0".
    EXPECT_TRUE(sendSessionChange("MonitorChannel", 7));
    EXPECT_TRUE(
        waitFor([&] { return sleeper.markers().find("sleep:1") != std::string::npos; }, 3000));
    EXPECT_TRUE(sendSessionChange("MonitorChannel", 8));
    EXPECT_TRUE(
        waitFor([&] { return sleeper.markers().find("sleep:0") != std::string::npos; }, 3000));
    // Neither code ran the final function on this receiver.
    EXPECT_EQ(sleeper.markers().find("final"), std::string::npos);

    Receiver service("LockChannel", true, false);
    ASSERT_TRUE(service.ready);
    sendSessionChange("LockChannel", 2); // the final function ends it before it can answer
    EXPECT_TRUE(
        waitFor([&] { return service.markers().find("final") != std::string::npos; }, 3000));

    // Without the final or sleep flags, code 4 makes the helper exit on its own with code 0.
    Receiver bare("BareChannel", false, false);
    ASSERT_TRUE(bare.ready);
    sendSessionChange("BareChannel", 4);
    ASSERT_TRUE(bare.waitEnded());
    EXPECT_EQ(bare.exitCode, 0);
}

TEST(MessageChannel, SecondReceiverStillPolls) {
    LogCapture log;
    Receiver first("SharedChannel", false, false);
    ASSERT_TRUE(first.ready);
    Receiver second("SharedChannel", false, false);
    ASSERT_TRUE(second.ready);
    // The second receiver on the channel logs that it could not start its channel receiver, but it
    // keeps running.
    EXPECT_TRUE(waitFor(
        [&] {
            return log.contains("[Receiver][Warning] [Catastrophic failure] Start Windows API IPC "
                                "message receiver: Fail\n");
        },
        3000));
    sendInstruction("SharedChannel", kInstructionRestart);
    // The second receiver records the restart once and the first records it twice, one per
    // handler, so the second still acts on one path even though it could not open the channel.
    EXPECT_TRUE(waitFor([&] { return countOf(second.markers(), "restart") == 1; }, 3000));
    EXPECT_TRUE(waitFor([&] { return countOf(first.markers(), "restart") == 2; }, 3000));
}

TEST(MessageChannel, OnlyTheSameUserMayInstruct) {
    Receiver receiver("PrivateChannel", false, false);
    ASSERT_TRUE(receiver.ready);
    const std::string folder = runtimeDir() + "/velanto";
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    // The runtime folder is private to its owner and the channel socket is owner read-write only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((folder + "/PrivateChannel.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Everything below needs to switch to a different uid, which only root can do.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";

    // Opened up on purpose, so only the peer check stands between another user and it.
    chmod(sandboxDir().c_str(), 0755);
    chmod(runtimeDir().c_str(), 0755);
    chmod(folder.c_str(), 0755);
    // With 0666 any local user can connect, so the result rests on the receiver's own check of the
    // peer.
    chmod((folder + "/PrivateChannel.sock").c_str(), 0666);
    pid_t child = fork();
    if (child == 0) {
        // The child exits with 3 if it cannot take on the other identity, which fails the
        // exit-status check below.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        // The platform layer itself would not use another user's runtime folder, so the
        // forger speaks the frame format on the socket directly.
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s/PrivateChannel.sock",
                      folder.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) _exit(4);
        VelantoMessage* message = buildMessage("Forger", "PrivateChannel", kInstructionStop);
        char* envelope = formatEnvelope(message);
        // The frame header is two 32-bit words: the frame kind, then the payload length including
        // the NUL.
        const std::uint32_t header[2] = {static_cast<std::uint32_t>(platform::kChannelMessage),
                                         static_cast<std::uint32_t>(std::strlen(envelope) + 1)};
        char done = 0;
        // Exit code 1 only if the header and payload were both written in full and the one-byte
        // acknowledgement came back. MSG_NOSIGNAL keeps a closed peer from killing the child with
        // SIGPIPE.
        const bool sent = send(fd, header, sizeof(header), MSG_NOSIGNAL) == sizeof(header) &&
                          send(fd, envelope, header[1], MSG_NOSIGNAL) == header[1] &&
                          recv(fd, &done, 1, 0) == 1;
        _exit(sent ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    chmod(folder.c_str(), 0700); // private again, so the receiver can be told to end
    EXPECT_TRUE(WIFEXITED(status));
    // Exit 0 means the receiver never acknowledged. Exit codes 3 or 4 would also fail this check.
    EXPECT_EQ(WEXITSTATUS(status), 0); // refused without acknowledgement
    EXPECT_EQ(countOf(receiver.markers(), "stop"), 0);
}

TEST(MessageChannel, KillProcess) {
    LogCapture log;
    // Including the pid keeps the copied program's name unique to this test run.
    const std::string name = "velanto_stubborn_" + std::to_string(getpid());
    fs::copy_file(helperPath(), sandboxDir() + "/" + name);
    // The copy is started without waiting, sleeping long enough to outlive the test.
    hideNOWaitCommand(wide(sandboxDir() + "/" + name + " sleep 30000").c_str());
    ASSERT_TRUE(waitFor([&] { return findProcess(wide(name).c_str()); }, 5000));
    // killProcess takes the name with ".exe" appended, while findProcess is given the bare name.
    EXPECT_TRUE(killProcess("Tester", (name + ".exe").c_str()));
    EXPECT_FALSE(findProcess(wide(name).c_str()));
    EXPECT_TRUE(
        log.contains("[T][Normal] [Tester] kill " + name + ".exe shutdown state: Success\n"));

    // A process that isn't running counts as success, and so does a null name, which is only
    // logged.
    EXPECT_TRUE(killProcess("Tester", "velanto_not_running.exe"));
    EXPECT_TRUE(log.contains("[T][Normal] [Tester] Tester kill velanto_not_running.exe success\n"));
    EXPECT_TRUE(killProcess("Tester", nullptr));
    EXPECT_TRUE(log.contains("Parameter inputTo is null"));
}

TEST(MessageChannel, AnotherUsersProcessOfTheSameNameIsNeitherFoundNorKilled) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    const pid_t stranger = fork();
    if (stranger == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
        // argv[0] is set to velanto_stranger, so the other user's process carries that name in
        // /proc.
        execl("/bin/sleep", "velanto_stranger", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The wait holds until /proc shows the child has exec'd under the new name, and not while it
    // is still the forked copy of this test.
    ASSERT_TRUE(waitFor([&] {
        return readFile("/proc/" + std::to_string(stranger) + "/cmdline").rfind("velanto_stranger", 0) == 0;
    }, 5000));
    EXPECT_FALSE(findProcess(L"velanto_stranger.exe"));
    // No process is forced to end, because the only one with that name belongs to another user.
    EXPECT_EQ(forceKillProcesses(L"velanto_stranger.exe"), 0);
    EXPECT_TRUE(killProcess("Tester", "velanto_stranger.exe")); // none of this user's
    int status = 0;
    // WNOHANG returning 0 means the child has not exited, so it survived the kill attempts.
    EXPECT_EQ(waitpid(stranger, &status, WNOHANG), 0); // still running
    kill(stranger, SIGKILL);
    waitpid(stranger, &status, 0);
}

TEST(MessageChannel, AReceiverThatNeverAnswersHoldsNoSender) {
    // A channel socket of the user's that never accepts, or accepts and never answers: the
    // sender gives up after a few seconds instead of waiting for ever.
    const std::string folder = runtimeDir() + "/velanto";
    platform::ChannelOpen opened;
    // Opening and closing a channel creates the runtime folder with its proper mode before raw
    // sockets are bound in it.
    platform::ChannelServer* probe = platform::openChannel("Probe", opened); // makes the folder
    ASSERT_NE(probe, nullptr);
    platform::closeChannel(probe);
    for (const bool accepts : {false, true}) {
        const std::string name = accepts ? "Silent" : "Deaf";
        // Non-blocking, so accept returns at once when nobody is waiting and the loop can see
        // stop. A backlog of 0 keeps the queue as short as the system allows.
        const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s/%s.sock", folder.c_str(),
                      name.c_str());
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(listen(listener, 0), 0);
        std::vector<int> taken;
        std::atomic<bool> stop{false};
        std::thread acceptor([&] {
            while (accepts && !stop) {
                const int peer = accept(listener, nullptr, nullptr);
                if (peer >= 0) taken.push_back(peer);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        // Unaccepted, the first connection waits in the queue for its answer and the second
        // for a place in the queue.
        const int sends = accepts ? 1 : 2;
        // Each send adds 100 on success and 1 on failure, so the total equals sends only when
        // every send failed. With two sends, 2 means both failed, and any success gives 101 or
        // more.
        auto sent = std::make_shared<std::atomic<int>>(0);
        std::thread sender([name, sent, sends] {
            for (int i = 0; i < sends; ++i)
                *sent += platform::sendChannelFrame(name, platform::kChannelMessage, "x") ? 100 : 1;
        });
        // 30 seconds is an upper bound; the check is that each send returns at all, and fails.
        const bool finished = waitFor([&] { return sent->load() >= sends; }, 30000);
        stop = true;
        acceptor.join();
        // The acceptor is stopped first, then shutdown wakes anything still waiting on the
        // listener before the sender is joined.
        shutdown(listener, SHUT_RDWR);
        sender.join();
        EXPECT_TRUE(finished) << name;
        EXPECT_EQ(sent->load(), sends) << name; // none counted as handled
        for (int peer : taken) close(peer);
        close(listener);
        // The socket file outlives close, so it is removed to leave the folder clean for the next
        // name.
        unlink(address.sun_path);
    }
}

TEST(MessageChannel, ARuntimeFolderAnotherUserMadeFirstIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user's";
    // Without XDG_RUNTIME_DIR the folder sits in the shared temporary folder, where another
    // user can make it first, open to all.
    unsetenv("XDG_RUNTIME_DIR");
    // This is the path used when XDG_RUNTIME_DIR is unset, made here under the sandbox root and
    // handed to another owner.
    const std::string folder = rootDir() + "/tmp/velanto-" + std::to_string(geteuid());
    makeDirs(folder);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    chmod(folder.c_str(), 0777);

    // Set to a value other than Failed, so the check below shows the call wrote the outcome.
    platform::MutexOutcome outcome = platform::MutexOutcome::Acquired;
    EXPECT_EQ(platform::acquireNamedMutex("Anything", 0, &outcome), nullptr);
    EXPECT_EQ(outcome, platform::MutexOutcome::Failed);
    EXPECT_EQ(probeUserMutex("Anything"), UserMutexState::Failed);
    platform::ChannelOpen opened = platform::ChannelOpen::Opened;
    EXPECT_EQ(platform::openChannel("HostileChannel", opened), nullptr);
    EXPECT_EQ(opened, platform::ChannelOpen::Failed);
    EXPECT_EQ(platform::createNamedEvent("HostileEvent"), nullptr);
    // Every refused call left the hostile folder untouched.
    EXPECT_TRUE(listDir(folder).empty());

    // A receiver there cannot open its lock files: that is no suicide instruction, so it
    // keeps running (it used to end within one poll).
    const std::string marker = sandboxDir() + "/marker-hostile";
    const pid_t child = fork();
    if (child == 0) {
        execl(helperPath().c_str(), helperPath().c_str(), "receive", "HostileChannel",
              marker.c_str(), "0", "0", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(waitFor([&] { return readFile(marker).find("ready") != std::string::npos; }, 5000));
    int status = 0;
    // Still running after 500 ms: waitpid never reports the child as ended, so waitFor returns
    // false.
    EXPECT_FALSE(waitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, 500));
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
}
