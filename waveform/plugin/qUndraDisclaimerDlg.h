#pragma once
// The disclaimer and credits of the full-waveform plug-in, which the user accepts once per
// process before the first action runs.

#include <QDialog>

class QDialogButtonBox;
class QHBoxLayout;
class QLabel;
class QTextEdit;
class QVBoxLayout;
class oxMainAppInterface;

namespace Ui {
class DisclaimerDialog {
public:
    QVBoxLayout* verticalLayout = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QLabel* logo = nullptr;
    QTextEdit* DisclaimerTextEdit = nullptr;
    QDialogButtonBox* buttonBox = nullptr;

    void setupUi(QDialog* dialog);
    void retranslateUi(QDialog* dialog);
};
} // namespace Ui

class qUndraDisclaimerDlg : public QDialog {
    Q_OBJECT
public:
    explicit qUndraDisclaimerDlg(QWidget* parent = nullptr);
    ~qUndraDisclaimerDlg() override;

private:
    Ui::DisclaimerDialog* m_ui;
};

// True once the disclaimer has been accepted in this process; shows it (modal, on the main
// window when there is an application) until then.
bool showDisclaimerOnce(oxMainAppInterface* app);
