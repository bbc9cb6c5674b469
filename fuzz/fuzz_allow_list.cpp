// The list of who may connect (--allow, QUARROW_ALLOW): the text as anybody may write it in a
// settings file, judged against one peer address. The first 17 bytes make the peer (byte 0 chooses
// IPv4, IPv6 or IPv4 mapped into IPv6), the rest is the list.
#include "core/relay/AllowList.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    constexpr size_t kPeerBytes = 17;
    if (size < kPeerBytes) return 0;
    quint32 v4 = 0;
    std::memcpy(&v4, bytes + 1, sizeof v4);
    Q_IPV6ADDR v6;
    std::memcpy(v6.c, bytes + 1, sizeof v6.c);
    const QHostAddress peer = bytes[0] % 2 ? QHostAddress(v6) : QHostAddress(v4);
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(bytes) + kPeerBytes,
                                           qsizetype(size - kPeerBytes));

    QString error;
    const std::optional<core::AllowList> list = core::AllowList::parse(text, &error);
    if (!list) {
        // A list turned down says why.
        if (error.isEmpty()) std::abort();
        return 0;
    }
    const bool allowed = list->allows(peer);
    // The tidied text, as the window stores it, reads back as the same list.
    const std::optional<core::AllowList> again = core::AllowList::parse(list->text());
    if (!again || again->text() != list->text() || again->allows(peer) != allowed) std::abort();
    // An IPv4 peer on a dual-stack socket is judged as itself.
    if (peer.protocol() == QAbstractSocket::IPv4Protocol) {
        Q_IPV6ADDR mapped = {};
        mapped.c[10] = mapped.c[11] = 0xff;
        const quint32 address = peer.toIPv4Address();
        for (int i = 0; i < 4; ++i)
            mapped.c[12 + i] = quint8(address >> (24 - 8 * i));
        if (list->allows(QHostAddress(mapped)) != allowed) std::abort();
    }
    // Loopback is always "local".
    if (list->text()
            .split(QLatin1Char(','))
            .contains(QLatin1String(core::AllowList::kLocalKeyword)) &&
        !list->allows(QHostAddress::LocalHost))
        std::abort();
    return 0;
}
