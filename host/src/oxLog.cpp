/*
 * Sends log text to a single process-wide sink, or to stderr while none is set. The level helpers
 * all end in LogMessage, which shares one mutex-guarded sink with SetSink and HasSink.
 */
#include "oxLog.h"

#include <QMutex>
#include <QMutexLocker>

#include <cstdio>

namespace {
QMutex& sinkMutex()
{
    static QMutex m;
    return m;
}
oxLog::Sink& sink()
{
    static oxLog::Sink s;
    return s;
}
} // namespace

bool oxLog::LogMessage(const QString& text, int level)
{
    oxLog::Sink current;
    {
        QMutexLocker lock(&sinkMutex());
        current = sink();
    }
    // Called after the lock is released: a sink that logs or calls SetSink itself would otherwise
    // deadlock on the non-recursive mutex.
    if (current) {
        current(text, level);
    } else {
        static const char* prefix[] = {"", "[WARNING] ", "[ERROR] ", "[DEBUG] "};
        // A level outside 0..3 prints without a prefix.
        const char* p = (level >= 0 && level <= 3) ? prefix[level] : "";
        std::fprintf(stderr, "%s%s\n", p, text.toUtf8().constData());
    }
    return false;
}

bool oxLog::Print(const QString& text) { return LogMessage(text, LOG_STANDARD); }
bool oxLog::Warning(const QString& text) { return LogMessage(text, LOG_WARNING); }
bool oxLog::Error(const QString& text) { return LogMessage(text, LOG_ERROR); }
bool oxLog::PrintDebug(const QString& text) { return LogMessage(text, LOG_DEBUG); }

void oxLog::SetSink(Sink s)
{
    QMutexLocker lock(&sinkMutex());
    sink() = std::move(s);
}

bool oxLog::HasSink()
{
    QMutexLocker lock(&sinkMutex());
    return bool(sink());
}
