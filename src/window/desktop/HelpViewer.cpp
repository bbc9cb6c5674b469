/*
 * Finds the HTML counterpart of a help file and opens it as a local URL. helpFolders() lists the
 * search folders: those set by setHelpFolders(), or else the program's folder and the data
 * directories. findHelpDocument() takes the first of them holding the document, and WinHelp()
 * joins the two for HELP_CONTENTS requests. setUrlOpener() replaces the opener; with none set, the
 * desktop's default handler is used.
 */
#include "window/desktop/HelpViewer.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>

#ifndef QUARROW_DATA_DIR_FROM_BIN
#define QUARROW_DATA_DIR_FROM_BIN "../share/quarrow-server"
#endif

namespace desktop
{

namespace
{
QStringList& chosenFolders()
{
    static QStringList folders;
    return folders;
}

UrlOpener& currentOpener()
{
    static UrlOpener opener;
    return opener;
}

bool openUrl(const QUrl& url)
{
    return currentOpener() ? currentOpener()(url) : QDesktopServices::openUrl(url);
}
} // namespace

QStringList helpFolders()
{
    if (!chosenFolders().isEmpty()) return chosenFolders();
    const QString programDir = QCoreApplication::applicationDirPath();
    QStringList folders{
        programDir, QDir::cleanPath(programDir + u'/' + QStringLiteral(QUARROW_DATA_DIR_FROM_BIN)),
        QStringLiteral(QUARROW_DATA_DIR)};
    folders.removeDuplicates();
    return folders;
}

QStringList setHelpFolders(QStringList folders)
{
    // Returns the earlier choice so that callers can restore it; an empty list brings back the
    // default folders.
    QStringList previous = std::move(chosenFolders());
    chosenFolders() = std::move(folders);
    return previous;
}

QString findHelpDocument(const QString& helpFile, const QStringList& folders)
{
    // completeBaseName drops only the last suffix: "k3.v2.hlp" looks for "k3.v2.html".
    const QString document = QFileInfo(helpFile).completeBaseName() + QStringLiteral(".html");
    for (const QString& folder : folders) {
        if (folder.isEmpty()) continue;
        const QFileInfo candidate(QDir(folder), document);
        if (candidate.isFile()) return candidate.absoluteFilePath();
    }
    return {};
}

bool WinHelp(QWidget*, const QString& helpFile, unsigned command, quintptr)
{
    if (command != HELP_CONTENTS || helpFile.isEmpty()) return false;
    const QFileInfo file(helpFile);
    // A name that carries a path searches only its own folder, not the help folders.
    const bool bareName = !helpFile.contains(u'/');
    const QString document =
        findHelpDocument(helpFile, bareName ? helpFolders() : QStringList{file.path()});
    if (document.isEmpty()) return false;
    return openUrl(QUrl::fromLocalFile(document));
}

UrlOpener setUrlOpener(UrlOpener opener)
{
    UrlOpener previous = std::move(currentOpener());
    currentOpener() = std::move(opener);
    return previous;
}

} // namespace desktop
