// The plug-in loaded from its module as the host loads it, with a recording main application
// and a temporary settings store; answers for the run's dialog; access to the seams of the
// tests' build of the module (the shipped module exports none).
#pragma once

#include "seams.h"
#include "test_support.h"

#include <oxColorScale.h>
#include <oxPointCloud.h>
#include <oxStdPluginInterface.h>
#include <oxTestHost.h>

#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>

namespace qravel_test {

// The seams of the loaded module (the tests' build exports them by a C name), or null.
inline ravel::plugin::Seams* moduleSeams() {
    void* handle = dlopen(QRAVEL_PLUGIN_FILE, RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) return nullptr;
    auto get = reinterpret_cast<ravel::plugin::Seams* (*)()>(dlsym(handle, "qRavelSeams"));
    ravel::plugin::Seams* s = get ? get() : nullptr;
    dlclose(handle);  // the plug-in loader keeps the module loaded
    return s;
}

struct RunChoices {
    QString model;
    int mode = 1;       // CPU only: no probe unless a test asks for one
    int batchSize = 1;  // no calibration unless a test asks for it
};

class PluginFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(settings.isValid());
        loaded = std::make_unique<oxTestHost::LoadedPlugin>(QStringLiteral(QRAVEL_PLUGIN_FILE));
        ASSERT_TRUE(loaded->isLoaded()) << loaded->errorString().toStdString();
        plugin = loaded->standard();
        ASSERT_NE(plugin, nullptr);
        seams = moduleSeams();
        if (shippedModule)
            EXPECT_EQ(seams, nullptr) << "the shipped module exports its seams";
        else
            ASSERT_NE(seams, nullptr);
        app = std::make_unique<oxTestHost::RecordingMainApp>();
        oxTestHost::clearModals();
    }
    void TearDown() override {
        EXPECT_EQ(oxTestHost::pendingModalAnswers(), 0);
        oxTestHost::clearModals();
        loaded.reset();  // unloads the module: the next test starts from a fresh one
        app.reset();
        oxColorScalesManager::GetUniqueInstance()->clear();
    }

    QAction* attachAndGetAction() {
        plugin->attachApplication(app.get());
        return plugin->pluginActions().front();
    }
    // Adopts the clouds, selects them and triggers the action.
    void run(const std::vector<oxPointCloud*>& clouds) {
        std::vector<oxHObject*> selection;
        for (oxPointCloud* c : clouds) {
            app->adopt(c);
            selection.push_back(c);
        }
        app->setSelection(selection);
        QAction* action = attachAndGetAction();
        plugin->selectionChanged(app->selectedEntities());
        action->trigger();
    }
    // Queues the answer of the run's dialog: model, mode, batch size, then Apply.
    static void answerDialog(const RunChoices& choices) {
        oxTestHost::answerNextModal(
            [choices](QWidget* w) {
                auto* path = w->findChild<QLineEdit*>(QStringLiteral("modelPath"));
                path->setText(choices.model);
                Q_EMIT path->editingFinished();
                w->findChild<QComboBox*>(QStringLiteral("executionMode"))->setCurrentIndex(choices.mode);
                w->findChild<QSpinBox*>(QStringLiteral("patchBatchSize"))->setValue(choices.batchSize);
                w->findChild<QPushButton*>(QStringLiteral("applyButton"))->click();
            },
            QStringLiteral("Apply Semantic Segmentation Model"));
    }
    QStringList lines(int level = -1) const {
        QStringList out;
        for (const auto& l : app->console)
            if (level < 0 || l.level == level) out << l.text;
        return out;
    }
    // The transcript as "<level> <text>" lines.
    QStringList transcript() const {
        QStringList out;
        for (const auto& l : app->console) out << QString::number(l.level) + QLatin1Char(' ') + l.text;
        return out;
    }

    // Set by suites that load the shipped module, which has no seams to offer.
    bool shippedModule = false;
    oxTestHost::TempSettingsStore settings;
    std::unique_ptr<oxTestHost::LoadedPlugin> loaded;
    oxStdPluginInterface* plugin = nullptr;
    ravel::plugin::Seams* seams = nullptr;
    std::unique_ptr<oxTestHost::RecordingMainApp> app;
};

}  // namespace qravel_test
