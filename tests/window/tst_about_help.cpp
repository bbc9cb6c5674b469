// Help: the menu entry opens the program's help document in the desktop's viewer, and the
// document answers the operator's questions, every message included.
#include "Recorders.h"
#include "window/desktop/HelpViewer.h"
#include "window/frmMain.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocumentFragment>

namespace
{
// Creates parent folders first, so a path such as "b/quarrowserver.html" under a temporary root
// works. A QVERIFY failure here returns only from this helper; the failure is still recorded for
// the test.
void write(const QString& path, const QByteArray& content = "<html></html>")
{
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The QFile is closed when it goes out of scope, so the content is on disk before the caller
    // looks for it.
    file.write(content);
}

// Records what would be handed to the desktop's viewer.
class ViewerRecorder
{
public:
    // opens is what the fake reports back, which lets a test act out a viewer that fails to open
    // the document.
    explicit ViewerRecorder(bool opens = true)
    {
        // setUrlOpener returns the opener it replaced. The destructor puts it back, so the
        // recorder's lifetime bounds its override.
        m_previous = desktop::setUrlOpener([this, opens](const QUrl& url) {
            urls << url;
            return opens;
        });
    }
    ~ViewerRecorder() { desktop::setUrlOpener(std::move(m_previous)); }
    QList<QUrl> urls;

private:
    desktop::UrlOpener m_previous;
};

// Chooses the help folders for one test.
class FolderOverride
{
public:
    // The same save-and-restore pattern: setHelpFolders hands back the previous list, and the
    // destructor restores it.
    explicit FolderOverride(const QStringList& folders)
        : m_previous(desktop::setHelpFolders(folders))
    {
    }
    ~FolderOverride() { desktop::setHelpFolders(m_previous); }

private:
    QStringList m_previous;
};

// Reduces the shipped document to plain text with whitespace collapsed, so a message split across
// HTML lines or tags still matches a single-spaced phrase. Returns an empty string if the file
// cannot be opened.
QString documentText()
{
    QFile file(QFINDTESTDATA("../../docs/quarrowserver.html"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QTextDocumentFragment::fromHtml(QString::fromUtf8(file.readAll()))
        .toPlainText()
        .simplified();
}
} // namespace

class AboutHelpTest : public QObject
{
    Q_OBJECT
private slots:
    void menuOpensTheDocumentAtItsContents();
    void missingDocumentShowsNothing_data();
    void missingDocumentShowsNothing();
    void documentIsLookedForInOrder_data();
    void documentIsLookedForInOrder();
    void nameWithAFolderIsLookedForThereOnly();
    void onlyTheContentsCommandOpensAnything();
    void defaultFoldersStartBesideTheProgram();
    void buildPutsTheDocumentBesideTheProgram();
    void documentExplainsEveryMessage_data();
    void documentExplainsEveryMessage();
    void documentListsNoMessageNeverShown_data();
    void documentListsNoMessageNeverShown();
    void documentCoversSetupTopics_data();
    void documentCoversSetupTopics();
};

void AboutHelpTest::menuOpensTheDocumentAtItsContents()
{
    QTemporaryDir data;
    QVERIFY(data.isValid());
    const QString document = data.filePath(QStringLiteral("quarrowserver.html"));
    write(document);
    const FolderOverride folders({data.path()});
    ViewerRecorder viewer;
    MessageRecorder messages;
    frmMain window;

    window.mnuQuarrowHelp->trigger();

    QCOMPARE(viewer.urls, QList<QUrl>{QUrl::fromLocalFile(document)});
    // The document is opened at its start, with no anchor in the URL.
    QVERIFY(!viewer.urls.first().hasFragment());
    QVERIFY(messages.messages.isEmpty());
}

void AboutHelpTest::missingDocumentShowsNothing_data()
{
    // An empty file name means nothing is written, leaving the help folder empty.
    QTest::addColumn<QString>("file"); // what the help folder holds
    QTest::addColumn<bool>("viewerOpens");
    QTest::addColumn<int>("handedToViewer");
    QTest::newRow("empty folder") << QString() << true << 0;
    // Only a file named exactly quarrowserver.html is ever handed to the viewer, so a lone .hlp
    // file gives it nothing.
    QTest::newRow("only the old-style help file") << "quarrowserver.hlp" << true << 0;
    // The document is found and handed over once; the viewer's failure still raises no message
    // box.
    QTest::newRow("viewer fails") << "quarrowserver.html" << false << 1;
}

void AboutHelpTest::missingDocumentShowsNothing()
{
    QFETCH(QString, file);
    QFETCH(bool, viewerOpens);
    QFETCH(int, handedToViewer);
    QTemporaryDir data;
    QVERIFY(data.isValid());
    if (!file.isEmpty()) write(data.filePath(file));
    const FolderOverride folders({data.path()});
    ViewerRecorder viewer(viewerOpens);
    MessageRecorder messages;
    frmMain window;

    window.mnuQuarrowHelp->trigger();

    // Every row also requires that no message box appears, whatever the outcome.
    QCOMPARE(viewer.urls.size(), handedToViewer);
    QVERIFY(messages.messages.isEmpty());
}

void AboutHelpTest::documentIsLookedForInOrder_data()
{
    QTest::addColumn<QStringList>("holders"); // folders (by index name) that hold the document
    QTest::addColumn<QString>("expected");    // folder name expected, empty for none
    // "b" wins over "c" because folders are searched in list order. "a" never wins, because it
    // holds only a directory with the document's name.
    QTest::newRow("first of several") << QStringList{"b", "c"} << "b";
    QTest::newRow("last") << QStringList{"c"} << "c";
    QTest::newRow("none") << QStringList{} << QString();
}

void AboutHelpTest::documentIsLookedForInOrder()
{
    QFETCH(QStringList, holders);
    QFETCH(QString, expected);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QStringList folders;
    for (const char* name : {"a", "b", "c"})
        folders << root.filePath(QString::fromLatin1(name));
    // A folder that merely carries the document's name is passed over.
    QVERIFY(QDir().mkpath(root.filePath(QStringLiteral("a/quarrowserver.html"))));
    for (const QString& holder : holders)
        write(root.filePath(holder + QStringLiteral("/quarrowserver.html")));

    // Asked for the .hlp name, findHelpDocument answers with the path of the .html file of the
    // same base name, or an empty string when no folder holds it as a file.
    const QString found = desktop::findHelpDocument(QStringLiteral("quarrowserver.hlp"), folders);
    QCOMPARE(found, expected.isEmpty()
                        ? QString()
                        : root.filePath(expected + QStringLiteral("/quarrowserver.html")));
}

void AboutHelpTest::nameWithAFolderIsLookedForThereOnly()
{
    // Two folders: one is set as the help folders, the other is named in the path passed to
    // WinHelp.
    QTemporaryDir inFolders, named;
    QVERIFY(inFolders.isValid() && named.isValid());
    write(inFolders.filePath(QStringLiteral("guide.html")));
    const FolderOverride folders({inFolders.path()});
    ViewerRecorder viewer;

    // The name carries its own folder, which holds no guide.html yet. The copy in the help folders
    // is ignored, so the call returns false and nothing is handed to the viewer.
    QVERIFY(!desktop::WinHelp(nullptr, named.filePath(QStringLiteral("guide.hlp")),
                              desktop::HELP_CONTENTS, 1));
    QVERIFY(viewer.urls.isEmpty());

    write(named.filePath(QStringLiteral("guide.html")));
    // Once the named folder holds the document, that copy is the one opened.
    QVERIFY(desktop::WinHelp(nullptr, named.filePath(QStringLiteral("guide.hlp")),
                             desktop::HELP_CONTENTS, 1));
    QCOMPARE(viewer.urls,
             QList<QUrl>{QUrl::fromLocalFile(named.filePath(QStringLiteral("guide.html")))});
}

void AboutHelpTest::onlyTheContentsCommandOpensAnything()
{
    QTemporaryDir data;
    QVERIFY(data.isValid());
    write(data.filePath(QStringLiteral("quarrowserver.html")));
    const FolderOverride folders({data.path()});
    ViewerRecorder viewer;
    // Although the document exists, a command other than HELP_CONTENTS returns false without
    // touching the viewer, and so does an empty file name on the next line.
    QVERIFY(!desktop::WinHelp(nullptr, QStringLiteral("quarrowserver.hlp"), 2, 0));
    QVERIFY(!desktop::WinHelp(nullptr, QString(), desktop::HELP_CONTENTS, 1));
    QVERIFY(viewer.urls.isEmpty());
}

void AboutHelpTest::defaultFoldersStartBesideTheProgram()
{
    // The built-in list, since no FolderOverride is active here.
    const QStringList folders = desktop::helpFolders();
    QVERIFY(folders.size() >= 2);
    QCOMPARE(folders.first(), QCoreApplication::applicationDirPath());
    // QUARROW_DATA_DIR is a build-time macro, and the list must end with it.
    QCOMPARE(folders.last(), QStringLiteral(QUARROW_DATA_DIR));
    QVERIFY(QStringLiteral(QUARROW_DATA_DIR).endsWith(QStringLiteral("/quarrow-server")));
    // An installed tree moved as a whole: the data folder relative to the program.
    QVERIFY2(folders.contains(QDir::cleanPath(QCoreApplication::applicationDirPath() +
                                              QStringLiteral("/../share/quarrow-server"))),
             qPrintable(folders.join(u' ')));
}

void AboutHelpTest::buildPutsTheDocumentBesideTheProgram()
{
    // Tests are built next to the program's folder; Help works from a build without installing.
    const QString beside =
        QCoreApplication::applicationDirPath() + QStringLiteral("/../src/quarrowserver.html");
    // Compared byte for byte, so a copy that is out of date with docs fails as well as a missing
    // one.
    QFile copy(beside);
    QFile source(QFINDTESTDATA("../../docs/quarrowserver.html"));
    QVERIFY2(copy.open(QIODevice::ReadOnly), qPrintable(beside));
    QVERIFY(source.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), source.readAll());
}

void AboutHelpTest::documentExplainsEveryMessage_data()
{
    QTest::addColumn<QString>("text");
    // simplified() strips the leading and trailing spaces of these fragments. Each must then
    // appear in the document as a bare phrase, matching the document's collapsed whitespace.
    const char* const messages[] = {
        // Serial error report.
        "Port is already open. Close other applications using COM ",
        "Lock file ",
        " names process ",
        " names no process: remove it if no program uses the port",
        "Invalid COM port number. Select another COM port",
        "Port is closed. Be sure you are connected to the K3",
        "Serial port error ",
        // Opening the port.
        "K3 is connected and communicating at: ",
        "Unable to communicate with K3",
        "AutoInf has been set to AI0 (AutoInf Off)",
        // The client connection.
        "iPhone Client has closed TCP connection.",
        "Socket Error ",
        "Not connected to K3. Restart Server and Open Port. Then tap Connect in Corvane.",
        // Settings window.
        "Please connect to the K3 before loading this form.",
        // Serial line events.
        "Change detected in Clear To Send (CTS) line",
        "Change detected in Data Set Ready (DSR) line",
        "Change detected in the Carrier Detect (CD) line",
        "Change in the Ring Indicator",
        "A Break was received",
        "Framing error",
        "Data was lost",
        "Receive buffer overflow",
        "Parity error",
        // About box.
        "System Information Is Unavailable At This Time",
        // Box titles.
        "Serial Port Error",
        "K3 Status",
        "AutoInf Status",
        "Disconnected",
        "Serial Port Status",
    };
    // The message itself names the row, so a failing row shows which text is missing.
    for (const char* message : messages)
        QTest::newRow(message) << QString::fromLatin1(message).simplified();
}

void AboutHelpTest::documentExplainsEveryMessage()
{
    QFETCH(QString, text);
    // Static: the document is read and converted once per test function and reused by every row.
    static const QString document = documentText();
    QVERIFY(!document.isEmpty());
    // Case-sensitive, unlike the topics check, so the document must quote each message with the
    // capitalisation shown.
    QVERIFY2(document.contains(text), qPrintable(text));
}

void AboutHelpTest::documentListsNoMessageNeverShown_data()
{
    QTest::addColumn<QString>("text");
    // Byte 26 passes as data, the output queue has no limit to report, and a POSIX port has no
    // device control block: the serial layer raises none of these events.
    for (const char* message : {"EOF character detected in input stream", "Transmit buffer full",
                                "Unexpected error retrieving DCB"})
        QTest::newRow(message) << QString::fromLatin1(message);
}

void AboutHelpTest::documentListsNoMessageNeverShown()
{
    QFETCH(QString, text);
    static const QString document = documentText();
    QVERIFY(!document.isEmpty());
    // Case-insensitive, so no spelling of these phrases may appear anywhere in the document.
    QVERIFY2(!document.contains(text, Qt::CaseInsensitive), qPrintable(text));
}

void AboutHelpTest::documentCoversSetupTopics_data()
{
    QTest::addColumn<QString>("text");
    for (const char* topic :
         {"Serial Port Setup", "Server Startup", "Command Tester", "Monitor", "QUARROW_COM",
          "/dev/ttyUSB0", "/dev/ttyACM0", "/dev/ttyS0", "dialout", "2001", "firewall",
          "quarrow-server --simulate-radio", "quarrow-server --headless", "K3 Configuration",
          "Ctrl+H", "Ctrl+A", "Ctrl+C", "Ctrl+E"})
        QTest::newRow(topic) << QString::fromLatin1(topic);
}

void AboutHelpTest::documentCoversSetupTopics()
{
    QFETCH(QString, text);
    static const QString document = documentText();
    // No emptiness check here: when the document is missing, contains() on the empty text fails
    // each row instead.
    QVERIFY2(document.contains(text, Qt::CaseInsensitive), qPrintable(text));
}

QTEST_MAIN(AboutHelpTest)
#include "tst_about_help.moc"
