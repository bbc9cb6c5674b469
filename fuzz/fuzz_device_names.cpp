// The device-name mapping: QUARROW_COMn as anybody may set it in the environment. The first
// byte chooses n (0 and a few beyond the listed ports included), the rest is the value.
#include "platform/DeviceNames.h"

#include <QByteArray>
#include <QFile>
#include <QStringDecoder>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size < 1) return 0;
    const int port = bytes[0] % (platform::kMaxListedPorts + 12) - 2;
    QByteArray value(reinterpret_cast<const char*>(bytes) + 1, qsizetype(size - 1));
    // The environment ends a value at its first NUL.
    value.truncate(value.indexOf('\0') < 0 ? value.size() : value.indexOf('\0'));
    // An empty value leaves the port to the devices found here, which differ between machines.
    if (value.isEmpty() && port >= 1 && port <= platform::kMaxListedPorts) return 0;

    const QByteArray name = "QUARROW_COM" + QByteArray::number(port);
    qputenv(name.constData(), value);
    const QString path = platform::devicePathForPort(port);
    qunsetenv(name.constData());

    if (port < 1 || value.isEmpty()) {
        if (!path.isEmpty()) std::abort();
        return 0;
    }
    // The device named is the device opened: text in the file names' encoding comes back as
    // the same bytes.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)QString(utf8(value));
    if (!utf8.hasError() && QFile::encodeName(path) != value) std::abort();
    if (path.isEmpty()) std::abort();
    return 0;
}
