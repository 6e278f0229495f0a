#pragma once
// The host's progress dialog: a Qt progress dialog that also serves as the core library's
// progress callback.

#include "oxProgress.h"

#include <QProgressDialog>

#include <atomic>

class oxProgressDialog : public QProgressDialog, public OXCoreLib::GenericProgressCallback {
    Q_OBJECT

public:
    explicit oxProgressDialog(bool cancelButton = false, QWidget* parent = nullptr);
    ~oxProgressDialog() override = default;

    // Callback side. update() may be called from any thread: on the dialog's thread it sets
    // the value and lets pending events run (so a Cancel click registers); from another
    // thread it queues the new value to the dialog's thread.
    void update(float percent) override;
    void setMethodTitle(const QString& title) override { setWindowTitle(title); }
    void setInfo(const QString& info) override { setLabelText(info); }
    void start() override;
    void stop() override;
    // Safe from any thread: a Cancel click is mirrored into an atomic flag.
    bool isCancelRequested() override;

private:
    std::atomic<int> m_lastValue{-1};
    std::atomic<bool> m_cancelled{false};
};
