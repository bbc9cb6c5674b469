/*
 * Implements the registry calls over in-memory maps, and fills one set of those maps from the
 * tools found on PATH. MemoryRegistry files each value under the root plus the lower-cased key
 * name, hands out numeric handles from a counter and tracks which handles are open, so a query
 * needs a successful open before it and a close after it. SystemRegistry clears and rebuilds its
 * values at every open, from the first tool found. registry() returns the installed registry or,
 * when none is installed, one SystemRegistry built on first use.
 */
#include "window/desktop/Registry.h"

#include <QFileInfo>
#include <QStandardPaths>
#include <QtEndian>
#include <cstring>

namespace desktop
{

QString Registry::sysInfoFileName() const
{
    return QStringLiteral("MSINFO32.EXE");
}

void MemoryRegistry::setValue(HKEY root, const QString& key, const QString& name,
                              std::uint32_t type, const QByteArray& data)
{
    // Key and value names are lower-cased here and again at lookup, so names match regardless of
    // case; setting the same names twice replaces the earlier value.
    m_keys[keyName(root, key)][name.toLower()] = {type, data};
}

void MemoryRegistry::setText(HKEY root, const QString& key, const QString& name,
                             const QString& text)
{
    // Stored in the local 8-bit encoding plus a terminating NUL, so "ab" becomes 3 bytes.
    setValue(root, key, name, REG_SZ, text.toLocal8Bit() + '\0');
}

void MemoryRegistry::setDword(HKEY root, const QString& key, const QString& name,
                              std::uint32_t number)
{
    QByteArray data(4, '\0');
    // The bytes are stored in little-endian order on every host: 1 becomes 01 00 00 00.
    qToLittleEndian(number, data.data());
    setValue(root, key, name, REG_DWORD, data);
}

void MemoryRegistry::clear()
{
    m_keys.clear();
}

long MemoryRegistry::openKey(HKEY root, const QString& subKey, std::uint32_t, std::uint32_t,
                             HKEY* key)
{
    const KeyName name = keyName(root, subKey);
    if (!m_keys.contains(name)) return ERROR_FILE_NOT_FOUND;
    // Handles start at 1 and only grow, so a closed handle is not handed out again while the
    // counter has not wrapped; opening the same key twice gives two handles, each tracked until it
    // is closed.
    const HKEY handle = m_nextHandle++;
    m_open.insert(handle, name);
    *key = handle;
    return ERROR_SUCCESS;
}

long MemoryRegistry::queryValue(HKEY key, const QString& name, std::uint32_t* type,
                                QByteArray& buffer, std::uint32_t* size)
{
    const auto open = m_open.constFind(key);
    if (open == m_open.constEnd()) return ERROR_INVALID_HANDLE;
    const auto values = m_keys.constFind(open.value());
    if (values == m_keys.constEnd()) return ERROR_FILE_NOT_FOUND;
    const auto value = values->constFind(name.toLower());
    if (value == values->constEnd()) return ERROR_FILE_NOT_FOUND;

    // The room is the smaller of the caller's stated size and the buffer's real size, so a stated
    // size larger than the buffer cannot lead to a write past its end. Example: *size 256, a
    // 10-byte buffer and a 12-byte value give a room of 10, *size set to 12, and ERROR_MORE_DATA.
    const auto room = std::min<qsizetype>(*size, buffer.size());
    *type = value->type;
    *size = std::uint32_t(value->data.size());
    if (value->data.size() > room) return ERROR_MORE_DATA;
    if (!value->data.isEmpty())
        std::memcpy(buffer.data(), value->data.constData(), size_t(value->data.size()));
    return ERROR_SUCCESS;
}

long MemoryRegistry::closeKey(HKEY key)
{
    // Closing an unknown or already closed handle reports ERROR_INVALID_HANDLE.
    return m_open.remove(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

QStringList defaultSysInfoTools()
{
    return {QStringLiteral("hardinfo"),
            QStringLiteral("hardinfo2"),
            QStringLiteral("gnome-system-monitor"),
            QStringLiteral("plasma-systemmonitor"),
            QStringLiteral("ksysguard"),
            QStringLiteral("mate-system-monitor"),
            QStringLiteral("xfce4-taskmanager"),
            QStringLiteral("lxtask")};
}

SystemRegistry::SystemRegistry(QStringList tools) : m_tools(std::move(tools)) {}

void SystemRegistry::refresh()
{
    // Everything is dropped first, so when no tool is found neither key exists and the open that
    // follows reports ERROR_FILE_NOT_FOUND.
    clear();
    m_found.clear();
    for (const QString& tool : std::as_const(m_tools)) {
        const QString path = QStandardPaths::findExecutable(tool);
        if (path.isEmpty()) continue;
        // The first tool found wins, and the tools after it are not searched.
        m_found = path;
        setText(HKEY_LOCAL_MACHINE, QString::fromLatin1(kSysInfoPathKey),
                QString::fromLatin1(kSysInfoPathValue), path);
        setText(HKEY_LOCAL_MACHINE, QString::fromLatin1(kSysInfoFolderKey),
                QString::fromLatin1(kSysInfoFolderValue), QFileInfo(path).path());
        return;
    }
}

long SystemRegistry::openKey(HKEY root, const QString& subKey, std::uint32_t options,
                             std::uint32_t access, HKEY* key)
{
    // Each open sees the tools installed at that moment; the refresh also discards any other
    // values set on this object, while handles already open stay tracked.
    refresh();
    return MemoryRegistry::openKey(root, subKey, options, access, key);
}

QString SystemRegistry::sysInfoFileName() const
{
    // With no tool found this falls back to the base class's name; otherwise it gives the found
    // program's file name without its folder.
    return m_found.isEmpty() ? Registry::sysInfoFileName() : QFileInfo(m_found).fileName();
}

namespace
{
Registry*& installed()
{
    static Registry* registry = nullptr;
    return registry;
}
} // namespace

Registry& registry()
{
    // An installed registry is not owned here and must outlive its installation.
    if (installed()) return *installed();
    // Built on the first call that finds nothing installed, and kept until the program ends.
    static SystemRegistry machine;
    return machine;
}

Registry* setRegistry(Registry* registry)
{
    Registry* previous = installed();
    installed() = registry;
    return previous;
}

} // namespace desktop
