// Installing: cmake --install of this build into a temporary prefix puts the programs, the
// service's units, its example settings, the man pages, the menu entry and its icon there, and
// the units start the installed service with options it accepts.
#include "Recorders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

namespace
{

const QString kUnitDir = QStringLiteral("lib/systemd/system");
const QString kIconDir = QStringLiteral("share/icons/hicolor");

QString readText(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

// Every value a key has in a unit, in order.
QStringList unitValues(const QString& unit, const QString& key)
{
    QStringList values;
    for (const QString& line : unit.split(QLatin1Char('\n')))
        if (line.startsWith(key + QLatin1Char('='))) values << line.mid(key.size() + 1);
    return values;
}

// NAME=value lines of an environment file, or of the unit's Environment= settings.
void addAssignments(QHash<QString, QString>& environment, const QString& text)
{
    for (const QString& assignment : text.split(QRegularExpression(QStringLiteral("\\s+")))) {
        const qsizetype equals = assignment.indexOf(QLatin1Char('='));
        if (equals > 0 && !assignment.startsWith(QLatin1Char('#')))
            environment.insert(assignment.left(equals), assignment.mid(equals + 1));
    }
}

QHash<QString, QString> environmentFile(const QString& path)
{
    QHash<QString, QString> environment;
    for (const QString& line : readText(path).split(QLatin1Char('\n')))
        if (!line.trimmed().startsWith(QLatin1Char('#'))) addAssignments(environment, line);
    return environment;
}

// ExecStart as systemd runs it: words split at blanks, each ${NAME} replaced by its value.
QStringList commandLine(const QString& execStart, const QHash<QString, QString>& environment)
{
    static const QRegularExpression variable(QStringLiteral("\\$\\{([A-Za-z_][A-Za-z0-9_]*)\\}"));
    QStringList words;
    for (QString word : execStart.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        QRegularExpressionMatch match;
        while ((match = variable.match(word)).hasMatch())
            word.replace(match.capturedStart(), match.capturedLength(),
                         environment.value(match.captured(1)));
        words << word;
    }
    return words;
}

} // namespace

class InstallTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void installsEveryFile_data();
    void installsEveryFile();
    void filledInFilesNameTheInstalledPlaces_data();
    void filledInFilesNameTheInstalledPlaces();
    void unitStartsTheInstalledService_data();
    void unitStartsTheInstalledService();
    void systemdAcceptsTheUnits_data();
    void systemdAcceptsTheUnits();
    void manPagesRenderWithoutWarnings_data();
    void manPagesRenderWithoutWarnings();
    void menuEntryFindsItsIconAtEverySize_data();
    void menuEntryFindsItsIconAtEverySize();
    void scalableIconIsPlainShapes();

private:
    QString installed(const QString& path) const { return m_prefix.filePath(path); }

    QTemporaryDir m_prefix;
};

void InstallTest::initTestCase()
{
    QVERIFY(m_prefix.isValid());
    QProcess install;
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(QStringLiteral(QUARROW_CMAKE_COMMAND),
                  {QStringLiteral("--install"), QStringLiteral(QUARROW_BUILD_DIR),
                   QStringLiteral("--prefix"), m_prefix.path()});
    QVERIFY(install.waitForFinished(60000));
    QVERIFY2(install.exitStatus() == QProcess::NormalExit && install.exitCode() == 0,
             install.readAll().constData());
}

void InstallTest::installsEveryFile_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("executable");
    QTest::newRow("window") << "bin/quarrow-server" << true;
    QTest::newRow("service") << "bin/quarrow-serverd" << true;
    QTest::newRow("unit for one radio") << kUnitDir + "/quarrow-server.service" << false;
    QTest::newRow("template unit") << kUnitDir + "/quarrow-server@.service" << false;
    QTest::newRow("example settings") << "share/quarrow-server/example.conf" << false;
    QTest::newRow("man page") << "share/man/man1/quarrow-server.1" << false;
    QTest::newRow("service's man page") << "share/man/man1/quarrow-serverd.1" << false;
    QTest::newRow("help") << "share/quarrow-server/quarrowserver.html" << false;
    QTest::newRow("menu entry") << "share/applications/quarrow-server.desktop" << false;
    QTest::newRow("scalable icon") << kIconDir + "/scalable/apps/quarrow-server.svg" << false;
}

