// Reading registry values and starting the system-information tool from the About box.
#include "Recorders.h"
#include "platform/Error.h"
#include "window/SysInfo.h"
#include "window/desktop/Launcher.h"
#include "window/desktop/Registry.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <unistd.h>

using namespace desktop;
using namespace platform;

namespace
{
// Text of the only box StartSysInfo shows when it cannot start a tool.
const QString kUnavailable = QStringLiteral("System Information Is Unavailable At This Time");
// Registry key whose "PATH" value is read first.
const QString kPathKey = QString::fromLatin1(kSysInfoPathKey);
// Registry key whose "MSINFO" value names a folder; it is read only when the first value gives
// nothing.
const QString kFolderKey = QString::fromLatin1(kSysInfoFolderKey);
// A key used only by the GetKeyValue tests.
const QString kTestKey = QStringLiteral("SOFTWARE\\Quarrow\\Test");

// A registry that keeps a log of what was asked of it and can misbehave on request.
class SpyRegistry : public MemoryRegistry
{
public:
    // One entry per openKey call, kept even when the open fails.
    struct Open {
        HKEY root;
        QString key;
        std::uint32_t options;
        std::uint32_t access;
        bool succeeded;
    };
    QList<Open> opens;
    // Counts closeKey calls that the underlying registry rejected, such as closing a key that is
    // not open.
    int badCloses = 0;
    // Like the machine-wide keys for an ordinary user: no rights to change them.
    bool refuseWriteAccess = false;
    // Makes every value query throw a platform Error before the stored value is read.
    bool raiseOnQuery = false;

    // With refuseWriteAccess set, a request asking for KEY_SET_VALUE, KEY_CREATE_SUB_KEY or
    // KEY_CREATE_LINK is denied without reaching the memory registry; a request for
    // KEY_QUERY_VALUE alone passes.
    long openKey(HKEY root, const QString& subKey, std::uint32_t options, std::uint32_t access,
                 HKEY* key) override
    {
        long status = ERROR_ACCESS_DENIED;
        if (!refuseWriteAccess ||
            (access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK)) == 0)
            status = MemoryRegistry::openKey(root, subKey, options, access, key);
        // Denied and failed opens are logged too, so a test can see that an open was attempted and
        // did not succeed.
        opens.append({root, subKey, options, access, status == ERROR_SUCCESS});
        return status;
    }
    long queryValue(HKEY key, const QString& name, std::uint32_t* type, QByteArray& buffer,
                    std::uint32_t* size) override
    {
        if (raiseOnQuery) throw Error(5, QStringLiteral("Invalid procedure call or argument"));
        return MemoryRegistry::queryValue(key, name, type, buffer, size);
    }
    long closeKey(HKEY key) override
    {
        // The close is always passed on; only the outcome is counted.
        const long status = MemoryRegistry::closeKey(key);
        if (status != ERROR_SUCCESS) ++badCloses;
        return status;
    }
    // Subkey names of all open attempts, failed ones included, in the order they were made.
    QStringList openedKeys() const
    {
        QStringList keys;
        for (const Open& open : opens)
            keys << open.key;
        return keys;
    }
};

// Installs a registry, a program starter and a file check for one test, and undoes it after.
class Machine
{
public:
    // Installs the spy registry, a program starter and a file check, keeping whatever each
    // replaced. Both hooks capture this, so the Machine must outlive every StartSysInfo call made
    // under it.
    Machine()
    {
        m_previousRegistry = setRegistry(&registry);
        // Records every path it is asked to start and succeeds only for paths listed in startable.
        m_previousStarter = setProgramStarter([this](const QString& path) {
            started << path;
            return startable.contains(path);
        });
        // Records every path looked up and reports it present only when it is listed in files.
        m_previousCheck = setFileCheck([this](const QString& path) {
            checked << path;
            return files.contains(path);
        });
    }
    // Puts back the previous hooks. The destructor body runs before the members are destroyed, so
    // no hook is left pointing at a destroyed registry or list.
    ~Machine()
    {
        setRegistry(m_previousRegistry);
        setProgramStarter(std::move(m_previousStarter));
        setFileCheck(std::move(m_previousCheck));
    }
    SpyRegistry registry;
    QStringList startable; // programs that start when asked
    QStringList files;     // normal files that exist
    QStringList started;   // every start attempted, in order
    QStringList checked;   // every file looked up

private:
    Registry* m_previousRegistry;
    ProgramStarter m_previousStarter;
    FileCheck m_previousCheck;
};

