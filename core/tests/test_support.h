#pragma once

#include <json/json.h>
#include <pthread.h>

#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace testsupport {

inline Json::Value parse(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        throw std::runtime_error("bad test JSON: " + errors);
    return value;
}

// Runs fn on a thread with a small stack, so that unbounded recursion shows
// up as a crash instead of passing on a large main-thread stack.
inline void runOnSmallStack(std::size_t stackBytes, const std::function<void()>& fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackBytes);
    pthread_t thread;
    auto* task = new std::function<void()>(fn);
    const int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
            (*f)();
            return nullptr;
        },
        task);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete task;
        throw std::runtime_error("pthread_create failed");
    }
    pthread_join(thread, nullptr);
}

// Frees a deeply nested {"Cause": {...}} value level by level; jsoncpp's own
// destructor would recurse once per level.
inline void dismantle(Json::Value& value, const char* key = "Cause") {
    Json::Value current;
    current.swap(value);
    while (current.isObject() && current.isMember(key)) {
        Json::Value next;
        next.swap(current[key]);
        current.swap(next);  // the old level, now without its child, goes with `next`
    }
}

}  // namespace testsupport
