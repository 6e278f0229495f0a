// The progress dialog as the core library's callback, from its own thread and from workers.
#include "oxProgressDialog.h"
#include "oxTestHost.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QPushButton>

#include <thread>

namespace {

TEST(ProgressDialog, UpdatesFromAnyThreadAndMirrorsCancel)
{
    oxTestHost::ensureApplication();
    oxProgressDialog dlg(true, nullptr);
    EXPECT_FALSE(dlg.isVisible());
    dlg.setMethodTitle("FWF");
    dlg.setInfo("Projecting the waveforms...");
    dlg.start();
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(dlg.windowTitle(), "FWF");
    EXPECT_EQ(dlg.labelText(), "Projecting the waveforms...");

    dlg.update(12.7f);
    EXPECT_EQ(dlg.value(), 12);

    std::thread worker([&] { dlg.update(40.f); });
    worker.join();
    EXPECT_EQ(dlg.value(), 12); // queued to the dialog's thread
    QCoreApplication::processEvents();
    EXPECT_EQ(dlg.value(), 40);

    bool cancelSeen = false;
    auto* button = dlg.findChild<QPushButton*>();
    ASSERT_NE(button, nullptr);
    button->click(); // the user's Cancel
    std::thread checker([&] { cancelSeen = dlg.isCancelRequested(); });
    checker.join();
    EXPECT_TRUE(cancelSeen);
    dlg.start(); // a new run clears the request
    EXPECT_FALSE(dlg.isCancelRequested());
    dlg.stop();
    EXPECT_FALSE(dlg.isVisible());
}

TEST(ProgressDialog, AnIdleNewDialogDoesNotShowItself)
{
    // Plug-ins create the dialog before their own modal parameter dialog and use it only
    // afterwards; an application-modal dialog popping up in between would block theirs.
    oxTestHost::ensureApplication();
    oxProgressDialog dlg(true, nullptr);
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_FALSE(dlg.isCancelRequested());
    dlg.update(0.f); // the first progress shows it, as any Qt progress dialog
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(dlg.value(), 0);
}

TEST(ProgressDialog, NormalizedProgressDrivesTheDialog)
{
    oxTestHost::ensureApplication();
    oxProgressDialog dlg(true, nullptr);
    dlg.start();
    OXCoreLib::NormalizedProgress progress(&dlg, 200, 100);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(progress.oneStep());
    EXPECT_EQ(dlg.value(), 50);
    dlg.cancel();
    EXPECT_FALSE(progress.oneStep());
}

TEST(HostResources, RasterGridImageIsCompiledIn)
{
    oxTestHost::ensureApplication();
    QImage img(QStringLiteral(":/OX/images/raster_grid.jpg"));
    EXPECT_FALSE(img.isNull());
    EXPECT_EQ(img.width(), 128);
}

} // namespace
