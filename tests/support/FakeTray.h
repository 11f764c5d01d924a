#pragma once

#include <string>
#include <vector>

namespace testsupport {
struct FakeTrayRecord {
    std::vector<int> images;
    std::vector<std::string> balloons;
    std::vector<std::string> boxes; // caption, a line break, the text
    int menuChanges = 0;
};
FakeTrayRecord& fakeTray();
} // namespace testsupport
