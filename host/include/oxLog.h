#pragma once
// The host log: one console line per call. The host (or a test host) installs a sink that
// receives every line with its level; without one, lines go to standard error.

#include <QString>

#include <functional>

class oxLog {
public:
    enum Level { LOG_STANDARD = 0, LOG_WARNING = 1, LOG_ERROR = 2, LOG_DEBUG = 3 };
    using Sink = std::function<void(const QString& text, int level)>;

    // Each returns false, so error paths can `return oxLog::Error(...)`.
    static bool Print(const QString& text);
    static bool Warning(const QString& text);
    static bool Error(const QString& text);
    static bool PrintDebug(const QString& text);
    static bool LogMessage(const QString& text, int level);

    // Installs the sink (an empty function restores standard error). Thread-safe.
    static void SetSink(Sink sink);
    static bool HasSink();
};
