// Runs calls on a persistent pool of worker threads: the calls of one session one after
// another in the order they came, the calls of different sessions side by side. The
// front end hands calls over here so that its daemons' threads never wait for an adapter.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

struct JsonMap;

// Calls of one session waiting behind its call in flight; more are answered at once with
// kResultSessionBusy, so a page flooding its session holds only memory it was allowed.
constexpr std::size_t kMaxQueuedCallsPerSession = 64;
// Workers at most: one per session slot, so that calls waiting in dialogs in every slot still
// leave workers for calls that never reach an adapter (refusals, the value store).
constexpr int kMaxCallWorkers = 36;

// Gets the answer (which it then owns), on a worker thread.
using CallDone = std::function<void(JsonMap* answer)>;

// Queues a call (the queue takes the request) behind the calls of its session and returns null;
// done runs once the dispatcher has answered it. When the call is refused at once (its
// session's queue is full, or calls have been stopped), done is not run and the refusal is
// returned instead.
JsonMap* submitCall(JsonMap* request, const char* origin, int ownProcessId, CallDone done);

// From now on every call is refused at once (the service is ending); calls still queued are
// answered with the refusal without running. Waits up to wait for the calls in flight; true
// when none is left.
bool stopCalls(std::chrono::milliseconds wait);
