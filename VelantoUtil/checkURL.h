// The domain check: may a page of this origin read a value stored for these domains?
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// A domain list is refused whole beyond these: no page needs more, and every pattern is
// matched against every fetch's origin under the value store's lock. The pattern list and the
// outcome are one per process: their callers take turns (the value store holds its lock).
constexpr std::size_t kMaxUnlockPatterns = 16;
constexpr std::size_t kMaxUnlockPatternLength = 253; // the longest host name

// Whether a ";"-separated domain list keeps within the limits above (logged when not).
bool unlockURLListAccepted(const char* domainList);
// Replaces the pattern list with the patterns of a ";"-separated domain list and clears the
// outcome. A pattern is a host glob: "*" is any run of characters, anything else is itself,
// ignoring ASCII case; a leading or trailing "." is widened with "*". A list beyond the
// limits leaves no pattern at all.
void setUnlockURL(const char* domainList);
// Sets the outcome when the origin's host matches one of the patterns as a whole.
void checkURL(const char* origin);
bool urlCheckPassed();
void clearUnlockURL();
// The current patterns, as globs.
const std::vector<std::string>& unlockUrlList();
