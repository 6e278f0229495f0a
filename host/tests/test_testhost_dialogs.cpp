// The test host's answers to modal dialogs and its URL catcher, which every plug-in test uses.
#include "oxTestHost.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QProgressDialog>
#include <QTimer>

#include <gtest/gtest.h>

using namespace oxTestHost;

namespace {

// Checks how queued answers are matched to modal dialogs and how opened URLs are caught. A test
// queues its answer first, because exec() blocks until the dialog closes, and afterwards reads the
// result, the pending count and the list of dialogs seen. Queue, list and time-out are shared by
// all tests in the process, so the fixture clears or resets them around each one.
class ModalAnswers : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureApplication();
        clearModals();
    }
    void TearDown() override
    {
        clearModals();
        // One test shortens the time-out to 100. Resetting it here, which also happens after a
        // failed assertion, keeps later dialogs from being rejected too early.
        setUnansweredModalTimeout(20000);
    }
};

} // namespace

TEST_F(ModalAnswers, MessageBoxesAreAnsweredInQueueOrderWithTheirTexts)
{
    clickNextMessageBox(QMessageBox::No);
    // The first answer names no title and so fits the first box to appear; this one is tied to
    // "Second". The boxes therefore get No, then Yes, and the queue ends empty.
    clickNextMessageBox(QMessageBox::Yes, QStringLiteral("Second"));
    EXPECT_EQ(QMessageBox::question(nullptr, QStringLiteral("First"), QStringLiteral("Overwrite?")),
              QMessageBox::No);
    EXPECT_EQ(QMessageBox::question(nullptr, QStringLiteral("Second"), QStringLiteral("Sure?")),
              QMessageBox::Yes);
    EXPECT_EQ(pendingModalAnswers(), 0);
    const auto seen = seenModals();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].className, QStringLiteral("QMessageBox"));
    EXPECT_EQ(seen[0].windowTitle, QStringLiteral("First"));
    EXPECT_EQ(seen[0].text, QStringLiteral("Overwrite?"));
    EXPECT_TRUE(seen[1].answered);
}

TEST_F(ModalAnswers, AButtonTheBoxLacksRejectsIt)
{
    clickNextMessageBox(QMessageBox::Yes);
    EXPECT_EQ(QMessageBox::information(nullptr, QStringLiteral("Info"), QStringLiteral("Done")),
              QMessageBox::Ok); // an Ok-only box answers its escape button
}

TEST_F(ModalAnswers, DialogsAreAcceptedRejectedOrDrivenByTheHandler)
{
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("Parameters"));
    acceptNextModal(QStringLiteral("Parameters"));
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    rejectNextModal();
    EXPECT_EQ(dialog.exec(), QDialog::Rejected); // the same dialog shown again is answered again

    answerNextModal([](QWidget* w) {
        auto* input = qobject_cast<QInputDialog*>(w);
        // A failed ASSERT_NE leaves only this handler, not the test, so the returned text and ok
        // are checked outside as well.
        ASSERT_NE(input, nullptr);
        input->setTextValue(QStringLiteral("typed"));
        input->accept();
    });
    bool ok = false;
    EXPECT_EQ(QInputDialog::getText(nullptr, QStringLiteral("Name"), QStringLiteral("Name:"),
                                    QLineEdit::Normal, QString(), &ok),
              QStringLiteral("typed"));
    EXPECT_TRUE(ok);
}

TEST_F(ModalAnswers, AnAnswerWaitsForItsTitleAndProgressDialogsAreLeftAlone)
{
    QProgressDialog progress(QStringLiteral("Working"), QStringLiteral("Cancel"), 0, 10);
    // Being application-modal and already open, this dialog could be mistaken for one that awaits
    // an answer.
    progress.setWindowModality(Qt::ApplicationModal);
    progress.setWindowTitle(QStringLiteral("Progress"));
    progress.show();
    acceptNextModal(QStringLiteral("Later"));
    QDialog later;
    later.setWindowTitle(QStringLiteral("Later"));
    // exec() would block here, so the dialog is opened from a timer once the loop below runs. Its
    // 400 ms leave time for the dialog to open at 50 ms and be accepted.
    QTimer::singleShot(50, &later, [&] { later.exec(); });
    QEventLoop loop;
    QTimer::singleShot(400, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_TRUE(progress.isVisible());
    EXPECT_FALSE(progress.wasCanceled());
    EXPECT_EQ(later.result(), QDialog::Accepted);
    EXPECT_EQ(pendingModalAnswers(), 0);
}

TEST_F(ModalAnswers, AnUnansweredDialogIsRejectedAfterTheTimeOut)
{
    setUnansweredModalTimeout(100);
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("Forgotten"));
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    const auto seen = seenModals();
    ASSERT_EQ(seen.size(), 1u);
    // A dialog closed by the time-out is still listed, but as unanswered, so a test can tell it
    // from one rejected on request.
    EXPECT_FALSE(seen[0].answered);
    EXPECT_EQ(seen[0].windowTitle, QStringLiteral("Forgotten"));
}

TEST(UrlCatcher, CatchesOpenedUrlsWhileItLives)
{
    ensureApplication();
    {
        UrlCatcher catcher;
        EXPECT_TRUE(QDesktopServices::openUrl(QUrl::fromLocalFile(QStringLiteral("/tmp/manual.pdf"))));
        // File and web addresses must both reach the catcher, which keeps them in the order they
        // were opened.
        EXPECT_TRUE(QDesktopServices::openUrl(QUrl(QStringLiteral("https://example.invalid/"))));
        ASSERT_EQ(catcher.urls().size(), 2);
        EXPECT_EQ(catcher.urls()[0].toLocalFile(), QStringLiteral("/tmp/manual.pdf"));
    }
}