void InstallTest::installsEveryFile()
{
    QFETCH(QString, path);
    QFETCH(bool, executable);
    const QFileInfo file(installed(path));
    QVERIFY2(file.isFile(), qPrintable(file.filePath()));
    QVERIFY(file.size() > 0);
    QCOMPARE(file.isExecutable(), executable);
    // systemd and man read these as any user.
    QVERIFY(file.permissions().testFlag(QFileDevice::ReadOther));
}

void InstallTest::filledInFilesNameTheInstalledPlaces_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    QTest::newRow("unit for one radio")
        << kUnitDir + "/quarrow-server.service" << installed(QStringLiteral("bin/quarrow-serverd"));
    QTest::newRow("template unit") << kUnitDir + "/quarrow-server@.service"
                                   << installed(QStringLiteral("bin/quarrow-serverd"));
    // The man pages' paths are checked as they read, below.
    QTest::newRow("man page") << "share/man/man1/quarrow-server.1" << QString();
    QTest::newRow("service's man page") << "share/man/man1/quarrow-serverd.1" << QString();
}

void InstallTest::filledInFilesNameTheInstalledPlaces()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    const QString text = readText(installed(path));
    QVERIFY(text.contains(expected));
    const QRegularExpressionMatch unfilled =
        QRegularExpression(QStringLiteral("@[A-Za-z_]+@")).match(text);
    QVERIFY2(!unfilled.hasMatch(), qPrintable(unfilled.captured()));
}

void InstallTest::unitStartsTheInstalledService_data()
{
    QTest::addColumn<QString>("unit");
    QTest::newRow("unit for one radio") << "quarrow-server.service";
    QTest::newRow("template unit") << "quarrow-server@.service";
}

// The unit's command line with its defaults and the example file's settings, as systemd would
// expand it. The radio, the TCP port and the address are replaced so that the run touches no
// real device and no port in use.
void InstallTest::unitStartsTheInstalledService()
{
    QFETCH(QString, unit);
    const QString text = readText(installed(kUnitDir + QLatin1Char('/') + unit));
    const QStringList execStart = unitValues(text, QStringLiteral("ExecStart"));
    QCOMPARE(execStart.size(), 1);

    QHash<QString, QString> environment;
    for (const QString& value : unitValues(text, QStringLiteral("Environment")))
        addAssignments(environment, value);
    static const QRegularExpression variable(QStringLiteral("\\$\\{([A-Za-z0-9_]+)\\}"));
    for (const QRegularExpressionMatch& match : variable.globalMatch(execStart.first()))
        QVERIFY2(environment.contains(match.captured(1)), qPrintable(match.captured()));
    const QHash<QString, QString> example =
        environmentFile(installed(QStringLiteral("share/quarrow-server/example.conf")));
    QVERIFY(!example.isEmpty());
    // The template unit names its settings file for the service, which says when it is missing;
    // no option, so not in the example.
    const QString settingsFile = environment.take(QStringLiteral("QUARROW_SETTINGS_FILE"));
    QCOMPARE(settingsFile.isEmpty(), unit == QLatin1String("quarrow-server.service"));
    // The example sets exactly what the unit passes on, and the unit has a default for each.
    QCOMPARE(QSet<QString>(example.keyBegin(), example.keyEnd()),
             QSet<QString>(environment.keyBegin(), environment.keyEnd()));
    environment.insert(example);

    const QTemporaryDir scratch;
    const quint16 tcpPort = freeTcpPort();
    environment.insert(QStringLiteral("QUARROW_PORT"),
                       scratch.filePath(QStringLiteral("no-radio")));
    environment.insert(QStringLiteral("QUARROW_TCP_PORT"), QString::number(tcpPort));
    environment.insert(QStringLiteral("QUARROW_LISTEN"), QStringLiteral("127.0.0.1"));
    QStringList arguments = commandLine(execStart.first(), environment);
    QCOMPARE(arguments.takeFirst(), installed(QStringLiteral("bin/quarrow-serverd")));
    QVERIFY(arguments.contains(scratch.filePath(QStringLiteral("no-radio"))));

    QProcess service;
    QByteArray log;
    connect(&service, &QProcess::readyReadStandardError,
            [&] { log += service.readAllStandardError(); });
    if (!settingsFile.isEmpty()) {
        QProcessEnvironment serviceEnvironment = QProcessEnvironment::systemEnvironment();
        serviceEnvironment.insert(QStringLiteral("QUARROW_SETTINGS_FILE"),
                                  installed(QStringLiteral("share/quarrow-server/example.conf")));
        service.setProcessEnvironment(serviceEnvironment);
    }
    service.start(installed(QStringLiteral("bin/quarrow-serverd")), arguments);
    QVERIFY(service.waitForStarted());
    const QByteArray listening = "Listening on 127.0.0.1:" + QByteArray::number(tcpPort) + '\n';
    const auto started = [&] { return log.contains(listening) && log.contains("Radio: "); };
    QTRY_VERIFY_WITH_TIMEOUT(started() || service.state() == QProcess::NotRunning, 10000);
    QVERIFY2(started(), log.constData());
    // No radio is no reason to end: it keeps running until told to.
    QCOMPARE(service.state(), QProcess::Running);
    service.terminate();
    QVERIFY(service.waitForFinished(5000));
    QCOMPARE(service.exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.exitCode(), 0);
}

