// The command line of both programs, read in-process: what is taken, how it is written back, and
// what ends the run with the usage exit code before anything is opened.
#include "core/options/Options.h"

#include <QTest>
#include <cstdio>

// Parses each command line as one of the two faces would and checks the return value: -1 lets the
// run go on, and kExitUsage ends it.
class OptionsTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void lineSettings_data();
    void lineSettings();
    void serviceOptions_data();
    void serviceOptions();
    void windowTakesNoServiceOption();
    void sharedModeOptions_data();
    void sharedModeOptions();
};

namespace
{
// Puts a program name in front, so the options sit where a real argument vector puts them, after
// the program name.
int parse(const QStringList& options, core::Face face, core::Options& parsed)
{
    return core::parseOptions(QStringList{QStringLiteral("quarrow-serverd")} + options, face,
                              parsed);
}
} // namespace

// Runs once before all tests. /dev/null is a POSIX path, and freopen returns null if the redirect
// fails, which fails the setup.
void OptionsTest::initTestCase()
{
    // The mistakes are told on standard error; the table checks the outcome, not the wording.
    QVERIFY(std::freopen("/dev/null", "w", stderr));
}

void OptionsTest::lineSettings_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("taken"); // empty: refused
    // Accepted settings come back normalized: parity in upper case and surrounding blanks trimmed.
    QTest::newRow("default") << "38400,N,8,1"
                             << "38400,N,8,1";
    QTest::newRow("lower case") << "9600,e,7,2"
                                << "9600,E,7,2";
    QTest::newRow("blanks around") << " 4800,O,5,1 "
                                   << "4800,O,5,1";
    QTest::newRow("19200") << "19200,N,8,1"
                           << "19200,N,8,1";
    // Rates are checked against a fixed set: 4800, 9600, 19200 and 38400 pass here, while 115200
    // does not.
    QTest::newRow("port rate the radio lacks") << "115200,N,8,1"
                                               << "";
    // Numbers must be written plainly: no leading zero, no sign and no blank inside a field.
    QTest::newRow("leading zero") << "038400,N,8,1"
                                  << "";
    // In these rows data bits 5, 7 and 8 pass and 9 does not; stop bits 1 and 2 pass and 3 does
    // not; parity N, E and O pass and M does not.
    QTest::newRow("data bits 9") << "38400,N,9,1"
                                 << "";
    QTest::newRow("data bits 08") << "38400,N,08,1"
                                  << "";
    QTest::newRow("stop bits 3") << "38400,N,8,3"
                                 << "";
    QTest::newRow("parity M") << "38400,M,8,1"
                              << "";
    QTest::newRow("blank inside") << "38400, N,8,1"
                                  << "";
    // Exactly four fields are required.
    QTest::newRow("three fields") << "38400,N,8"
                                  << "";
    QTest::newRow("sign") << "+9600,N,8,1"
                          << "";
    QTest::newRow("empty") << ""
                           << "";
}

void OptionsTest::lineSettings()
{
    QFETCH(QString, given);
    QFETCH(QString, taken);
    core::Options options;
    const int result = parse({QStringLiteral("--settings"), given}, core::Face::Service, options);
    // An empty expected value marks a row that must be refused with the usage code.
    if (taken.isEmpty()) {
        QCOMPARE(result, core::kExitUsage);
    } else {
        // -1 means parsing went through, and only then is the stored text compared.
        QCOMPARE(result, -1);
        QCOMPARE(options.settings, taken);
    }
}

