#pragma once
// Notes on the expert parameters, with the literature behind them.

#include <QDialog>

class Ui_oxKavelExpertDlg;

class oxKavelExpertDlg : public QDialog {
    Q_OBJECT

public:
    explicit oxKavelExpertDlg(QWidget* parent = nullptr);
    ~oxKavelExpertDlg() override;

private:
    Ui_oxKavelExpertDlg* ui;
};
