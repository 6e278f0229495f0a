#pragma once
// The parameter dialog of a forest-inventory run: fields configured and checked from the
// parameter descriptors, the report path and its overwrite question, the computing state that
// locks the dialog while a worker runs, the log pane that the algorithm library writes into,
// and the help pages (manual, tutorial, expert notes).

#include "KavelParameters.h"

#include <kavel/params.hpp>

#include <QDialog>
#include <QSet>
#include <QStringList>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class QCloseEvent;
class QLineEdit;
class Ui_oxKavelDlg;
namespace spdlog {
class logger;
}

class oxKavelDlg : public QDialog {
    Q_OBJECT

public:
    // The name list must outlive the dialog.
    oxKavelDlg(QWidget* parent, const QStringList& scalarFieldNames);
    ~oxKavelDlg() override;

    libkavel::Params getParams() const;
    // No value when the heights are to be normalised by the run; else the chosen field (UTF-8).
    std::optional<std::string> getZ0FieldName() const;
    // The report path without extension (output directory / cloud name without extension), or
    // no value when a report of that name exists and the user declines to overwrite it.
    std::optional<std::filesystem::path> prepareOutputFile(const QString& cloudName);
    void setComputing(bool computing);
    bool isComputing() const { return m_computing; }

    // Closing, accepting or rejecting is refused while a run is in progress: the run's finish
    // handler and the worker's log lines still need this dialog.
    void reject() override;
    void done(int result) override;

    Ui_oxKavelDlg* form() const { return ui; }

Q_SIGNALS:
    void computeRequested();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void configureFields();
    void chooseOutputDirectory();
    void onComputeClicked();
    void validateField();
    void openTutorial();
    void openDocumentation();
    void showExpertInfo();
    void createLogger();

    template <class W>
    W* widget(const QString& name) const;

    const QStringList& m_scalarFieldNames;
    ParameterIndex m_parameters;
    QSet<QLineEdit*> m_invalidFields;
    bool m_computing = false;
    Ui_oxKavelDlg* ui = nullptr;
};
