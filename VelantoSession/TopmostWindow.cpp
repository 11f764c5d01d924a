/*
 * Records the windows present at a watch's start without raising them. It then enumerates the
 * top-level windows every 300 ms on the watch's own thread and makes each unrecorded one top-most
 * once: only the target process's windows, unless all processes are watched. Doubling a full seen
 * list also raises the starting capacity kept for later watches.
 */
#include "VelantoSession/TopmostWindow.h"

#include "VelantoUtil/Log.h"

#include <chrono>
#include <new>
#include <string>

namespace {

std::atomic<std::uint32_t> listSize{256};

} // namespace

TopmostWatch::TopmostWatch(int processId, bool allProcesses)
    : targetProcess_(processId), allProcesses_(allProcesses) {
    // If this reservation fails, the constructor returns before enumerating or starting the
    // thread, so the watch does nothing and stop has no thread to join.
    try {
        seen_.reserve(listSize.load());
    } catch (const std::bad_alloc&) {
        REPORT_ALLOC_FAIL();
        return;
    }
    enumerate();
    // Set after the first pass, so windows already on screen are only recorded and never raised.
    raising_ = true;
    thread_ = std::thread(&TopmostWatch::watch, this);
}

TopmostWatch::~TopmostWatch() {
    stop();
}

void TopmostWatch::stop() {
    stopFlag_.store(true);
    if (thread_.joinable()) thread_.join();
}

// One visit of one window; false stops the enumeration.
bool TopmostWatch::visit(const platform::TopLevelWindow& window) {
    if (!allProcesses_ && window.pid != targetProcess_) return true;
    if (seen_.size() == seen_.capacity()) {
        const std::uint32_t grown = static_cast<std::uint32_t>(seen_.capacity() * 2);
        try {
            seen_.reserve(grown);
        } catch (const std::bad_alloc&) {
            logError("Resizing WNDListSize failed", nullptr);
            return false;
        }
        std::uint32_t known = listSize.load();
        // Raises the shared size to the new capacity, 512 after a first doubling for instance,
        // unless some watch already stored as much; a failed exchange reloads known, and the loop
        // ends once it is at least grown.
        while (known < grown && !listSize.compare_exchange_weak(known, grown)) {
        }
        logNormalInt("Resize WNDListSize to ", static_cast<int>(grown));
    }
    if (raising_) {
        for (const platform::WindowHandle handle : seen_)
            if (handle == window.handle) return true;
        const std::string title = platform::windowTitle(window.handle);
        if (title != "MSCTFIME UI" && title != "Default IME") {
            logNormal("Set UI top: ", title.c_str());
            platform::makeWindowTopmost(window.handle);
            logNormal("Set UI top: ", "Complete");
        }
    }
    seen_.push_back(window.handle);
    return true;
}

void TopmostWatch::enumerate() {
    std::vector<platform::TopLevelWindow> windows;
    platform::enumerateTopLevelWindows(windows);
    for (const auto& window : windows)
        if (!visit(window)) break;
}

void TopmostWatch::watch() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (stopFlag_.load()) break;
        enumerate();
        if (stopFlag_.load()) break;
    }
}

std::uint32_t topmostListSize() {
    return listSize.load();
}
