#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>

class QWidget;

namespace desktop
{

// Help commands the program uses: show the contents topic.
inline constexpr unsigned HELP_CONTENTS = 3;

// Opens help file `helpFile` in the desktop's viewer. A bare name is looked for in the help
// folders; a name with a folder only there. The document opened is the file's HTML edition: the
// same base name with ".html". Returns whether a document was found and handed to the viewer;
// nothing is ever shown to the operator on failure.
bool WinHelp(QWidget* window, const QString& helpFile, unsigned command, quintptr data);

// The HTML edition of `helpFile` in the first of `folders` that holds it, or an empty string.
QString findHelpDocument(const QString& helpFile, const QStringList& folders);

// Where bare help file names are looked for, in order: beside the program, the data folder of
// an installation relative to the program, the data folder the program was built for.
QStringList helpFolders();
// Replaces the folders (tests); an empty list restores the default. Returns the previous list.
QStringList setHelpFolders(QStringList folders);

// Hands a document to the desktop's default viewer; replaceable so tests can record it.
using UrlOpener = std::function<bool(const QUrl& url)>;
UrlOpener setUrlOpener(UrlOpener opener);

} // namespace desktop
