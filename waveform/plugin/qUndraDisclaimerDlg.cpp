/*
 * Builds the dialog that shows a logo beside a read-only rich text, above an OK/Cancel box, and
 * keeps the user's acceptance for the rest of the process. Callers go through showDisclaimerOnce,
 * which opens the dialog modally until it has been accepted and returns at once afterwards. The
 * constructor lets setupUi create the widgets, and setupUi in turn calls retranslateUi for the
 * texts. Qt parent links own the widgets; m_ui only points to them.
 */
#include "qUndraDisclaimerDlg.h"

#include "DialogButtons.h"

#include "oxMainAppInterface.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QTextEdit>
#include <QVBoxLayout>

void Ui::DisclaimerDialog::setupUi(QDialog* dialog)
{
    if (dialog->objectName().isEmpty()) dialog->setObjectName(QStringLiteral("DisclaimerDialog"));
    dialog->resize(1012, 352);
    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    // Starts without a parent and gets one from verticalLayout->addLayout below, which ties its
    // lifetime to the dialog.
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));

    logo = new QLabel(dialog);
    logo->setObjectName(QStringLiteral("logo"));
    logo->setMaximumSize(QSize(491, 302));
    logo->setPixmap(QPixmap(QStringLiteral(":/OX/plugin/qUndra/DisclaimerFWF.png")));
    logo->setScaledContents(true);
    horizontalLayout->addWidget(logo);

    DisclaimerTextEdit = new QTextEdit(dialog);
    DisclaimerTextEdit->setObjectName(QStringLiteral("DisclaimerTextEdit"));
    DisclaimerTextEdit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    DisclaimerTextEdit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    DisclaimerTextEdit->setReadOnly(true);
    DisclaimerTextEdit->setAcceptRichText(true);
    horizontalLayout->addWidget(DisclaimerTextEdit);
    verticalLayout->addLayout(horizontalLayout);

    buttonBox = undra::addOkCancelButtonBox(dialog, verticalLayout);

    // Comes last because retranslateUi dereferences logo and DisclaimerTextEdit, which are null
    // until the lines above have created them.
    retranslateUi(dialog);
}

void Ui::DisclaimerDialog::retranslateUi(QDialog* dialog)
{
    dialog->setWindowTitle(QCoreApplication::translate("DisclaimerDialog", "Undra"));
    logo->setText(QString());
    DisclaimerTextEdit->setHtml(QCoreApplication::translate(
        "DisclaimerDialog",
        "<h1 align=\"center\">FWF</h1>"
        "<h3 align=\"center\">Full-WaveForm lidar processing</h3>"
        "<p>Development and code: the Ordalis waveform team.</p>"
        "<p>This work was funded by the Ordalis research programme on airborne and terrestrial "
        "full-waveform lidar.</p>"
        "<p>In cooperation with: OXC-GEO (geomatics institute), OXC-LIDAR (lidar laboratory) and "
        "OXC-ENV (environmental sciences institute).</p>"
        "<p>The results of these tools are provided as they are, without any warranty.</p>"));
}

qUndraDisclaimerDlg::qUndraDisclaimerDlg(QWidget* parent) : QDialog(parent), m_ui(new Ui::DisclaimerDialog)
{
    m_ui->setupUi(this);
}

qUndraDisclaimerDlg::~qUndraDisclaimerDlg()
{
    // Frees only the struct of pointers; the widgets are children of this dialog and go later, in
    // the QWidget base destructor.
    delete m_ui;
}

namespace {
bool g_disclaimerAccepted = false;
}

bool showDisclaimerOnce(oxMainAppInterface* app)
{
    if (g_disclaimerAccepted) return true;
    qUndraDisclaimerDlg dialog(app ? app->mainWindow() : nullptr);
    // Cancelling or closing the dialog leaves the flag false, so the next call asks again.
    g_disclaimerAccepted = (dialog.exec() == QDialog::Accepted);
    return g_disclaimerAccepted;
}
