// Placeholder until the Qt Network implementation lands.
#include "platform/Winsock.h"

namespace platform {
struct Winsock::Private {};
Winsock::Winsock(QObject* parent) : QObject(parent), d(new Private) {}
Winsock::~Winsock() = default;
int Winsock::Protocol() const { return 0; }
void Winsock::setProtocol(int) {}
int Winsock::LocalPort() const { return 0; }
void Winsock::setLocalPort(int) {}
QString Winsock::LocalIP() const { return QStringLiteral("127.0.0.1"); }
QString Winsock::RemoteHostIP() const { return {}; }
int Winsock::RemotePort() const { return 0; }
short Winsock::State() const { return sckClosed; }
void Winsock::setListenAddress(const QHostAddress&) {}
void Winsock::Listen() {}
void Winsock::Accept(int) {}
void Winsock::SendData(const QByteArray&) {}
QByteArray Winsock::GetData() { return {}; }
qint64 Winsock::BytesReceived() const { return 0; }
qint64 Winsock::BytesToWrite() const { return 0; }
void Winsock::Close() {}
} // namespace platform
