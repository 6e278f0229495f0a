#pragma once
// spdlog sink that writes into a QTextEdit: each formatted line is handed to the text edit's
// thread by QMetaObject::invokeMethod (queued when the caller is a worker thread), coloured by
// level inside the pattern's colour range, and the pane keeps at most a given number of lines.
// Messages are decoded as UTF-8, the narrow encoding of the library's texts on this platform.

#include <spdlog/sinks/base_sink.h>

#include <QPointer>
#include <QTextEdit>

#include <mutex>

class KavelLogSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    KavelLogSink(QTextEdit* textEdit, int maxLines);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    QPointer<QTextEdit> m_textEdit;
    int m_maxLines;
};
