/*
 * Builds a dialog from its form, lets the button box accept it and deletes the form at the end.
 */
#include "oxKavelExpertDlg.h"

#include "ui_oxKavelExpertDlg.h"

oxKavelExpertDlg::oxKavelExpertDlg(QWidget* parent) : QDialog(parent), ui(new Ui_oxKavelExpertDlg)
{
    ui->setupUi(this);
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
}

oxKavelExpertDlg::~oxKavelExpertDlg()
{
    delete ui;
}
