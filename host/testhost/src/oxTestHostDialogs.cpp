/*
 * Answers modal dialogs from a timer while the code that opened them sits in exec(). Tests queue
 * handlers; poll() runs every 10 ms on the GUI thread, looks at the active modal widget and hands
 * it to the first handler that fits. A widget without an answer goes on a waiting list and is
 * dismissed after the time-out. One ModalState is shared by all of this, and an event filter
 * forgets widgets as they hide. UrlCatcher works apart from it, by registering a receiver object
 * as the handler of three URL schemes.
 */
#include "oxTestHostDialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QElapsedTimer>
#include <QEvent>
#include <QPointer>
#include <QProgressDialog>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <deque>

namespace oxTestHost {

namespace {

struct PendingAnswer {
    ModalHandler handler;
    // Empty fits any modal widget except a progress dialog.
    QString title;
};

struct Waiting {
    // Turns null by itself when the dialog is destroyed, which is how stale entries are recognised
    // and dropped.
    QPointer<QWidget> widget;
    QElapsedTimer since;
};

// Lives as long as the process: the timer is a child of the application object and goes
// with it, while the queued answers may outlive several applications' worth of tests.
struct ModalState {
    std::deque<PendingAnswer> pending;
    std::vector<SeenModal> seen;
    std::vector<QPointer<QWidget>> handled; // answered or timed out, while still shown
    std::vector<Waiting> waiting;           // shown without an answer yet
    int timeoutMs = 20000;
    QPointer<QTimer> timer;
};

ModalState& state()
{
    // Allocated once and not deleted, so it can still be used while other statics are destroyed at
    // exit.
    static auto* s = new ModalState;
    return *s;
}

SeenModal describe(QWidget* w, bool answered)
{
    SeenModal seen;
    // metaObject() is virtual, so this names the most derived class that declares Q_OBJECT.
    seen.className = QString::fromLatin1(w->metaObject()->className());
    seen.windowTitle = w->windowTitle();
    if (auto* box = qobject_cast<QMessageBox*>(w)) seen.text = box->text();
    seen.answered = answered;
    return seen;
}

bool contains(const std::vector<QPointer<QWidget>>& list, QWidget* w)
{
    for (const auto& p : list)
        if (p == w) return true;
    return false;
}

void dismiss(QWidget* w)
{
    if (auto* box = qobject_cast<QMessageBox*>(w)) {
        // As Escape would: the box's escape button, or its only button.
        QAbstractButton* escape = box->escapeButton();
        if (!escape && box->buttons().size() == 1) escape = box->buttons().front();
        if (escape) {
            // A click, unlike reject(), also gives the box its clickedButton() and the matching
            // result of exec().
            escape->click();
            return;
        }
    }
    if (auto* dialog = qobject_cast<QDialog*>(w))
        dialog->reject();
    else
        w->close();
}

// Forgets an answered widget once it hides, so that a dialog shown again is answered again.
class HideWatcher : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Hide) {
            auto& s = state();
            std::erase_if(s.handled, [watched](const QPointer<QWidget>& p) { return !p || p == watched; });
            std::erase_if(s.waiting, [watched](const Waiting& w) { return !w.widget || w.widget == watched; });
            // The next startWaiting() installs the filter again if the same dialog is shown once
            // more.
            watched->removeEventFilter(this);
        }
        return false;
    }
};

HideWatcher* hideWatcher()
{
    static auto* watcher = new HideWatcher;
    return watcher;
}

void startWaiting(QWidget* w)
{
    auto& s = state();
    Waiting x;
    x.widget = w;
    x.since.start();
    s.waiting.push_back(x);
    w->installEventFilter(hideWatcher());
}