// One registry value for a data row; present set to false means the value is never written.
struct Stored {
    bool present = false;
    std::uint32_t type = REG_SZ;
    QByteArray data;
};
} // namespace

// Lets Stored be used as a QTest data column.
Q_DECLARE_METATYPE(Stored)

class SysInfoTest : public QObject
{
    Q_OBJECT
private slots:
    void getKeyValueReadsByType_data();
    void getKeyValueReadsByType();
    void getKeyValueOfAMissingKeyClosesNothing();
    void getKeyValueAsksForReadRightsOnly();
    void startSysInfo_data();
    void startSysInfo();
    void errorInsideTheLookupEndsInTheMessage();
    void startsAnInstalledToolWithoutWaiting();
    void noInstalledToolEndsInTheMessage();
    void realStarterRefusesWhatItCannotStart_data();
    void realStarterRefusesWhatItCannotStart();
    void realFileCheckCountsNormalFilesOnly();
};

// Rows show that a text value of up to 1024 bytes is read with one trailing NUL dropped, and that
// anything longer fails. Numbers come back as "&h" and uppercase hex with no leading zeros. Other
// types return true and leave the caller's string untouched.
void SysInfoTest::getKeyValueReadsByType_data()
{
    QTest::addColumn<Stored>("stored");
    QTest::addColumn<bool>("expected");
    QTest::addColumn<QString>("keyVal");

    // Matches the text the test puts in the caller's string, so rows can show it was left as it
    // was.
    const QString caller = QStringLiteral("caller's text");
    auto value = [](std::uint32_t type, const QByteArray& data) {
        return Stored{true, type, data};
    };
    auto dword = [&](std::uint32_t n) {
        // Stores the four bytes of n in host byte order.
        return value(REG_DWORD, QByteArray(reinterpret_cast<const char*>(&n), 4));
    };
    // 1024 bytes, the largest text that fits.
    const QByteArray full(1024, 'a');

    // Fourteen bytes: thirteen characters and one NUL; the NUL is not part of the result.
    QTest::newRow("text, stored terminator dropped")
        << value(REG_SZ, QByteArray("/usr/bin/tool\0", 14)) << true
        << QStringLiteral("/usr/bin/tool");
    QTest::newRow("text without terminator kept whole")
        << value(REG_SZ, QByteArray("/usr/bin/tool")) << true << QStringLiteral("/usr/bin/tool");
    // Only the last NUL is dropped, so the result is "abc" followed by one NUL character.
    QTest::newRow("only one of two terminators dropped")
        << value(REG_SZ, QByteArray("abc\0\0", 5)) << true << QString::fromLatin1("abc\0", 4);
    QTest::newRow("text exactly fills the buffer")
        << value(REG_SZ, full) << true << QString::fromLatin1(full);
    // 1023 characters and a NUL also make 1024 bytes and fit.
    QTest::newRow("text and terminator fill the buffer")
        << value(REG_SZ, full.left(1023) + '\0') << true << QString::fromLatin1(full.left(1023));
    // 1025 bytes fail, and the caller's string is emptied.
    QTest::newRow("text one byte longer than the buffer")
        << value(REG_SZ, full + 'a') << false << QString();
    // The terminator is counted against the size, so 1024 characters and a NUL are 1025 bytes and
    // fail.
    QTest::newRow("terminator one byte beyond the buffer")
        << value(REG_SZ, full + '\0') << false << QString();
    QTest::newRow("empty text") << value(REG_SZ, QByteArray()) << true << QString();
    QTest::newRow("terminator only") << value(REG_SZ, QByteArray(1, '\0')) << true << QString();
    QTest::newRow("number 1") << dword(1) << true << QStringLiteral("&h1");
    QTest::newRow("number 0") << dword(0) << true << QStringLiteral("&h0");
    // 0x0001000A shows as 1000A: the leading zeros go but the inner ones stay.
    QTest::newRow("number with inner zeros")
        << dword(0x0001000A) << true << QStringLiteral("&h1000A");
    QTest::newRow("number, all bytes used")
        << dword(0xDEADBEEF) << true << QStringLiteral("&hDEADBEEF");
    // Reading a binary value still reports success while leaving the caller's text as it was.
    QTest::newRow("binary leaves the caller's text")
        << value(REG_BINARY, QByteArray("\x01\x02", 2)) << true << caller;
    QTest::newRow("expandable text leaves the caller's text")
        << value(REG_EXPAND_SZ, QByteArray("%PATH%\0", 7)) << true << caller;
    // A missing value fails and empties the caller's string, even though its key exists.
    QTest::newRow("value missing") << Stored{} << false << QString();
}

