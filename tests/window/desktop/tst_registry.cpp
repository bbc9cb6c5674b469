// The registry stand-in: query semantics, and this machine's answer about its
// system-information tool.
#include "window/desktop/Registry.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace desktop;

namespace
{
// Both key names come from the backend's own constants, so the tests use whatever the backend
// defines.
const QString kPathKey = QString::fromLatin1(kSysInfoPathKey);
const QString kFolderKey = QString::fromLatin1(kSysInfoFolderKey);

// The outputs of one queryValue call: the status, the value's type, its size in bytes and the
// buffer that was written into.
struct Read {
    long status;
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    QByteArray buffer;
};

Read query(Registry& registry, HKEY key, const QString& name, std::uint32_t room)
{
    // The buffer is filled with 0x55 so that untouched bytes show where the registry stopped
    // writing. size goes in as the room offered and comes back as the value's size.
    Read read{ERROR_SUCCESS, 0, room, QByteArray(int(room), '\x55')};
    read.status = registry.queryValue(key, name, &read.type, read.buffer, &read.size);
    return read;
}

// Opens, reads and closes; an empty text when the key or value is not there.
QByteArray readValue(Registry& registry, const QString& key, const QString& name)
{
    HKEY handle = 0;
    // A key that does not open returns before any query, so no handle is left open.
    if (registry.openKey(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &handle) != ERROR_SUCCESS) return {};
    const Read read = query(registry, handle, name, 1024);
    registry.closeKey(handle);
    // Only the first `size` bytes are the value; the rest is still 0x55 filler.
    return read.status == ERROR_SUCCESS ? read.buffer.left(int(read.size)) : QByteArray();
}

// Puts a file into `dir`, executable or not.
void place(const QDir& dir, const QString& name, bool executable)
{
    QFile file(dir.filePath(name));
    // A failing QVERIFY returns from this helper and marks the test failed; the caller itself goes
    // on.
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The content only has to exist: the lookup looks at names and permission bits.
    file.write("#!/bin/sh\n");
    file.close();
    // Only the owner's bits are set, so the execute bit alone decides whether the file can run.
    QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
    if (executable) permissions |= QFile::ExeOwner;
    QVERIFY(file.setPermissions(permissions));
}

// Sets PATH for the life of one test.
class PathOverride
{
public:
    explicit PathOverride(const QStringList& dirs) : m_old(qgetenv("PATH"))
    {
        // The folders are joined with ':' in the given order, which is the order a PATH search
        // takes.
        qputenv("PATH", QFile::encodeName(dirs.join(u':')));
    }
    // The old value comes back even when the test fails, because a failed check leaves the
    // function through a return.
    ~PathOverride() { qputenv("PATH", m_old); }

private:
    QByteArray m_old;
};
} // namespace

class RegistryTest : public QObject
{
    Q_OBJECT
private slots:
    void queryFillsTheBufferUpToItsRoom_data();
    void queryFillsTheBufferUpToItsRoom();
    void namesIgnoreCaseAndKeysMustBeOpen();
    void systemRegistryFindsTheFirstInstalledTool_data();
    void systemRegistryFindsTheFirstInstalledTool();
    void systemRegistryLooksAgainAtEachOpen();
    void installedRegistryReplacesTheMachines();
};

// Each row gives the value's bytes, the room the caller offers, and the status expected.
void RegistryTest::queryFillsTheBufferUpToItsRoom_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("room");
    QTest::addColumn<int>("status");

    QTest::newRow("shorter than the room") << QByteArray("abc\0", 4) << 1024 << int(ERROR_SUCCESS);
    QTest::newRow("exactly the room") << QByteArray(1024, 'x') << 1024 << int(ERROR_SUCCESS);
    // 1025 bytes need one byte more than the 1024 offered, so the query reports ERROR_MORE_DATA.
    QTest::newRow("one byte too long") << QByteArray(1025, 'x') << 1024 << int(ERROR_MORE_DATA);
    // Room 4 is below both the 8-byte value and the 1024-byte buffer, so it is the room passed in,
    // not the buffer's length, that sets the limit.
    QTest::newRow("room smaller than the buffer")
        << QByteArray(8, 'x') << 4 << int(ERROR_MORE_DATA);
    // An empty value reads as success with size zero and leaves all 1024 filler bytes unchanged.
    QTest::newRow("empty value") << QByteArray() << 1024 << int(ERROR_SUCCESS);
}

