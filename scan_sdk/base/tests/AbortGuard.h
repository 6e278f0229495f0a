// Lets internal checks that raise SIGABRT return to the test, counting the signals.
#pragma once

#include <atomic>
#include <csignal>

namespace testabort {
inline std::atomic<int>& count() {
    static std::atomic<int> c{0};
    return c;
}
inline void handler(int) { count().fetch_add(1); }
inline void install() { std::signal(SIGABRT, handler); }
struct Installer {
    Installer() { install(); }
};
inline Installer installer;
} // namespace testabort
