// Hidden key sequences: typed while the about box is open, they switch debug mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

constexpr int kKeySequenceMax = 63;
constexpr std::size_t kRecentKeyCount = 16;

struct KeySequence {
    std::uint32_t keys[kKeySequenceMax];
    int count;
    void (*action)();
};

// A sequence of the entries up to a 0 entry or up to entryCount; null (reported) for a null
// array or more than 63 keys. Release it with delete.
KeySequence* registerKeySequence(const std::uint32_t* inputCheatCode, std::size_t entryCount,
                                 void (*action)());

// The last keys pressed, oldest first.
struct RecentKeys {
    std::deque<std::uint32_t> keys;
};
// Records a key press; when the most recent keys end with one of the sequences (tried in their
// order), forgets them and runs its action. True when one matched.
bool recordKeyPress(RecentKeys& recent, std::uint32_t key, KeySequence* const* sequences,
                    std::size_t sequenceCount);

// The three sequences of the product (12, 6 and 10 keys), each ending with its 0 entry.
extern const std::uint32_t kDebugSequenceWord[13];
extern const std::uint32_t kDebugSequenceArrows[7];
extern const std::uint32_t kDebugSequenceName[11];