void SysInfoTest::getKeyValueReadsByType()
{
    QFETCH(Stored, stored);
    QFETCH(bool, expected);
    QFETCH(QString, keyVal);

    Machine machine;
    // The key exists in every row; only the value differs.
    machine.registry.setText(HKEY_LOCAL_MACHINE, kTestKey, QStringLiteral("Other"),
                             QStringLiteral("x"));
    if (stored.present)
        machine.registry.setValue(HKEY_LOCAL_MACHINE, kTestKey, QStringLiteral("Value"),
                                  stored.type, stored.data);

    // The starting text that rows of the binary and expandable types expect to find again.
    QString value = QStringLiteral("caller's text");
    QCOMPARE(GetKeyValue(HKEY_LOCAL_MACHINE, kTestKey, QStringLiteral("Value"), value), expected);
    QCOMPARE(value, keyVal);
    // GetKeyValue opens the key exactly once per call.
    QCOMPARE(machine.registry.opens.size(), 1);
    // No key is left open, whether the read succeeded or failed.
    QCOMPARE(machine.registry.openKeyCount(), 0);
    QCOMPARE(machine.registry.badCloses, 0);
}

// When the open fails there is no handle, so nothing may be closed; a close of the missing handle
// would show up in badCloses.
void SysInfoTest::getKeyValueOfAMissingKeyClosesNothing()
{
    Machine machine;
    QString value = QStringLiteral("caller's text");
    QVERIFY(!GetKeyValue(HKEY_LOCAL_MACHINE, kTestKey, QStringLiteral("Value"), value));
    // Failure empties the caller's string here as well.
    QCOMPARE(value, QString());
    QCOMPARE(machine.registry.opens.size(), 1);
    QVERIFY(!machine.registry.opens.first().succeeded);
    QCOMPARE(machine.registry.badCloses, 0);
}

void SysInfoTest::getKeyValueAsksForReadRightsOnly()
{
    // Machine-wide keys refuse rights to change them to ordinary users; the value must still be
    // readable for them.
    Machine machine;
    // Ordinary-user rights: any request that asks to change the key is denied.
    machine.registry.refuseWriteAccess = true;
    machine.registry.setText(HKEY_LOCAL_MACHINE, kPathKey, QStringLiteral("PATH"),
                             QStringLiteral("/usr/bin/hardinfo"));
    QString value;
    QVERIFY(GetKeyValue(HKEY_LOCAL_MACHINE, kPathKey, QStringLiteral("PATH"), value));
    QCOMPARE(value, QStringLiteral("/usr/bin/hardinfo"));
    const SpyRegistry::Open& open = machine.registry.opens.first();
    QCOMPARE(open.root, HKEY_LOCAL_MACHINE);
    // The key is opened with no options and with query rights; a request asking for a write right
    // would have been denied.
    QCOMPARE(open.options, 0u);
    QVERIFY(open.access & KEY_QUERY_VALUE);
}