void InstallTest::systemdAcceptsTheUnits_data()
{
    unitStartsTheInstalledService_data();
}

void InstallTest::systemdAcceptsTheUnits()
{
    QFETCH(QString, unit);
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty()) QSKIP("systemd-analyze is not installed");
    QProcess verify;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Documentation= names the man page: let the check find the one just installed.
    environment.insert(QStringLiteral("MANPATH"),
                       installed(QStringLiteral("share/man")) + QLatin1Char(':'));
    verify.setProcessEnvironment(environment);
    verify.setProcessChannelMode(QProcess::MergedChannels);
    verify.start(analyze,
                 {QStringLiteral("verify"), installed(kUnitDir + QLatin1Char('/') + unit)});
    QVERIFY(verify.waitForFinished(60000));
    const QString report = QString::fromUtf8(verify.readAll()).trimmed();
    QVERIFY2(report.isEmpty() && verify.exitCode() == 0, qPrintable(report));
}

void InstallTest::manPagesRenderWithoutWarnings_data()
{
    QTest::addColumn<QString>("page");
    // What an operator looks for on each page, beyond what both have.
    QTest::addColumn<QStringList>("topics");
    QTest::newRow("quarrow-server")
        << "quarrow-server.1"
        << QStringList{"quarrow-serverd(1)", "--headless", "dialout",
                       "journalctl -u quarrow-server",
                       installed(QStringLiteral("share/quarrow-server/quarrowserver.html"))};
    QTest::newRow("quarrow-serverd") << "quarrow-serverd.1"
                                     << QStringList{"--allow",
                                                    "QUARROW_ALLOW",
                                                    "/etc/quarrow-server/quarrow-server.conf",
                                                    "dialout",
                                                    "journalctl -u quarrow-server",
                                                    "SETTINGS FILES"};
}

