#include "VelantoSession/CallQueue.h"

#include "VelantoSession/VelantoSession.h"
#include "VelantoUtil/Json.h"
#include "VelantoUtil/Log.h"
#include "VelantoUtil/Tool.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

struct Call {
    JsonMap* request;
    std::string origin;
    int processId;
    CallDone done;
};

// The calls of one session not yet started. A lane is in the ready list at most once, and
// never while one of its calls runs: that is what keeps a session's calls one at a time.
struct Lane {
    std::deque<Call> waiting;
    bool running = false;
    bool ready = false;
};

JsonMap* refusal() {
    JsonMap* answer = newJsonMap();
    if (!answer) return nullptr;
    char text[16];
    std::snprintf(text, sizeof(text), "%d", kResultSessionBusy);
    setJsonMapValue(answer, "result", text);
    return answer;
}

class CallQueue {
  public:
    JsonMap* submit(Call call) {
        // Read before the lock: the key comes from the session table, which has its own.
        std::string key = laneKey(call);
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopped_) {
            lock.unlock();
            logWarning("Call refused: ", "Calls stopped");
            freeJsonMap(call.request);
            return refusal();
        }
        if (key.empty()) key = "#" + std::to_string(nextPrivateLane_++);
        Lane& lane = lanes_[key];
        if (lane.waiting.size() >= kMaxQueuedCallsPerSession) {
            lock.unlock();
            logWarning("Call refused, session queue full: ", key.c_str());
            freeJsonMap(call.request);
            return refusal();
        }
        lane.waiting.push_back(std::move(call));
        // A call behind its session's running or waiting one needs no worker now: whoever
        // runs the session's call takes the lane up again.
        if (lane.running || lane.ready) return nullptr;
        lane.ready = true;
        ready_.push_back(key);
        // A thread more only when every one is taken; idle ones are woken instead.
        if (ready_.size() > static_cast<std::size_t>(idle_) &&
            static_cast<int>(workers_) < kMaxCallWorkers) {
            try {
                std::thread(&CallQueue::work, this).detach();
                ++workers_;
            } catch (const std::system_error&) {
                logError("Call worker: ", "Cannot start a thread");
            }
        }
        if (workers_ == 0) {
            // Nothing would ever run it.
            Call taken = std::move(lanes_[key].waiting.back());
            lanes_[key].waiting.pop_back();
            if (lanes_[key].waiting.empty()) lanes_.erase(key);
            ready_.clear();
            lock.unlock();
            freeJsonMap(taken.request);
            return refusal();
        }
        wake_.notify_one();
        return nullptr;
    }

    bool stop(std::chrono::milliseconds wait) {
        std::vector<Call> dropped;
        std::unique_lock<std::mutex> lock(mutex_);
        stopped_ = true;
        for (auto& [key, lane] : lanes_)
            for (auto& call : lane.waiting)
                dropped.push_back(std::move(call));
        for (auto& [key, lane] : lanes_)
            lane.waiting.clear();
        ready_.clear();
        for (auto it = lanes_.begin(); it != lanes_.end();)
            it = it->second.running ? std::next(it) : lanes_.erase(it);
        lock.unlock();
        for (auto& call : dropped) {
            freeJsonMap(call.request);
            call.done(refusal());
        }
        lock.lock();
        return drained_.wait_for(lock, wait, [this] { return running_ == 0; });
    }

  private:
    static std::string laneKey(const Call& call) {
        char* id = getJsonMapString(call.request, "SessionId");
        const std::string text = id ? std::string(id).substr(0, 63) : std::string();
        freeZeroed(id);
        const std::string session = sessionKeyOf(text.c_str(), call.origin.c_str());
        // An origin has its own lanes: its calls never queue behind another origin's.
        return session.empty() ? session : session + '\n' + call.origin;
    }

    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (ready_.empty()) {
                ++idle_;
                wake_.wait(lock, [this] { return !ready_.empty(); });
                --idle_;
            }
            const std::string key = std::move(ready_.front());
            ready_.pop_front();
            Lane& lane = lanes_[key];
            lane.ready = false;
            if (lane.waiting.empty()) {
                if (!lane.running) lanes_.erase(key);
                continue;
            }
            Call call = std::move(lane.waiting.front());
            lane.waiting.pop_front();
            lane.running = true;
            ++running_;
            lock.unlock();

            JsonMap* answer = dispatchRequest(call.request, call.origin.c_str(), call.processId);
            freeJsonMap(call.request);
            call.done(answer);
            call.done = nullptr; // what the caller captured goes before the next call

            lock.lock();
            --running_;
            // The lane's next call goes to the back of the line, behind other sessions'. This
            // worker takes the front next itself, so nobody else needs waking for it.
            Lane& after = lanes_[key];
            after.running = false;
            if (!after.waiting.empty()) {
                after.ready = true;
                ready_.push_back(key);
            } else {
                lanes_.erase(key);
            }
            if (running_ == 0) drained_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::unordered_map<std::string, Lane> lanes_;
    std::deque<std::string> ready_;
    std::size_t workers_ = 0;
    int idle_ = 0;
    int running_ = 0;
    bool stopped_ = false;
    std::uint64_t nextPrivateLane_ = 0;
};

// Never destroyed: its detached workers wait on it until the process ends.
CallQueue& queue() {
    static CallQueue* shared = new CallQueue();
    return *shared;
}

} // namespace

JsonMap* submitCall(JsonMap* request, const char* origin, int ownProcessId, CallDone done) {
    if (!request || !origin || !done) {
        if (request) freeJsonMap(request);
        return refusal();
    }
    return queue().submit(Call{request, origin, ownProcessId, std::move(done)});
}

bool stopCalls(std::chrono::milliseconds wait) {
    return queue().stop(wait);
}
