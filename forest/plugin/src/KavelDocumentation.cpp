#include "KavelDocumentation.h"

#include "oxLog.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#ifndef KAVEL_TUTORIAL_PAGE
#define KAVEL_TUTORIAL_PAGE ""
#endif

namespace {

bool writeFailed()
{
    return oxLog::Error(QStringLiteral("Failed to write temporary Kavel PDF!"));
}

// The private folder exists (made now or earlier) and is a directory owned by us that no one
// else can write into; a link, a foreign folder or a shared one is refused.
bool privateFolder(const QByteArray& path)
{
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

QString writeKavelManualCopy()
{
    QFile resource(QStringLiteral(":kavel/assets/documentation.pdf"));
    if (!resource.open(QIODevice::ReadOnly)) {
        oxLog::Error(QStringLiteral("Failed to open Kavel PDF!"));
        return {};
    }
    // Qt answers an empty location when TMPDIR names a missing folder; the copy would land
    // in the root folder.
    const QString temp = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    if (temp.isEmpty()) return writeFailed(), QString();
    const QString folder = QDir(temp).filePath(QStringLiteral("kavel-%1").arg(::getuid()));
    if (!privateFolder(QFile::encodeName(folder))) return writeFailed(), QString();

    const QString target = folder + QLatin1Char('/') + QStringLiteral("kavel_documentation.pdf");
    // QSaveFile writes through a link at the final name; only we can write into the folder,
    // so anything there that is not a plain file is ours to remove first.
    const QByteArray nativeTarget = QFile::encodeName(target);
    struct stat st {};
    if (::lstat(nativeTarget.constData(), &st) == 0 && !S_ISREG(st.st_mode)
        && ::unlink(nativeTarget.constData()) != 0)
        return writeFailed(), QString();

    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly)) return writeFailed(), QString();
    const QByteArray content = resource.readAll();
    if (out.write(content) != content.size() || !out.commit()) return writeFailed(), QString();
    return target;
}

QUrl kavelTutorialUrl()
{
    return QUrl(QStringLiteral(KAVEL_TUTORIAL_PAGE), QUrl::TolerantMode);
}