void OptionsTest::serviceOptions_data()
{
    QTest::addColumn<QStringList>("given");
    QTest::addColumn<int>("result");
    QTest::newRow("nothing") << QStringList{} << -1;
    // COM20 and a bare number pass, while COM0 and COM21 are refused as out of range.
    QTest::newRow("COM number") << QStringList{"--port", "COM20"} << -1;
    QTest::newRow("bare number") << QStringList{"--port", "3"} << -1;
    // A device path must be absolute.
    QTest::newRow("device path") << QStringList{"--port", "/dev/ttyUSB0"} << -1;
    QTest::newRow("COM21") << QStringList{"--port", "COM21"} << core::kExitUsage;
    QTest::newRow("COM0") << QStringList{"--port", "COM0"} << core::kExitUsage;
    QTest::newRow("relative path") << QStringList{"--port", "ttyUSB0"} << core::kExitUsage;
    // TCP ports run from 1 to 65535.
    QTest::newRow("TCP port 65535") << QStringList{"--tcp-port", "65535"} << -1;
    QTest::newRow("TCP port 0") << QStringList{"--tcp-port", "0"} << core::kExitUsage;
    QTest::newRow("TCP port 65536") << QStringList{"--tcp-port", "65536"} << core::kExitUsage;
    // The listen address must be a numeric address that is not multicast; a host name is refused.
    QTest::newRow("listen IPv6") << QStringList{"--listen", "::"} << -1;
    QTest::newRow("listen multicast") << QStringList{"--listen", "224.0.0.1"} << core::kExitUsage;
    QTest::newRow("listen name") << QStringList{"--listen", "localhost"} << core::kExitUsage;
    // Between 1 and 8 clients, written in digits.
    QTest::newRow("clients 8") << QStringList{"--clients", "8"} << -1;
    QTest::newRow("clients 0") << QStringList{"--clients", "0"} << core::kExitUsage;
    QTest::newRow("clients 9") << QStringList{"--clients", "9"} << core::kExitUsage;
    QTest::newRow("clients word") << QStringList{"--clients", "two"} << core::kExitUsage;
    // Local ports count with the clients against the limit of 8: 6 plus 2 passes, while 7 plus 2,
    // given in one value, fails.
    QTest::newRow("local ports up to 8 clients")
        << QStringList{"--clients", "6", "--local-port", "/tmp/a", "--local-port", "/tmp/b"} << -1;
    QTest::newRow("local ports past 8 clients")
        << QStringList{"--clients", "7", "--local-port", "/tmp/a /tmp/b"} << core::kExitUsage;
    // A local port must be unique and absolute, must not end in a slash or name an existing file,
    // and must lie in an existing folder.
    QTest::newRow("local port twice")
        << QStringList{"--local-port", "/tmp/a", "--local-port", "/tmp/a"} << core::kExitUsage;
    QTest::newRow("local port a folder")
        << QStringList{"--local-port", "/tmp/"} << core::kExitUsage;
    QTest::newRow("local port relative")
        << QStringList{"--local-port", "relative/k3"} << core::kExitUsage;
    QTest::newRow("local port where a file stands")
        << QStringList{"--local-port", "/etc/hostname"} << core::kExitUsage;
    QTest::newRow("local port in no folder")
        << QStringList{"--local-port", "/nonexistent-folder/k3"} << core::kExitUsage;
    // Positional arguments and unknown options end the run with the usage code.
    QTest::newRow("stray argument") << QStringList{"COM1"} << core::kExitUsage;
    QTest::newRow("unknown option") << QStringList{"--bogus"} << core::kExitUsage;
}

void OptionsTest::serviceOptions()
{
    QFETCH(QStringList, given);
    QFETCH(int, result);
    core::Options options;
    QCOMPARE(parse(given, core::Face::Service, options), result);
    // Any accepted service command line sets headless.
    if (result == -1) QVERIFY(options.headless);
}

// In the window face a service option such as --tcp-port is refused unless --headless is also
// given, here first.
void OptionsTest::windowTakesNoServiceOption()
{
    core::Options options;
    QCOMPARE(
        parse({QStringLiteral("--tcp-port"), QStringLiteral("2002")}, core::Face::Window, options),
        core::kExitUsage);
    QCOMPARE(
        parse({QStringLiteral("--headless"), QStringLiteral("--tcp-port"), QStringLiteral("2002")},
              core::Face::Window, options),
        -1);
    // The value is stored, so the option was read and not just tolerated.
    QCOMPARE(options.tcpPort, 2002);
}

void OptionsTest::sharedModeOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("clients");
    QTest::addColumn<QStringList>("localPorts");
    QTest::addColumn<bool>("shared");
    // By default there is 1 client and no local port, so sharing is off.
    QTest::newRow("default") << QStringList{} << 1 << QStringList{} << false;
    QTest::newRow("clients") << QStringList{"--clients", "3"} << 3 << QStringList{} << true;
    QTest::newRow("one local port")
        << QStringList{"--local-port", "/run/k3"} << 1 << QStringList{"/run/k3"} << true;
    // The settings file's list comes as one value, empty when it names none.
    QTest::newRow("list in one value") << QStringList{"--local-port", "/run/a  /run/b"} << 1
                                       << QStringList{"/run/a", "/run/b"} << true;
    // Paths in one value are split on runs of blanks. An empty value gives no path and leaves
    // sharing off.
    QTest::newRow("empty list") << QStringList{"--local-port="} << 1 << QStringList{} << false;
}

void OptionsTest::sharedModeOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, clients);
    QFETCH(QStringList, localPorts);
    QFETCH(bool, shared);
    core::Options options;
    QCOMPARE(parse(arguments, core::Face::Service, options), -1);
    QCOMPARE(options.clients, clients);
    QCOMPARE(options.localPorts, localPorts);
    // shared() follows from the clients and local ports parsed above.
    QCOMPARE(options.shared(), shared);
}

QTEST_GUILESS_MAIN(OptionsTest)
#include "tst_options.moc"
