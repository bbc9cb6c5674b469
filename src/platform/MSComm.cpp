// Placeholder until the termios implementation lands.
#include "platform/MSComm.h"

namespace platform {
struct MSComm::Private {
    short commPort = 1;
    QString settings = QStringLiteral("9600,N,8,1");
};
MSComm::MSComm(QObject* parent) : QObject(parent), d(new Private) {}
MSComm::~MSComm() = default;
short MSComm::CommPort() const { return d->commPort; }
void MSComm::setCommPort(short port) { d->commPort = port; }
QString MSComm::Settings() const { return d->settings; }
void MSComm::setSettings(const QString& s) { d->settings = s; }
bool MSComm::DTREnable() const { return false; }
void MSComm::setDTREnable(bool) {}
bool MSComm::RTSEnable() const { return false; }
void MSComm::setRTSEnable(bool) {}
bool MSComm::PortOpen() const { return false; }
void MSComm::setPortOpen(bool) {}
void MSComm::setOutput(const QByteArray&) { throw CommError(kErrPortNotOpen, "closed"); }
int MSComm::OutBufferCount() const { return 0; }
QByteArray MSComm::Input() { throw CommError(kErrPortNotOpen, "closed"); }
int MSComm::InBufferCount() { return 0; }
short MSComm::InputLen() const { return 0; }
void MSComm::setInputLen(short) {}
int MSComm::InputMode() const { return 0; }
void MSComm::setInputMode(int) {}
short MSComm::RThreshold() const { return 0; }
void MSComm::setRThreshold(short) {}
short MSComm::CommEvent() const { return 0; }
QString MSComm::devicePath() const { return {}; }
} // namespace platform