void poll()
{
    ModalState& s = state();
    // Both lists are swept before an iterator into s.waiting is taken below, since erasing would
    // invalidate it.
    std::erase_if(s.handled, [](const QPointer<QWidget>& p) { return !p || !p->isVisible(); });
    std::erase_if(s.waiting, [](const Waiting& w) { return !w.widget || !w.widget->isVisible(); });

    // With nested dialogs this is the topmost one; those beneath it get their turn once it has
    // closed.
    QWidget* w = QApplication::activeModalWidget();
    if (!w || !w->isVisible()) return;
    auto waiting = std::find_if(s.waiting.begin(), s.waiting.end(),
                                [w](const Waiting& x) { return x.widget == w; });
    const bool progress = qobject_cast<QProgressDialog*>(w) != nullptr;

    if (!contains(s.handled, w)) {
        const QString title = w->windowTitle();
        for (auto it = s.pending.begin(); it != s.pending.end(); ++it) {
            // An answer that does not fit stays queued and the next one is tried. With answers for
            // "Save" and for no title queued, a dialog titled "Open" takes the second.
            const bool matches = it->title.isEmpty() ? !progress : it->title == title;
            if (!matches) continue;
            // Moved out and erased before the call, because the handler may queue another answer
            // or clear the queue, which would invalidate the iterator.
            ModalHandler handler = std::move(it->handler);
            s.pending.erase(it);
            s.seen.push_back(describe(w, true));
            // Entered before the handler runs: accepting the dialog hides it, and the hide filter
            // then removes the entry again.
            s.handled.emplace_back(w);
            // The old entry goes, so the time-out counts afresh from the answer.
            if (waiting != s.waiting.end()) s.waiting.erase(waiting);
            // A handler that leaves its dialog open is still bounded by the time-out.
            startWaiting(w);
            if (handler) handler(w);
            return;
        }
    }
    if (progress) return;
    if (waiting == s.waiting.end()) {
        startWaiting(w);
        return;
    }
    if (waiting->since.elapsed() < s.timeoutMs) return;
    // If the dialog survives dismiss(), the next poll finds no entry and starts a new wait.
    s.waiting.erase(waiting);
    // An answered dialog that stayed open already has its record, so it is dismissed without a
    // second one.
    if (!contains(s.handled, w)) {
        s.seen.push_back(describe(w, false));
        s.handled.emplace_back(w);
    }
    dismiss(w);
}

} // namespace

void startModalWatcher()
{
    ModalState& s = state();
    // The pointer is null again once the application that owned the timer is gone, so the next
    // application gets a timer of its own.
    if (s.timer || !qApp) return;
    auto* timer = new QTimer(qApp);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [] { poll(); });
    timer->start();
    s.timer = timer;
}

void answerNextModal(ModalHandler handler, const QString& windowTitle)
{
    startModalWatcher();
    state().pending.push_back({std::move(handler), windowTitle});
}

void acceptNextModal(const QString& windowTitle)
{
    answerNextModal(
        [](QWidget* w) {
            if (auto* dialog = qobject_cast<QDialog*>(w))
                dialog->accept();
            else
                w->close();
        },
        windowTitle);
}

void rejectNextModal(const QString& windowTitle)
{
    answerNextModal([](QWidget* w) { dismiss(w); }, windowTitle);
}

void clickNextMessageBox(QMessageBox::StandardButton button, const QString& windowTitle)
{
    answerNextModal(
        [button](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            QAbstractButton* b = box ? box->button(button) : nullptr;
            if (b)
                b->click();
            else
                dismiss(w);
        },
        windowTitle);
}

std::vector<SeenModal> seenModals() { return state().seen; }

int pendingModalAnswers() { return static_cast<int>(state().pending.size()); }

void clearModals()
{
    // The handled and waiting lists stay, since they describe dialogs that may still be on screen.
    state().pending.clear();
    state().seen.clear();
}

void setUnansweredModalTimeout(int ms) { state().timeoutMs = ms; }

// ---------------------------------------------------------------------------------------------

class UrlCatcher::Receiver : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.append(url); }
};

namespace {
const char* const kSchemes[] = {"file", "http", "https"};
}

UrlCatcher::UrlCatcher() : m_receiver(new Receiver)
{
    // Qt calls the slot by its name, so this text has to match Receiver::open, and Receiver needs
    // Q_OBJECT.
    for (const char* scheme : kSchemes)
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), m_receiver.get(), "open");
}

UrlCatcher::~UrlCatcher()
{
    // Runs while m_receiver still exists; the member is destroyed after this body.
    for (const char* scheme : kSchemes) QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

QList<QUrl> UrlCatcher::urls() const { return m_receiver->urls; }

} // namespace oxTestHost

#include "oxTestHostDialogs.moc"