void RegistryTest::queryFillsTheBufferUpToItsRoom()
{
    QFETCH(QByteArray, data);
    QFETCH(int, room);
    QFETCH(int, status);

    MemoryRegistry registry;
    registry.setValue(HKEY_LOCAL_MACHINE, QStringLiteral("K"), QStringLiteral("V"), REG_BINARY,
                      data);
    HKEY key = 0;
    QCOMPARE(registry.openKey(HKEY_LOCAL_MACHINE, QStringLiteral("K"), 0, KEY_READ, &key),
             ERROR_SUCCESS);
    // Built by hand rather than through query(): here the buffer stays 1024 bytes while the room
    // varies, as in the last row where the room is 4.
    Read read{ERROR_SUCCESS, 0, std::uint32_t(room), QByteArray(1024, '\x55')};
    read.status =
        registry.queryValue(key, QStringLiteral("V"), &read.type, read.buffer, &read.size);

    QCOMPARE(int(read.status), status);
    // The size is the value's own in both cases: the caller learns how much room it needs.
    QCOMPARE(int(read.size), int(data.size()));
    QCOMPARE(read.type, REG_BINARY);
    if (status == ERROR_SUCCESS) {
        QCOMPARE(read.buffer.left(int(data.size())), data);
        // Bytes past the value keep the filler, so for binary data the registry wrote exactly
        // `size` bytes and no terminator.
        QCOMPARE(read.buffer.mid(int(data.size())), QByteArray(1024 - int(data.size()), '\x55'));
    } else {
        QCOMPARE(read.buffer, QByteArray(1024, '\x55')); // nothing written
    }
    QCOMPARE(registry.closeKey(key), ERROR_SUCCESS);
    // Closing the only handle brings the count of open keys back to zero.
    QCOMPARE(registry.openKeyCount(), 0);
}

