#include "tavictrl.h"

#include <cstdlib>

namespace {

// One registration; nodes are malloc'ed and freed with free.
struct CallbackNode {
    ControlMessageCallback callback;
    CallbackNode* next;
};

// Newest registration first. No lock: one thread at a time by contract.
CallbackNode* head = nullptr;

// Broadcasts running on the stack (a callback may broadcast again). While
// any runs, unregistered nodes are only cleared, not unlinked, so that no
// walk can step onto freed memory; they are freed when the last one ends.
unsigned broadcastDepth = 0;
bool removalsPending = false;

void freeClearedNodes() {
    CallbackNode** link = &head;
    while (*link) {
        CallbackNode* node = *link;
        if (node->callback) {
            link = &node->next;
            continue;
        }
        *link = node->next;
        node->next = nullptr;
        std::free(node);
    }
    removalsPending = false;
}

struct BroadcastScope {
    BroadcastScope() { ++broadcastDepth; }
    // Also runs when a callback throws, so the list never stays frozen.
    ~BroadcastScope() {
        if (--broadcastDepth == 0 && removalsPending)
            freeClearedNodes();
    }
    BroadcastScope(const BroadcastScope&) = delete;
    BroadcastScope& operator=(const BroadcastScope&) = delete;
};

}  // namespace

extern "C" {

TAVICTRL_API void tavictrlGetVersion(int* major, int* minor, int* patch) {
    if (major)
        *major = 1;
    if (minor)
        *minor = 0;
    if (patch)
        *patch = 1;
}

TAVICTRL_API int tavictrlRegisterCallback(ControlMessageCallback callback) {
    if (!callback)
        return 0;
    auto* node = static_cast<CallbackNode*>(std::malloc(sizeof(CallbackNode)));
    if (!node)
        return 0;
    node->callback = callback;
    node->next = head;
    head = node;
    return 1;
}

TAVICTRL_API int tavictrlUnregisterCallback(ControlMessageCallback callback) {
    if (!callback)
        return 0;
    for (CallbackNode** link = &head; *link; link = &(*link)->next) {
        CallbackNode* node = *link;
        if (node->callback != callback)
            continue;
        node->callback = nullptr;
        if (broadcastDepth > 0) {
            removalsPending = true;  // a broadcast may stand on this node
        } else {
            *link = node->next;
            node->next = nullptr;
            std::free(node);
        }
        return 1;
    }
    return 0;
}

TAVICTRL_API int tavictrlBroadcastCall(unsigned int message, unsigned long long parameter, int* handled,
                                       int* notHandled, int* failed) {
    int handledCount = 0;
    int notHandledCount = 0;
    int failedCount = 0;
    {
        BroadcastScope scope;
        for (CallbackNode* node = head; node; node = node->next) {
            const ControlMessageCallback callback = node->callback;
            if (!callback)
                continue;  // unregistered during this broadcast
            const int answer = callback(message, parameter);
            if (answer == 1)
                ++handledCount;
            else if (answer == -1)
                ++failedCount;
            else
                ++notHandledCount;
        }
    }
    if (handled)
        *handled = handledCount;
    if (notHandled)
        *notHandled = notHandledCount;
    if (failed)
        *failed = failedCount;
    return handledCount > 0 && notHandledCount == 0 && failedCount == 0 ? 1 : 0;
}

}  // extern "C"
