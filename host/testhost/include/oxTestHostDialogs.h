#pragma once
// Test-side answers to modal dialogs and a catcher of URLs opened through QDesktopServices.
// Plug-in actions open modal dialogs with exec(); a test queues the answer before triggering
// the action, and the answer runs on the GUI thread inside the dialog's own event loop.

#include <QList>
#include <QMessageBox>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <vector>

class QWidget;

namespace oxTestHost {

using ModalHandler = std::function<void(QWidget* modal)>;

// Queues an answer for the next modal widget that opens (with windowTitle non-empty: the next
// one with that title). Answers are used in queue order.
void answerNextModal(ModalHandler handler, const QString& windowTitle = QString());
// QDialog::accept() / QDialog::reject() on the next modal dialog.
void acceptNextModal(const QString& windowTitle = QString());
void rejectNextModal(const QString& windowTitle = QString());
// Clicks the given standard button of the next message box (rejects it when it has none).
void clickNextMessageBox(QMessageBox::StandardButton button,
                         const QString& windowTitle = QString());

struct SeenModal {
    QString className;
    QString windowTitle;
    QString text; // a QMessageBox's text(), else empty
    bool answered = false;
};
// Every modal widget met since the last clearModals(), in order.
std::vector<SeenModal> seenModals();
int pendingModalAnswers();
// Drops the pending answers and the list of modal widgets met.
void clearModals();
// A modal dialog with no queued answer is rejected after this time (default 20 s) and recorded
// with answered = false, so that a test fails instead of hanging. Progress dialogs are left
// alone unless an answer names their title.
void setUnansweredModalTimeout(int ms);

// Starts watching for modal widgets (ensureApplication() does it; idempotent).
void startModalWatcher();

// Catches QDesktopServices::openUrl for the file, http and https schemes while it lives, so
// that no viewer or browser starts; the URLs are recorded in order.
class UrlCatcher {
public:
    UrlCatcher();
    ~UrlCatcher();
    UrlCatcher(const UrlCatcher&) = delete;
    UrlCatcher& operator=(const UrlCatcher&) = delete;

    QList<QUrl> urls() const;

private:
    class Receiver;
    std::unique_ptr<Receiver> m_receiver;
};

} // namespace oxTestHost
