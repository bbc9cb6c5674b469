#pragma once

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>
#include <cstdint>

namespace desktop
{

// A small registry stand-in: the program only reads two values that locate the
// system-information tool. Keys open, values are queried into a caller's buffer, keys close;
// every call returns a status code, as the registry's own calls do.
using HKEY = std::uint32_t;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;

inline constexpr long ERROR_SUCCESS = 0;
inline constexpr long ERROR_FILE_NOT_FOUND = 2;
inline constexpr long ERROR_ACCESS_DENIED = 5;
inline constexpr long ERROR_INVALID_HANDLE = 6;
inline constexpr long ERROR_MORE_DATA = 234;

// Value types: text and a 32-bit little-endian number; anything else is kept as raw bytes.
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;

// Access rights asked for when a key is opened.
inline constexpr std::uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr std::uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr std::uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr std::uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr std::uint32_t KEY_NOTIFY = 0x0010;
inline constexpr std::uint32_t KEY_CREATE_LINK = 0x0020;
inline constexpr std::uint32_t READ_CONTROL = 0x20000;
inline constexpr std::uint32_t KEY_READ =
    READ_CONTROL | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;

class Registry
{
public:
    virtual ~Registry() = default;

    // Opens `subKey` under `root`; on success `*key` receives a handle for the calls below.
    virtual long openKey(HKEY root, const QString& subKey, std::uint32_t options,
                         std::uint32_t access, HKEY* key) = 0;
    // Copies the value `name` of an open key into `buffer`. On entry `*size` is how many bytes
    // of `buffer` may be written; on return it holds the value's size in bytes and `*type` its
    // type. A value larger than that fails with ERROR_MORE_DATA and writes nothing.
    virtual long queryValue(HKEY key, const QString& name, std::uint32_t* type, QByteArray& buffer,
                            std::uint32_t* size) = 0;
    virtual long closeKey(HKEY key) = 0;

    // The file that the system-information tool's folder value is expected to hold. Folder
    // layouts differ between systems, so the backend that answers the folder names the file.
    virtual QString sysInfoFileName() const;
};

// Values kept in memory. Key and value names compare without regard to case.
class MemoryRegistry : public Registry
{
public:
    void setValue(HKEY root, const QString& key, const QString& name, std::uint32_t type,
                  const QByteArray& data);
    // A text value stored the usual way, with its NUL terminator counted in its size.
    void setText(HKEY root, const QString& key, const QString& name, const QString& text);
    void setDword(HKEY root, const QString& key, const QString& name, std::uint32_t number);
    void clear();
    void setSysInfoFileName(const QString& fileName) { m_sysInfoFileName = fileName; }

    // Keys opened and not yet closed.
    int openKeyCount() const { return int(m_open.size()); }

    long openKey(HKEY root, const QString& subKey, std::uint32_t options, std::uint32_t access,
                 HKEY* key) override;
    long queryValue(HKEY key, const QString& name, std::uint32_t* type, QByteArray& buffer,
                    std::uint32_t* size) override;
    long closeKey(HKEY key) override;
    QString sysInfoFileName() const override { return m_sysInfoFileName; }

private:
    struct Value {
        std::uint32_t type;
        QByteArray data;
    };
    using KeyName = QPair<HKEY, QString>;
    static KeyName keyName(HKEY root, const QString& key) { return {root, key.toLower()}; }

    QMap<KeyName, QMap<QString, Value>> m_keys;
    QHash<HKEY, KeyName> m_open;
    HKEY m_nextHandle = 1;
    QString m_sysInfoFileName = QStringLiteral("MSINFO32.EXE");
};

// Where the system-information tool is registered.
inline constexpr char kSysInfoPathKey[] = "SOFTWARE\\Microsoft\\Shared Tools\\MSINFO";
inline constexpr char kSysInfoPathValue[] = "PATH";
inline constexpr char kSysInfoFolderKey[] = "SOFTWARE\\Microsoft\\Shared Tools Location";
inline constexpr char kSysInfoFolderValue[] = "MSINFO";

// Programs that show what this machine is made of and how it is doing, most informative first.
QStringList defaultSysInfoTools();

// This machine's answer to the two system-information values: the first of `tools` found on
// PATH gives "PATH" (its full path) and "MSINFO" (its folder). When none is installed, neither
// key exists, so opening them fails. Looked up afresh at each open: tools come and go.
class SystemRegistry : public MemoryRegistry
{
public:
    explicit SystemRegistry(QStringList tools = defaultSysInfoTools());
    long openKey(HKEY root, const QString& subKey, std::uint32_t options, std::uint32_t access,
                 HKEY* key) override;
    QString sysInfoFileName() const override;

private:
    void refresh();
    QStringList m_tools;
    QString m_found;
};

// The registry the program reads: this machine's unless another has been installed.
Registry& registry();
// Installs `registry` (not owned; nullptr restores this machine's); returns the one installed
// before (nullptr for this machine's).
Registry* setRegistry(Registry* registry);

} // namespace desktop