// Rows show the order of the lookup. A value read from "PATH" is tried as the program at once,
// whether or not the file check knows it, and its outcome decides, with the second key left
// unread. Only when that read fails is "MSINFO" read and MSINFO32.EXE looked for in its folder,
// and that program is started only if the file exists.
void SysInfoTest::startSysInfo_data()
{
    QTest::addColumn<Stored>("path");   // "PATH" under the first key
    QTest::addColumn<Stored>("folder"); // "MSINFO" under the second key
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("startable");
    QTest::addColumn<QStringList>("started");
    QTest::addColumn<bool>("message");
    QTest::addColumn<QStringList>("opened");

    const Stored none;
    // Builds a text value stored with its terminating NUL.
    auto text = [](const char* s) { return Stored{true, REG_SZ, QByteArray(s) + '\0'}; };
    const QString tool = QStringLiteral("/opt/sys/bin/sysmon");
    // The program expected in the folder named by "/opt/shared".
    const QString inFolder = QStringLiteral("/opt/shared/MSINFO32.EXE");
    const QStringList both{kPathKey, kFolderKey};
    const QStringList first{kPathKey};

    QTest::newRow("first value starts its program; second not consulted")
        << text("/opt/sys/bin/sysmon") << text("/opt/shared") << QStringList{inFolder}
        << QStringList{tool, inFolder} << QStringList{tool} << false << first;
    // Although the folder's program could start, a failed start of the first value ends in the
    // message.
    QTest::newRow("first value names a missing file; second still not consulted")
        << text("/opt/sys/bin/sysmon") << text("/opt/shared") << QStringList{inFolder}
        << QStringList{inFolder} << QStringList{tool} << true << first;
    QTest::newRow("only the second, its file present")
        << none << text("/opt/shared") << QStringList{inFolder} << QStringList{inFolder}
        << QStringList{inFolder} << false << both;
    QTest::newRow("only the second, its file missing")
        << none << text("/opt/shared") << QStringList{} << QStringList{inFolder} << QStringList{}
        << true << both;
    QTest::newRow("neither value")
        << none << none << QStringList{} << QStringList{} << QStringList{} << true << both;
    // A binary value reads as success with no text, so an empty path is started, that start fails
    // and the message follows.
    QTest::newRow("first value not text: an empty path is tried")
        << Stored{true, REG_BINARY, QByteArray("\x01\x02", 2)} << text("/opt/shared")
        << QStringList{inFolder} << QStringList{inFolder} << QStringList{QString()} << true
        << first;
    QTest::newRow("first value a number: its text is tried")
        << Stored{true, REG_DWORD, QByteArray("\x07\0\0\0", 4)} << none << QStringList{}
        << QStringList{} << QStringList{QStringLiteral("&h7")} << true << first;
    // 1025 bytes exceed the buffer, so the first read fails and the folder value is used.
    QTest::newRow("first value too long: the second serves")
        << Stored{true, REG_SZ, QByteArray(1025, 'a')} << text("/opt/shared")
        << QStringList{inFolder} << QStringList{inFolder} << QStringList{inFolder} << false << both;
    // The binary folder value yields no folder, so no program is started and the message follows.
    QTest::newRow("second value not text: no folder, no file")
        << none << Stored{true, REG_BINARY, QByteArray("\x01", 1)} << QStringList{inFolder}
        << QStringList{inFolder} << QStringList{} << true << both;
    QTest::newRow("second names a folder whose file will not start")
        << none << text("/opt/shared") << QStringList{inFolder} << QStringList{}
        << QStringList{inFolder} << true << both;
}

