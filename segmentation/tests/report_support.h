// Marks, headers and model fixtures shared by the validation report tests.
#pragma once

#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <ostream>

// Readable failure output for the report's text.
inline void PrintTo(const QString& s, std::ostream* os) { *os << s.toStdString(); }

namespace ravel::test {

inline const QString kPass = QStringLiteral("<span style=\"color: #2e7d32; font-weight: bold;\">&#10003;</span>");
inline const QString kFail = QStringLiteral("<span style=\"color: #b00020; font-weight: bold;\">&#10007;</span>");
inline const QString kWarn = QStringLiteral("<span style=\"color: #b36b00; font-weight: bold;\">&#9888;</span>");
inline const QString kPassed = QStringLiteral("<b><span style=\"color: #2e7d32;\">&#10003; Model validation PASSED</span></b>");
inline const QString kFailed = QStringLiteral("<b><span style=\"color: #b00020;\">&#10007; Model validation FAILED</span></b>");

inline QString report(const QString& header, const QStringList& lines) {
    return lines.isEmpty() ? header : header + "<br>" + lines.join("<br>");
}

// A model file in its own folder: a copy of a generated graph (or raw bytes), with an optional
// sidecar manifest beside it.
struct ModelFixture {
    QTemporaryDir dir;
    QString path;
    ModelFixture(const QString& name, const QByteArray& bytes, const QByteArray& sidecar = {}) {
        path = dir.path() + "/" + name;
        QFile f(path);
        if (f.open(QIODevice::WriteOnly)) f.write(bytes);
        if (!sidecar.isEmpty()) {
            QFile s(path + ".meta.json");
            if (s.open(QIODevice::WriteOnly)) s.write(sidecar);
        }
    }
    static QByteArray generated(const char* name) {
        QFile f(QString::fromStdString(modelPath(name)));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

}  // namespace ravel::test