void InstallTest::manPagesRenderWithoutWarnings()
{
    QFETCH(QString, page);
    QFETCH(QStringList, topics);
    const QString man = QStandardPaths::findExecutable(QStringLiteral("man"));
    if (man.isEmpty()) QSKIP("man is not installed");
    QProcess render;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
    // Plain ASCII, whatever the locale of the run.
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    render.setProcessEnvironment(environment);
    render.start(man, {QStringLiteral("--warnings"), QStringLiteral("-l"),
                       installed(QStringLiteral("share/man/man1/") + page)});
    QVERIFY(render.waitForFinished(60000));
    const QString warnings = QString::fromUtf8(render.readAllStandardError()).trimmed();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings));
    QCOMPARE(render.exitCode(), 0);
    const QString text = QString::fromUtf8(render.readAllStandardOutput());
    for (const char* section : {"SYNOPSIS", "OPTIONS", "EXIT STATUS", "SIGNALS", "FILES",
                                "quarrow-server@.service", "EXAMPLES", "SEE ALSO"})
        QVERIFY2(text.contains(QLatin1String(section)), section);
    for (const QString& topic : topics)
        QVERIFY2(text.contains(topic), qPrintable(topic));
    QVERIFY(text.contains(installed(QStringLiteral("share/quarrow-server/example.conf"))));
    QVERIFY(text.contains(installed(kUnitDir + QStringLiteral("/quarrow-server@.service"))));
    // Fits the terminal it was laid out for, apart from the paths under this long prefix.
    for (const QString& line : text.split(QLatin1Char('\n')))
        if (!line.contains(m_prefix.path())) QVERIFY2(line.size() <= 80, qPrintable(line));
}

void InstallTest::menuEntryFindsItsIconAtEverySize_data()
{
    QTest::addColumn<int>("size");
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256})
        QTest::addRow("%dx%d", size, size) << size;
}

// The menu entry names its icon; the theme holds a rendering of it for each size, which must be
// of that size, or desktops scale it again and blur it.
void InstallTest::menuEntryFindsItsIconAtEverySize()
{
    QFETCH(int, size);
    const QStringList names =
        unitValues(readText(installed(QStringLiteral("share/applications/quarrow-server.desktop"))),
                   QStringLiteral("Icon"));
    QCOMPARE(names.size(), 1);
    const QString path = installed(
        QStringLiteral("%1/%2x%2/apps/%3.png").arg(kIconDir).arg(size).arg(names.first()));
    QVERIFY2(QFileInfo(path).permissions().testFlag(QFileDevice::ReadOther), qPrintable(path));
    const QImage icon(path);
    QVERIFY2(!icon.isNull(), qPrintable(path));
    QCOMPARE(icon.size(), QSize(size, size));
    // A transparent background, so that it sits on any panel or menu.
    QVERIFY(icon.hasAlphaChannel());
    QCOMPARE(qAlpha(icon.pixel(0, 0)), 0);
}

// The scalable icon is drawn with shapes only: text would depend on the fonts installed and an
// embedded bitmap would not scale.
void InstallTest::scalableIconIsPlainShapes()
{
    QFile file(installed(kIconDir + QStringLiteral("/scalable/apps/quarrow-server.svg")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QXmlStreamReader svg(&file);
    QVERIFY(svg.readNextStartElement());
    QCOMPARE(svg.name().toString(), QStringLiteral("svg"));
    QCOMPARE(svg.namespaceUri().toString(), QStringLiteral("http://www.w3.org/2000/svg"));
    const QStringList viewBox =
        svg.attributes().value(QLatin1String("viewBox")).toString().split(QLatin1Char(' '));
    QCOMPARE(viewBox.size(), 4);
    QCOMPARE(viewBox.at(2), viewBox.at(3));
    int shapes = 0;
    while (!svg.atEnd()) {
        if (svg.readNext() != QXmlStreamReader::StartElement) continue;
        for (const char* forbidden : {"image", "text", "foreignObject", "script"})
            QVERIFY2(svg.name() != QLatin1String(forbidden), forbidden);
        ++shapes;
    }
    QVERIFY2(!svg.hasError(), qPrintable(svg.errorString()));
    QVERIFY(shapes > 0);
}

QTEST_GUILESS_MAIN(InstallTest)
#include "tst_install.moc"
