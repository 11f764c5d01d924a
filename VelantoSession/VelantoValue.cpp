/*
 * Keeps up to kValueSlots texts in a fixed table, each under a channel name compared ignoring
 * case, with its allowed-domain list, an optional sliding time-out and the text held only as
 * AES-CBC cipher. storeValue fills or replaces a slot and evicts expired slots when none is free.
 * fetchValue, under the same mutex, loads the slot's domain list into the URL check, tests the
 * origin, refreshes the expiry and decrypts a copy. Freed buffers are zeroed first, and the clock
 * is a replaceable function pointer so tests can move time.
 */
#include "VelantoSession/VelantoValue.h"

#include "VelantoUtil/AES.h"
#include "VelantoUtil/Log.h"
#include "VelantoUtil/Tool.h"
#include "VelantoUtil/checkURL.h"
#include "VelantoUtil/platform/Platform.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Calls of different sessions store and fetch at once. The lock is held for the table and the
// domain check (whose pattern list is one per process), never across an adapter call.
std::mutex storeMutex;
ValueSlot slots[kValueSlots];
std::int64_t (*valueClock)() = platform::unixTimeNow;

// Keeps the low 32 bits for the int-only log calls, so 0x100000005 logs as 5.
int low32(std::int64_t time) {
    return static_cast<int>(static_cast<std::uint32_t>(time));
}

void freeCipher(ValueSlot& slot) {
    if (slot.cipher) {
        secureZero(slot.cipher, static_cast<std::size_t>(slot.cipherLength));
        std::free(slot.cipher);
    }
    slot.cipher = nullptr;
    slot.cipherLength = 0;
}

// Assigning ValueSlot{} after the frees nulls channel, and a null channel is what marks the slot
// free for findSlot and storeValue.
void clearSlot(ValueSlot& slot) {
    freeZeroed(slot.channel);
    freeZeroed(slot.domainList);
    freeCipher(slot);
    slot = ValueSlot{};
}

// Scans every slot for the first occupied one whose channel matches ignoring case, and gives -1
// when none does.
int findSlot(const char* channel) {
    for (int i = 0; i < kValueSlots; ++i)
        if (slots[i].channel && compareIgnoringCase(slots[i].channel, channel) == 0) return i;
    return -1;
}

// A one-byte zeroed block, so a withheld value is still a heap text that the caller frees like a
// real one.
char* emptyText() {
    return static_cast<char*>(allocZeroed(1));
}

char* fetchChecked(const char* channel, const char* domain) {
    const int index = findSlot(channel);
    if (index < 0) {
        logWarning("VelantoValue no current channel", channel);
        return emptyText();
    }
    ValueSlot& slot = slots[index];
    // The domain list must be installed before checkURL reads it; fetchValue clears it again after
    // this returns, on every path.
    setUnlockURL(slot.domainList);
    checkURL(domain);
    if (!urlCheckPassed()) {
        logWarning("VelantoValue url check fail", domain);
        return emptyText();
    }
    // Expiry is looked at only after the origin passes, so a refused origin never extends a
    // value's life.
    if (slot.expiry == 0) {
        logNormal("VelantoValue: ", "No expired time");
    } else {
        const std::int64_t now = valueClock();
        logNormalInt("VelantoValue current_time: ", low32(now));
        if (now > slot.expiry) {
            logWarning("VelantoValue: ", "Timeout");
            logWarningInt("VelantoValue expired_time: ", low32(slot.expiry));
            return emptyText();
        }
        // Each allowed fetch slides the expiry. With timeoutMinutes 5, a fetch at now 1000 against
        // expiry 1200 sets the expiry to 1300.
        slot.expiry = now + 60LL * slot.timeoutMinutes;
        logNormalInt("VelantoValue update expired_time: ", low32(slot.expiry));
    }
    // Decrypts a fresh copy with the store key and leaves the stored cipher in place for later
    // fetches. A slot without cipher, or a failed decryption, yields null.
    char* value = slot.cipher
                      ? aesCbcDecrypt(slot.cipher, static_cast<std::size_t>(slot.cipherLength),
                                      valueStoreKey(), valueStoreVector())
                      : nullptr;
    if (!value) REPORT_ALLOC_FAIL();
    return value;
}

} // namespace

