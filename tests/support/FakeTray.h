#pragma once

#include "VelantoMonitor/Util.h"

#include <string>
#include <vector>

namespace testsupport {
struct FakeTrayRecord {
    std::vector<int> images;
    std::vector<std::string> balloons;
    std::vector<std::string> boxes; // caption, a line break, the text
    int menuChanges = 0;
    std::vector<GrantsView> grantsWindows; // each view the grants window was shown with
};
FakeTrayRecord& fakeTray();
} // namespace testsupport
