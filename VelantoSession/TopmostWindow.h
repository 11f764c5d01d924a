// Raises the windows that appear while the adapter runs a component function.
#pragma once

#include "VelantoUtil/platform/Platform.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

// One call's watch: records the windows present at its start, then looks every 300 ms on a
// thread of its own and makes each new window (of processId, or of every process) top-most
// once, until it is stopped or destroyed. Calls of different sessions each have their own.
class TopmostWatch {
  public:
    TopmostWatch(int processId, bool allProcesses);
    ~TopmostWatch();
    TopmostWatch(const TopmostWatch&) = delete;
    TopmostWatch& operator=(const TopmostWatch&) = delete;
    void stop();

  private:
    bool visit(const platform::TopLevelWindow& window);
    void enumerate();
    void watch();

    const int targetProcess_;
    const bool allProcesses_;
    std::vector<platform::WindowHandle> seen_; // touched by the watch's thread only once started
    bool raising_ = false;                     // false while the first windows are recorded
    std::atomic<bool> stopFlag_{false};
    std::thread thread_;
};

// The capacity a new watch's seen-list starts with: 256, doubled whenever a watch fills its
// list, and kept for later watches.
std::uint32_t topmostListSize();