void clearValueStore() {
    std::lock_guard<std::mutex> guard(storeMutex);
    for (auto& slot : slots)
        clearSlot(slot);
}

int storeValue(const char* channel, const char* domain_list, int timeoutMinutes,
               const char* value) {
    // Every missing argument is reported, not only the first, before the call is refused.
    if (!channel || !domain_list || !value) {
        if (!channel) REPORT_NULL("channel");
        if (!domain_list) REPORT_NULL("domain_list");
        if (!value) REPORT_NULL("value");
        return kValueMissingArgument;
    }
    if (timeoutMinutes < 0) return kValueMissingArgument;
    // A list the domain check would refuse is refused here, so the page learns of it.
    if (!unlockURLListAccepted(domain_list)) {
        logWarning("VelantoValue: ", "Domain list refused");
        return kValueMissingArgument;
    }

    std::lock_guard<std::mutex> guard(storeMutex);
    // A known channel is overwritten in place; otherwise the first free slot is taken.
    int index = findSlot(channel);
    if (index < 0) {
        for (int i = 0; i < kValueSlots && index < 0; ++i)
            if (!slots[i].channel) index = i;
        if (index >= 0) {
            slots[index].channel = dupString(channel);
            if (!slots[index].channel) {
                REPORT_ALLOC_FAIL();
                return kResultGeneralFailure;
            }
        }
    }
    if (index < 0) {
        // Room is made from values past their expiry; a value without time-out has expiry 0
        // and always gives way.
        const std::int64_t now = valueClock();
        // Every expired slot is cleared, not just one, and index ends at the last of them. If
        // slots 2 and 9 have expired, both are freed and slot 9 takes the value.
        for (int i = 0; i < kValueSlots; ++i) {
            if (slots[i].expiry < now) {
                clearSlot(slots[i]);
                index = i;
            }
        }
        if (index < 0) {
            logWarning("VelantoValue: ", "Full");
            return kValueStoreFull;
        }
        slots[index].channel = dupString(channel);
        if (!slots[index].channel) {
            REPORT_ALLOC_FAIL();
            return kResultGeneralFailure;
        }
    }
    ValueSlot& slot = slots[index];
    // The new list is copied before the old one is freed, so an allocation failure leaves the
    // slot's previous list in place.
    char* domains = dupString(domain_list);
    if (!domains) {
        REPORT_ALLOC_FAIL();
        return kResultGeneralFailure;
    }
    freeZeroed(slot.domainList);
    slot.domainList = domains;
    slot.timeoutMinutes = timeoutMinutes;
    // A store at now 1000 with timeoutMinutes 5 sets expiry 1300. A time-out of 0 keeps expiry 0,
    // which the fetch treats as never expiring.
    slot.expiry = timeoutMinutes != 0 ? valueClock() + 60LL * timeoutMinutes : 0;
    freeCipher(slot);
    std::size_t length = 0;
    slot.cipher = aesCbcEncrypt(value, &length);
    if (slot.cipher)
        slot.cipherLength = static_cast<std::int32_t>(length);
    else
        REPORT_ALLOC_FAIL();
    return 0;
}

char* fetchValue(const char* channel, const char* domain) {
    if (!channel || !domain) {
        if (!channel) REPORT_NULL("channel");
        if (!domain) REPORT_NULL("domain");
        return emptyText();
    }
    std::lock_guard<std::mutex> guard(storeMutex);
    char* answer = fetchChecked(channel, domain);
    clearUnlockURL();
    return answer;
}

// index must lie in 0..kValueSlots-1. The read takes no lock, so it is for moments when no call is
// running.
const ValueSlot& valueSlot(int index) {
    return slots[index];
}

void setValueClock(std::int64_t (*now)()) {
    std::lock_guard<std::mutex> guard(storeMutex);
    // A null clock restores the platform's unix time.
    valueClock = now ? now : platform::unixTimeNow;
}
