#pragma once
// The OK/Cancel row the plug-in's forms end with, wired to accept and reject.

#include <QBoxLayout>
#include <QDialog>
#include <QDialogButtonBox>

namespace undra {

inline QDialogButtonBox* addOkCancelButtonBox(QDialog* dialog, QBoxLayout* layout)
{
    auto* box = new QDialogButtonBox(dialog);
    box->setObjectName(QStringLiteral("buttonBox"));
    box->setOrientation(Qt::Horizontal);
    box->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    layout->addWidget(box);
    QObject::connect(box, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return box;
}

} // namespace undra