void RegistryTest::namesIgnoreCaseAndKeysMustBeOpen()
{
    MemoryRegistry registry;
    registry.setText(HKEY_LOCAL_MACHINE, kPathKey, QStringLiteral("PATH"),
                     QStringLiteral("/usr/bin/tool"));
    HKEY key = 0;
    // The key is opened in upper case, and the value is then queried as "path" against the name
    // "PATH", so both lookups ignore case.
    QCOMPARE(registry.openKey(HKEY_LOCAL_MACHINE, kPathKey.toUpper(), 0, KEY_READ, &key),
             ERROR_SUCCESS);
    QCOMPARE(registry.openKeyCount(), 1);
    const Read read = query(registry, key, QStringLiteral("path"), 1024);
    QCOMPARE(read.status, ERROR_SUCCESS);
    QCOMPARE(read.type, REG_SZ);
    // Text comes back with its terminating zero byte counted: 13 characters plus one makes 14.
    QCOMPARE(read.buffer.left(int(read.size)), QByteArray("/usr/bin/tool\0", 14));
    QCOMPARE(query(registry, key, QStringLiteral("Missing"), 1024).status, ERROR_FILE_NOT_FOUND);

    QCOMPARE(registry.closeKey(key), ERROR_SUCCESS);
    // A handle closes only once. Closing it or querying it again reports an invalid handle.
    QCOMPARE(registry.closeKey(key), ERROR_INVALID_HANDLE);
    QCOMPARE(query(registry, key, QStringLiteral("PATH"), 1024).status, ERROR_INVALID_HANDLE);

    // The same key under another root, and a key that does not exist, do not open.
    QCOMPARE(registry.openKey(0x80000001u, kPathKey, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    QCOMPARE(registry.openKey(HKEY_LOCAL_MACHINE, kFolderKey, 0, KEY_READ, &key),
             ERROR_FILE_NOT_FOUND);
    // Opens that failed leave nothing counted as open.
    QCOMPARE(registry.openKeyCount(), 0);
}

void RegistryTest::systemRegistryFindsTheFirstInstalledTool_data()
{
    QTest::addColumn<QStringList>("executables"); // in the first PATH folder
    QTest::addColumn<QStringList>("plainFiles");  // present but not executable
    QTest::addColumn<QStringList>("laterDir");    // executables in a later PATH folder
    QTest::addColumn<QString>("expected");        // tool name found, empty for none

    // PATH holds the first folder and then the later one. Each row names the tool the registry is
    // expected to report, or none.
    QTest::newRow("nothing installed")
        << QStringList{} << QStringList{} << QStringList{} << QString();
    QTest::newRow("a system monitor") << QStringList{"gnome-system-monitor"} << QStringList{}
                                      << QStringList{} << "gnome-system-monitor";
    // Both files are in the same folder, yet hardinfo is expected over lxtask, so the pick follows
    // a preference among tools and not which file was made first.
    QTest::newRow("hardware information preferred over a task manager")
        << QStringList{"lxtask", "hardinfo"} << QStringList{} << QStringList{} << "hardinfo";
    QTest::newRow("found in a later PATH folder")
        << QStringList{} << QStringList{} << QStringList{"xfce4-taskmanager"}
        << "xfce4-taskmanager";
    // hardinfo is present but lacks the execute bit, so the executable lxtask is reported.
    QTest::newRow("a file that cannot run does not count")
        << QStringList{"lxtask"} << QStringList{"hardinfo"} << QStringList{} << "lxtask";
    // top and htop are not among the tools looked for, so no key exists.
    QTest::newRow("unrelated programs do not count")
        << QStringList{"top", "htop"} << QStringList{} << QStringList{} << QString();
}

void RegistryTest::systemRegistryFindsTheFirstInstalledTool()
{
    QFETCH(QStringList, executables);
    QFETCH(QStringList, plainFiles);
    QFETCH(QStringList, laterDir);
    QFETCH(QString, expected);

    // Two temporary folders stand for two PATH entries; both are removed when the test ends.
    QTemporaryDir first, later;
    QVERIFY(first.isValid() && later.isValid());
    for (const QString& name : executables)
        place(QDir(first.path()), name, true);
    for (const QString& name : plainFiles)
        place(QDir(first.path()), name, false);
    for (const QString& name : laterDir)
        place(QDir(later.path()), name, true);
    // A folder with a tool's name is not a program either.
    QVERIFY(QDir(first.path()).mkdir(QStringLiteral("plasma-systemmonitor")));
    // PATH is set only once the files exist, and it stays set until the test function returns.
    const PathOverride path({first.path(), later.path()});

    SystemRegistry registry;
    // With no tool found, neither key opens and nothing is left open.
    if (expected.isEmpty()) {
        HKEY key = 0;
        QCOMPARE(registry.openKey(HKEY_LOCAL_MACHINE, kPathKey, 0, KEY_READ, &key),
                 ERROR_FILE_NOT_FOUND);
        QCOMPARE(registry.openKey(HKEY_LOCAL_MACHINE, kFolderKey, 0, KEY_READ, &key),
                 ERROR_FILE_NOT_FOUND);
        QCOMPARE(registry.openKeyCount(), 0);
        return;
    }
    // Example: in the later-folder row the tool is xfce4-taskmanager, so PATH must read
    // <later>/xfce4-taskmanager and MSINFO must read <later>.
    const QString folder = laterDir.contains(expected) ? later.path() : first.path();
    const QString full = folder + u'/' + expected;
    // Both values are text in the file system's encoding, ending in a zero byte.
    QCOMPARE(readValue(registry, kPathKey, QStringLiteral("PATH")), QFile::encodeName(full) + '\0');
    QCOMPARE(readValue(registry, kFolderKey, QStringLiteral("MSINFO")),
             QFile::encodeName(folder) + '\0');
    // The folder value joined with the backend's file name gives the same program.
    QCOMPARE(folder + u'/' + registry.sysInfoFileName(), full);
    // readValue closed every key it opened, so the count is back to zero.
    QCOMPARE(registry.openKeyCount(), 0);
}

void RegistryTest::systemRegistryLooksAgainAtEachOpen()
{
    QTemporaryDir bin;
    QVERIFY(bin.isValid());
    const PathOverride path({bin.path()});
    SystemRegistry registry;
    HKEY key = 0;
    QCOMPARE(registry.openKey(HKEY_LOCAL_MACHINE, kPathKey, 0, KEY_READ, &key),
             ERROR_FILE_NOT_FOUND);

    // The tool appears after a failed open and the same registry object now finds it, so no
    // earlier lookup is reused.
    place(QDir(bin.path()), QStringLiteral("mate-system-monitor"), true);
    QCOMPARE(readValue(registry, kPathKey, QStringLiteral("PATH")),
             QFile::encodeName(bin.filePath(QStringLiteral("mate-system-monitor"))) + '\0');

    // Once the file is removed, the key fails to open again on the next try.
    QVERIFY(QFile::remove(bin.filePath(QStringLiteral("mate-system-monitor"))));
    QCOMPARE(registry.openKey(HKEY_LOCAL_MACHINE, kPathKey, 0, KEY_READ, &key),
             ERROR_FILE_NOT_FOUND);
}

void RegistryTest::installedRegistryReplacesTheMachines()
{
    // setRegistry installs the registry that registry() returns and gives back the one it
    // replaced. Passing nullptr returns to the machine's own.
    MemoryRegistry mine;
    Registry& machine = registry();
    // A null return shows that no replacement was installed before.
    QCOMPARE(setRegistry(&mine), nullptr);
    QCOMPARE(&registry(), &mine);
    QCOMPARE(setRegistry(nullptr), &mine);
    QCOMPARE(&registry(), &machine);
    // The machine's own registry is a SystemRegistry.
    QVERIFY(dynamic_cast<SystemRegistry*>(&machine));
}

QTEST_MAIN(RegistryTest)
#include "tst_registry.moc"
