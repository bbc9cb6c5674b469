#include "window/SysInfo.h"

#include "platform/MessageBox.h"
#include "window/desktop/Launcher.h"

#include <exception>

using namespace desktop;
using namespace platform;

namespace
{
const char kSysInfoUnavailable[] = "System Information Is Unavailable At This Time";

constexpr std::uint32_t kBufferSize = 1024;
// Both values are only read, so ask for read rights alone: a key opened with rights to change
// it is refused to ordinary users, and the tool would then look unavailable to them.
constexpr std::uint32_t kAccess = KEY_READ;

// Closes an opened key on every way out, an error raised by the query included.
class OpenKey
{
public:
    OpenKey(Registry& registry, HKEY key) : m_registry(registry), m_key(key) {}
    ~OpenKey() { m_registry.closeKey(m_key); }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;

private:
    Registry& m_registry;
    HKEY m_key;
};

QString hexNumber(const QByteArray& bytes)
{
    // Little-endian; a high zero byte may have been cut off as a terminator, which changes
    // nothing about the number.
    std::uint32_t number = 0;
    for (qsizetype i = std::min<qsizetype>(bytes.size(), 4) - 1; i >= 0; --i)
        number = (number << 8) | std::uint8_t(bytes.at(i));
    return QStringLiteral("&h") + QString::number(number, 16).toUpper();
}
} // namespace

bool GetKeyValue(HKEY KeyRoot, const QString& KeyName, const QString& SubKeyRef, QString& KeyVal)
{
    Registry& reg = registry();
    HKEY hKey = 0;
    if (reg.openKey(KeyRoot, KeyName, 0, kAccess, &hKey) != ERROR_SUCCESS) {
        KeyVal.clear();
        return false;
    }
    const OpenKey closer(reg, hKey);

    QByteArray buffer(kBufferSize, '\0');
    std::uint32_t size = kBufferSize;
    std::uint32_t type = 0;
    if (reg.queryValue(hKey, SubKeyRef, &type, buffer, &size) != ERROR_SUCCESS) {
        KeyVal.clear();
        return false;
    }

    // Values are usually stored with their terminating NUL counted in the size.
    qsizetype kept = std::min<qsizetype>(size, buffer.size());
    if (kept > 0 && buffer.at(kept - 1) == '\0') --kept;
    buffer.truncate(kept);

    switch (type) {
    case REG_SZ:
        KeyVal = QString::fromLocal8Bit(buffer);
        break;
    case REG_DWORD:
        KeyVal = hexNumber(buffer);
        break;
    default:
        break;
    }
    return true;
}

void StartSysInfo()
{
    try {
        QString value;
        if (GetKeyValue(HKEY_LOCAL_MACHINE, QString::fromLatin1(kSysInfoPathKey),
                        QString::fromLatin1(kSysInfoPathValue), value)) {
            Shell(value);
            return;
        }
        if (GetKeyValue(HKEY_LOCAL_MACHINE, QString::fromLatin1(kSysInfoFolderKey),
                        QString::fromLatin1(kSysInfoFolderValue), value)) {
            // The folder value names a folder; which file in it is the tool is the registry
            // backend's knowledge (it differs between systems).
            const QString tool = value + u'/' + registry().sysInfoFileName();
            if (FileExists(tool)) {
                Shell(tool);
                return;
            }
        }
    } catch (const std::exception&) {
        // Any failure on the way means the same to the operator.
    }
    MsgBox(QString::fromLatin1(kSysInfoUnavailable), vbOKOnly);
}