void SysInfoTest::startSysInfo()
{
    QFETCH(Stored, path);
    QFETCH(Stored, folder);
    QFETCH(QStringList, files);
    QFETCH(QStringList, startable);
    QFETCH(QStringList, started);
    QFETCH(bool, message);
    QFETCH(QStringList, opened);

    Machine machine;
    machine.files = files;
    machine.startable = startable;
    if (path.present)
        machine.registry.setValue(HKEY_LOCAL_MACHINE, kPathKey, QStringLiteral("PATH"), path.type,
                                  path.data);
    if (folder.present)
        machine.registry.setValue(HKEY_LOCAL_MACHINE, kFolderKey, QStringLiteral("MSINFO"),
                                  folder.type, folder.data);
    // Records every box shown while it lives.
    MessageRecorder messages;

    StartSysInfo();

    QCOMPARE(machine.started, started);
    QCOMPARE(machine.registry.openedKeys(), opened);
    // Every key StartSysInfo opened was closed again.
    QCOMPARE(machine.registry.openKeyCount(), 0);
    if (message) {
        QCOMPARE(messages.messages.size(), 1);
        QCOMPARE(messages.messages[0].text, kUnavailable);
        QCOMPARE(messages.messages[0].style, int(vbOKOnly));
        QCOMPARE(messages.messages[0].title, QStringLiteral("QuarrowServer"));
    } else {
        QVERIFY2(messages.messages.isEmpty(), qPrintable(messages.texts().join(u'|')));
    }
}

void SysInfoTest::errorInsideTheLookupEndsInTheMessage()
{
    Machine machine;
    machine.registry.setText(HKEY_LOCAL_MACHINE, kPathKey, QStringLiteral("PATH"),
                             QStringLiteral("/opt/sys/bin/sysmon"));
    machine.registry.setText(HKEY_LOCAL_MACHINE, kFolderKey, QStringLiteral("MSINFO"),
                             QStringLiteral("/opt/shared"));
    machine.startable = {QStringLiteral("/opt/sys/bin/sysmon")};
    // Both values are present and the tool would start, so the message can come only from the
    // raised error.
    machine.registry.raiseOnQuery = true;
    MessageRecorder messages;

    // The error does not escape StartSysInfo; it ends in the usual message.
    StartSysInfo();

    QCOMPARE(messages.texts(), QStringList{kUnavailable});
    QVERIFY(machine.started.isEmpty());
    // The error left straight from the first lookup, and its key was closed on the way out.
    QCOMPARE(machine.registry.openedKeys(), QStringList{kPathKey});
    QCOMPARE(machine.registry.openKeyCount(), 0);
    QCOMPARE(machine.registry.badCloses, 0);
}

void SysInfoTest::startsAnInstalledToolWithoutWaiting()
{
    // The machine's own registry and starter: a hardware-information tool on PATH that notes its
    // process id and then keeps running.
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    const QString marker = bin.filePath(QStringLiteral("started"));
    QFile script(bin.filePath(QStringLiteral("hardinfo")));
    QVERIFY(script.open(QIODevice::WriteOnly));
    // The script writes its own process id to the marker; exec makes sleep run under that same id,
    // so the id stays valid for the 30 seconds.
    script.write(QStringLiteral("#!/bin/sh\necho $$ > '%1'\nexec /bin/sleep 30\n")
                     .arg(marker)
                     .toLocal8Bit());
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    pid_t pid = 0;
    auto readPid = [&] {
        QFile file(marker);
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray text = file.readAll();
            // The id is accepted only once its line ends with a newline, so a partly written file
            // is not misread.
            if (text.endsWith('\n')) pid = pid_t(text.trimmed().toLongLong());
        }
        return pid > 0;
    };
    // Whatever the outcome, the tool does not outlive the test.
    const auto stopTool = qScopeGuard([&] {
        // If the id was never read, one last read is tried before giving up on stopping the tool.
        if (pid > 0 || readPid()) ::kill(pid, SIGTERM);
    });

    const QByteArray oldPath = qgetenv("PATH");
    // PATH holds only the temporary folder, so the script is the only hardinfo that can be found.
    qputenv("PATH", QFile::encodeName(bin.path()));
    MessageRecorder messages;
    QElapsedTimer timer;
    timer.start();
    StartSysInfo();
    const qint64 returnedAfter = timer.elapsed();
    // PATH is restored straight after the call, before any check can return early.
    qputenv("PATH", oldPath);

    QVERIFY(messages.messages.isEmpty());
    QVERIFY(waitUntil(readPid));
    // Signal 0 only tests whether the process exists.
    QVERIFY2(::kill(pid, 0) == 0, "the tool is still running");
    // The tool sleeps for 30 seconds, so returning within 2 seconds shows StartSysInfo did not
    // wait for it.
    QVERIFY2(returnedAfter < 2000, qPrintable(QString::number(returnedAfter)));
    // Not our child: nothing of ours waits for it or reaps it.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // In /proc/<pid>/stat the fourth field is the parent's process id; if the file cannot be read,
    // the check is skipped.
    if (stat.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> fields = stat.readAll().split(' ');
        if (fields.size() > 3) QVERIFY(fields[3].toLongLong() != ::getpid());
    }
}

