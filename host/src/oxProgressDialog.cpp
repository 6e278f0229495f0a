#include "oxProgressDialog.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPushButton>
#include <QThread>

#include <algorithm>
#include <cmath>

oxProgressDialog::oxProgressDialog(bool cancelButton, QWidget* parent) : QProgressDialog(parent)
{
    setRange(0, 100);
    setMinimumDuration(0);
    setAutoClose(true);
    setAutoReset(false);
    setWindowModality(Qt::ApplicationModal);
    if (cancelButton)
        setCancelButton(new QPushButton(QObject::tr("Cancel"), this));
    else
        setCancelButton(nullptr);
    connect(this, &QProgressDialog::canceled, this, [this] { m_cancelled.store(true); });
    // A new dialog stays hidden until start(), show() or the first update(). QProgressDialog
    // arms a timer at construction that shows the dialog by itself; left running, an idle
    // application-modal dialog would pop up over the plug-in's own modal dialogs (and block
    // them) as soon as events run. reset() stops that timer and hides the dialog.
    reset();
}

void oxProgressDialog::update(float percent)
{
    const int value = std::isfinite(percent) ? std::clamp(int(percent), 0, 100) : 0;
    if (m_lastValue.exchange(value) == value) return;
    if (QThread::currentThread() == thread()) {
        setValue(value);
        QCoreApplication::processEvents();
    } else {
        QMetaObject::invokeMethod(this, "setValue", Qt::QueuedConnection, Q_ARG(int, value));
    }
}

void oxProgressDialog::start()
{
    m_lastValue.store(-1);
    m_cancelled.store(false);
    if (wasCanceled()) reset();
    show();
    QCoreApplication::processEvents();
}

void oxProgressDialog::stop()
{
    hide();
    QCoreApplication::processEvents();
}

bool oxProgressDialog::isCancelRequested()
{
    if (QThread::currentThread() == thread() && wasCanceled()) m_cancelled.store(true);
    return m_cancelled.load();
}
