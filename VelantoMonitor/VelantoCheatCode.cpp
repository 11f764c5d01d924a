/*
 * Turns zero-terminated arrays of key codes into KeySequence records on the heap, and checks each
 * key press against them. registerKeySequence copies codes up to the first 0 or up to entryCount,
 * whichever comes first. recordKeyPress keeps a sliding history of the last kRecentKeyCount keys
 * and runs the action of the first sequence that the history ends with.
 */
#include "VelantoMonitor/VelantoCheatCode.h"

#include "VelantoUtil/Log.h"

#include <algorithm>

// Virtual-key codes: letters are their capitals; 0x25 to 0x28 the arrows left, up, right, down.
const std::uint32_t kDebugSequenceWord[13] = {'V', 'E', 'L', 'A', 'N', 'T', 'O',
                                              'D', 'E', 'B', 'U', 'G', 0};
const std::uint32_t kDebugSequenceArrows[7] = {0x26, 0x26, 0x28, 0x28, 0x25, 0x27, 0};
const std::uint32_t kDebugSequenceName[11] = {'Q', 'V', 'C', 'A', 'P', 'I', 'L', 'O', 'G', 'S', 0};

KeySequence* registerKeySequence(const std::uint32_t* inputCheatCode, std::size_t entryCount,
                                 void (*action)()) {
    if (!inputCheatCode) {
        REPORT_NULL("inputCheatCode");
        return nullptr;
    }
    auto* sequence = new KeySequence{};
    sequence->action = action;
    // The 0 entry ends the copy before entryCount does: kDebugSequenceWord with entryCount 13
    // gives a count of 12, and its trailing 0 is not stored.
    for (std::size_t i = 0; i < entryCount && inputCheatCode[i] != 0; ++i) {
        // Checked before each store, so 63 keys fit; a 64th nonzero key frees the record and
        // returns null.
        if (sequence->count == kKeySequenceMax) {
            logError(" Init cheat code error, input too long", nullptr);
            delete sequence;
            return nullptr;
        }
        sequence->keys[sequence->count++] = inputCheatCode[i];
    }
    return sequence;
}

bool recordKeyPress(RecentKeys& recent, std::uint32_t key, KeySequence* const* sequences,
                    std::size_t sequenceCount) {
    recent.keys.push_back(key);
    // The history holds at most 16 keys, so only sequences of up to 16 keys can ever match; the
    // product's have 12, 6 and 10.
    while (recent.keys.size() > kRecentKeyCount)
        recent.keys.pop_front();
    for (std::size_t i = 0; i < sequenceCount; ++i) {
        const KeySequence* sequence = sequences[i];
        if (!sequence || sequence->count == 0) continue;
        const std::size_t count = static_cast<std::size_t>(sequence->count);
        if (recent.keys.size() < count) continue;
        if (!std::equal(sequence->keys, sequence->keys + count, recent.keys.end() - count)) continue;
        // Clearing stops the same tail from matching again on the next press; returning here means
        // earlier sequences in the array take priority.
        recent.keys.clear();
        if (sequence->action) sequence->action();
        return true;
    }
    return false;
}
