// The documents against the programs: every option that the help document and the man pages
// name is one the programs take, each names them all, and every exit code they list is one the
// service ends with, as its --help says.
#include "Programs.h"
#include "core/options/Options.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

namespace
{

// Options of other programs that the documents show in examples.
const QSet<QString> kOtherPrograms{"--now", "--reload", "--permanent", "--add-port"};

QString document(const QString& name)
{
    QFile file(QStringLiteral(QUARROW_SOURCE_DIR "/") + name);
    if (!file.open(QIODevice::ReadOnly)) return {};
    // A man page writes a hyphen as "\-".
    return QString::fromUtf8(file.readAll()).replace(QStringLiteral("\\-"), QStringLiteral("-"));
}

QString helpText(const char* program)
{
    Program run(program);
    run.start({QStringLiteral("--help")});
    if (run.waitForExit(10000) != 0) return {};
    return QString::fromLocal8Bit(run.process().readAllStandardOutput());
}

QSet<QString> matches(const QString& text, const QString& pattern)
{
    QSet<QString> found;
    const QRegularExpression expression(pattern, QRegularExpression::MultilineOption);
    for (const QRegularExpressionMatch& match : expression.globalMatch(text))
        found << match.captured(1);
    return found;
}

QSet<QString> optionsNamed(const QString& text)
{
    return matches(text, QStringLiteral("(?<![\\w-])(--[a-z][a-z-]*[a-z])")) - kOtherPrograms;
}

// The options as --help lists them, one a line, without Qt's own --help-all.
QSet<QString> optionsOffered(const QString& help)
{
    return matches(help, QStringLiteral("^  (?:-\\w, )?(--[a-z-]+)")) -
           QSet<QString>{QStringLiteral("--help-all")};
}

QString sorted(const QSet<QString>& set)
{
    QStringList list(set.begin(), set.end());
    list.sort();
    return list.join(QLatin1Char(' '));
}

} // namespace

class DocumentsTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void optionsAreTheProgramsOwn_data();
    void optionsAreTheProgramsOwn();
    void exitCodesAreTheServicesOwn_data();
    void exitCodesAreTheServicesOwn();
    void windowHelpMarksTheRelaysOptions();

private:
    QSet<QString> m_options;
    QSet<QString> m_exitCodes;
};

void DocumentsTest::initTestCase()
{
    const QString help = helpText("quarrow-serverd");
    m_options = optionsOffered(help);
    QVERIFY2(m_options.contains(QStringLiteral("--local-port")), qPrintable(help));
    m_exitCodes =
        matches(help.section(QStringLiteral("Exit codes:"), 1), QStringLiteral("^  (\\d+) "));
    const QSet<QString> constants{"0", QString::number(core::kExitUsage),
                                  QString::number(core::kExitTempFail),
                                  QString::number(core::kExitConfig)};
    QCOMPARE(sorted(m_exitCodes), sorted(constants));
    // The window takes the same options.
    QCOMPARE(sorted(optionsOffered(helpText("quarrow-server"))), sorted(m_options));
}

void DocumentsTest::optionsAreTheProgramsOwn_data()
{
    QTest::addColumn<QString>("file");
    QTest::newRow("help") << "docs/quarrowserver.html";
    QTest::newRow("man quarrow-server") << "docs/quarrow-server.1";
    QTest::newRow("man quarrow-serverd") << "docs/quarrow-serverd.1";
}

void DocumentsTest::optionsAreTheProgramsOwn()
{
    QFETCH(QString, file);
    const QString text = document(file);
    QVERIFY(!text.isEmpty());
    const QSet<QString> named = optionsNamed(text);
    QVERIFY2((named - m_options).isEmpty(),
             qPrintable(QStringLiteral("not the programs' own: ") + sorted(named - m_options)));
    QVERIFY2((m_options - named).isEmpty(),
             qPrintable(QStringLiteral("not described: ") + sorted(m_options - named)));
}

void DocumentsTest::exitCodesAreTheServicesOwn_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("section"); // the part that lists the codes
    QTest::addColumn<QString>("pattern"); // one code
    QTest::newRow("help") << "docs/quarrowserver.html"
                          << "<th>Exit code</th>"
                          << "^<tr><td>(\\d+)</td>";
    QTest::newRow("man quarrow-server") << "docs/quarrow-server.1"
                                        << ".SH EXIT STATUS"
                                        << "^\\.TP\\n\\.B (\\d+)$";
    QTest::newRow("man quarrow-serverd") << "docs/quarrow-serverd.1"
                                         << ".SH EXIT STATUS"
                                         << "^\\.TP\\n\\.B (\\d+)$";
    QTest::newRow("README") << "README.md"
                            << "| Exit code |"
                            << "^\\| (\\d+) \\|";
}

void DocumentsTest::exitCodesAreTheServicesOwn()
{
    QFETCH(QString, file);
    QFETCH(QString, section);
    QFETCH(QString, pattern);
    const QString text = document(file);
    QVERIFY(text.contains(section));
    // The section runs to the next heading (or the table's end).
    QString part = text.section(section, 1);
    static const QRegularExpression end(QStringLiteral("^\\.SH |</table>|\\n\\n"),
                                        QRegularExpression::MultilineOption);
    part.truncate(int(part.indexOf(end)));
    QCOMPARE(sorted(matches(part, pattern)), sorted(m_exitCodes));
}

void DocumentsTest::windowHelpMarksTheRelaysOptions()
{
    // The window refuses the relay's options without --headless: its help says so beside each.
    const QString help = helpText("quarrow-server");
    for (const QString& option : {"--port", "--settings", "--tcp-port", "--listen", "--allow",
                                  "--clients", "--local-port"}) {
        // The option's entry: its line and those indented beneath it.
        const QRegularExpression entry(
            QStringLiteral("^  %1 <.*\\n(?:      .*\\n)*").arg(QRegularExpression::escape(option)),
            QRegularExpression::MultilineOption);
        const QString text = entry.match(help).captured().simplified();
        QVERIFY2(text.endsWith(QStringLiteral("(with --headless)")), qPrintable(option + text));
    }
    for (const char* program : {"quarrow-server", "quarrow-serverd"})
        QVERIFY(!helpText(program).contains(QStringLiteral("one TCP client")));
}

QTEST_GUILESS_MAIN(DocumentsTest)
#include "tst_documents.moc"
