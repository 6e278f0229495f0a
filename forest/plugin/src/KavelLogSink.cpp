/*
 * Appends spdlog messages as lines to a text edit, with the level part in colour. sink_it_ formats
 * and cuts the text on the logging thread, then hands finished strings to the thread that owns the
 * text edit, since widgets may be changed only there. When both threads are the same, the call
 * runs at once.
 */
#include "KavelLogSink.h"

#include <QColor>
#include <QMetaObject>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

namespace {

// Colours readable on a light background.
QColor levelColor(spdlog::level::level_enum level)
{
    switch (level) {
    case spdlog::level::trace: return QColor(128, 128, 128);
    case spdlog::level::debug: return QColor(0, 128, 160);
    case spdlog::level::info: return QColor(0, 128, 0);
    case spdlog::level::warn: return QColor(200, 120, 0);
    case spdlog::level::err: return QColor(200, 0, 0);
    case spdlog::level::critical: return QColor(160, 0, 0);
    // Any other level value is shown in black.
    default: return QColor(0, 0, 0);
    }
}

} // namespace

KavelLogSink::KavelLogSink(QTextEdit* textEdit, int maxLines) : m_textEdit(textEdit), m_maxLines(maxLines) {}

void KavelLogSink::sink_it_(const spdlog::details::log_msg& msg)
{
    spdlog::memory_buf_t formatted;
    // Formatting also sets the colour range in msg, so the range must be read after this step.
    formatter_->format(msg, formatted);
    // The line ending is cut because each message gets its own text block; keeping it would add an
    // empty line.
    std::size_t end = formatted.size();
    while (end > 0 && (formatted[end - 1] == '\n' || formatted[end - 1] == '\r')) --end;
    // The range is clamped to the shortened text. A pattern without colour marks leaves it at 0 to
    // 0, and the whole message goes into the uncoloured tail.
    const std::size_t colorStart = std::min(msg.color_range_start, end);
    const std::size_t colorEnd = std::max(colorStart, std::min(msg.color_range_end, end));
    const char* data = formatted.data();
    // The offsets count bytes, so the text is cut before it is converted from UTF-8.
    const QString before = QString::fromUtf8(data, qsizetype(colorStart));
    const QString colored = QString::fromUtf8(data + colorStart, qsizetype(colorEnd - colorStart));
    const QString after = QString::fromUtf8(data + colorEnd, qsizetype(end - colorEnd));
    const QColor color = levelColor(msg.level);
    const bool bold = msg.level == spdlog::level::critical;
    // Copied because the queued call may run later and must not reach back into the sink.
    const int maxLines = m_maxLines;

    QTextEdit* edit = m_textEdit.data();
    if (!edit) return;
    // The text edit is the context object: a call queued for a pane that is gone is dropped.
    QMetaObject::invokeMethod(
        edit,
        [edit, before, colored, after, color, bold, maxLines] {
            QTextDocument* doc = edit->document();
            QTextCursor cursor(doc);
            cursor.movePosition(QTextCursor::End);
            // An empty document already has one block, which the first message uses.
            if (!doc->isEmpty()) cursor.insertBlock();
            QTextCharFormat plain;
            QTextCharFormat level;
            level.setForeground(color);
            if (bold) level.setFontWeight(QFont::Bold);
            cursor.insertText(before, plain);
            cursor.insertText(colored, level);
            cursor.insertText(after, plain);
            // The document drops its oldest lines beyond the limit.
            if (doc->maximumBlockCount() != maxLines) doc->setMaximumBlockCount(maxLines);
        },
        Qt::AutoConnection);
}