void SysInfoTest::noInstalledToolEndsInTheMessage()
{
    QTemporaryDir emptyBin;
    QVERIFY(emptyBin.isValid());
    const QByteArray oldPath = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(emptyBin.path()));
    QStringList started;
    // A starter that records and refuses, standing in for any real start.
    auto previous = setProgramStarter([&](const QString& path) {
        started << path;
        return false;
    });
    MessageRecorder messages;
    StartSysInfo();
    // Both hooks are restored before the checks, because a failing QCOMPARE returns early and
    // would leave them in place.
    setProgramStarter(std::move(previous));
    qputenv("PATH", oldPath);

    QCOMPARE(messages.texts(), QStringList{kUnavailable});
    // With nothing found on PATH, no start was even attempted.
    QVERIFY(started.isEmpty());
}

void SysInfoTest::realStarterRefusesWhatItCannotStart_data()
{
    QTest::addColumn<QString>("suffix"); // appended to the path of a runnable tool
    QTest::addColumn<bool>("emptyPath");
    QTest::newRow("empty path") << QString() << true;
    QTest::newRow("no such file") << QStringLiteral(".missing") << false;
    // Cut at the NUL, the path would name the runnable tool.
    QTest::newRow("NUL inside the path") << QString::fromLatin1("\0.txt", 5) << false;
}

void SysInfoTest::realStarterRefusesWhatItCannotStart()
{
    QFETCH(QString, suffix);
    QFETCH(bool, emptyPath);
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    const QString marker = bin.filePath(QStringLiteral("started"));
    const QString tool = bin.filePath(QStringLiteral("tool"));
    QFile script(tool);
    QVERIFY(script.open(QIODevice::WriteOnly));
    // The script only creates the marker, showing that it ran.
    script.write(QStringLiteral("#!/bin/sh\n: > '%1'\n").arg(marker).toLocal8Bit());
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString path = emptyPath ? QString() : tool + suffix;

    // The real starter reports failure for each refused path.
    QVERIFY(!startDetached(path));
    try {
        // Shell refuses the same path by raising an Error with the file-not-found number.
        Shell(path);
        QFAIL("Shell did not raise an error");
    } catch (const Error& error) {
        QCOMPARE(error.number, kErrFileNotFound);
    }
    // The runnable tool itself starts, so a refusal above was not for want of a program.
    QVERIFY(startDetached(tool));
    // The marker shows the tool really ran; it is started detached, so the test waits for it.
    QVERIFY(waitUntil([&] { return QFile::exists(marker); }));
}

// FileExists is true for an ordinary file and false for a folder or a missing path.
void SysInfoTest::realFileCheckCountsNormalFilesOnly()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("MSINFO32.EXE")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    QVERIFY(FileExists(file.fileName()));
    QVERIFY(!FileExists(dir.filePath(QStringLiteral("folder"))));
    QVERIFY(!FileExists(dir.filePath(QStringLiteral("missing"))));
}

// Supplies main(), which creates the application object and runs every private slot as a test.
QTEST_MAIN(SysInfoTest)
#include "tst_sysinfo.moc"
