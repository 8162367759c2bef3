// The downloads model's file naming, apart from the model so that it is
// built and fuzzed on its own.

#include <sys/stat.h>

#include <QDir>
#include <QFile>

#include "ui/app/downloads/download_manager.h"

namespace tavelin::downloads {

namespace {

// Any directory entry counts, a dangling link too: nothing is ever written
// through a link someone put there.
bool entryExists(const QString& path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

}  // namespace

QString DownloadManager::safeName(const QString& suggestedName)
{
    const QStringList pieces = suggestedName.split(u'/', Qt::SkipEmptyParts);
    QString name = pieces.isEmpty() ? QString() : pieces.last();
    name.replace(u':', u'-');
    name = name.trimmed();
    if (name.isEmpty() || name.startsWith(u'.'))
        return QStringLiteral("download") + name;
    return name;
}

QString DownloadManager::freeURL(const QString& folder, const QString& name,
                                 const std::function<bool(const QString&)>& taken)
{
    const QDir dir(folder);
    const auto isFree = [&](const QString& path) { return !taken(path) && !entryExists(path); };
    if (const QString path = dir.filePath(name); isFree(path))
        return path;
    // The extension is what follows the last dot, unless the dot starts or
    // ends the name: ".profile" and "notes." have none.
    const qsizetype dot = name.lastIndexOf(u'.');
    const bool hasExtension = dot > 0 && dot < name.size() - 1;
    const QString base = hasExtension ? name.left(dot) : name;
    const QString extension = hasExtension ? name.mid(dot) : QString();
    for (std::uint64_t n = 2;; ++n) {
        const QString path = dir.filePath(base + u' ' + QString::number(n) + extension);
        if (isFree(path))
            return path;
    }
}

}  // namespace tavelin::downloads
