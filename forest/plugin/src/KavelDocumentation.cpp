#include "KavelDocumentation.h"

#include "oxLog.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The private folder exists (made now or earlier) and is a directory owned by us that no one
// else can write into; a link, a foreign folder or a shared one is refused.
bool privateFolder(const QByteArray& path)
{
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Copies one embedded page into the private folder under the given name; logs `openError` or
// `writeError` and gives an empty text on failure.
QString writePageCopy(const QString& resourcePath, const QString& fileName, const QString& openError,
                      const QString& writeError)
{
    QFile resource(resourcePath);
    if (!resource.open(QIODevice::ReadOnly)) {
        oxLog::Error(openError);
        return {};
    }
    const auto writeFailed = [&writeError] { oxLog::Error(writeError); };
    // Qt answers an empty location when TMPDIR names a missing folder; the copy would land
    // in the root folder.
    const QString temp = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    if (temp.isEmpty()) return writeFailed(), QString();
    const QString folder = QDir(temp).filePath(QStringLiteral("kavel-%1").arg(::getuid()));
    if (!privateFolder(QFile::encodeName(folder))) return writeFailed(), QString();

    const QString target = folder + QLatin1Char('/') + fileName;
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

} // namespace

QString writeKavelManualCopy()
{
    return writePageCopy(QStringLiteral(":kavel/assets/documentation.pdf"), QStringLiteral("kavel_documentation.pdf"),
                         QStringLiteral("Failed to open Kavel PDF!"),
                         QStringLiteral("Failed to write temporary Kavel PDF!"));
}

QString writeKavelTutorialCopy()
{
    return writePageCopy(QStringLiteral(":kavel/assets/tutorial.html"), QStringLiteral("kavel_tutorial.html"),
                         QStringLiteral("Failed to open Kavel tutorial!"),
                         QStringLiteral("Failed to write temporary Kavel tutorial!"));
}
