#include "service/Service.h"

#include "core/radio/RadioLink.h"
#include "core/relay/ClientServer.h"
#include "platform/DeviceNames.h"
#include "platform/MSComm.h"
#include "platform/MessageBox.h"
#include "platform/SignalWatcher.h"
#include "platform/Winsock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <cstdio>

namespace service
{

namespace
{
// Most messages remembered for logging each once while the radio is not verified.
constexpr int kEpisodeMemory = 64;

const char kNotVerified[] = "Not connected to K3: the radio has not answered yet. The service "
                            "keeps trying to open its port; the log says why it has not.";

// Where udev keeps names that stay with a USB adapter whatever ttyUSB number it gets.
const char kStableNames[] = "/dev/serial/by-id";

QString oneLine(QString text)
{
    while (text.endsWith(QLatin1String("\r\n")))
        text.chop(2);
    text.replace(QLatin1String("\r\n"), QLatin1String(" | "));
    return text.trimmed();
}

// The name that keeps meaning the same device: a by-id link to it where one exists.
QString stableName(const QString& device)
{
    const QString target = QFileInfo(device).canonicalFilePath();
    const QDir names(QString::fromLatin1(kStableNames));
    for (const QFileInfo& name : names.entryInfoList(QDir::System | QDir::Files))
        if (!target.isEmpty() && name.canonicalFilePath() == target) return name.filePath();
    return device;
}

QString listeningLine(const platform::Winsock& sock)
{
    const QHostAddress address = sock.LocalAddress();
    const bool dualStack = address == QHostAddress::Any;
    QString host = address.toString();
    if (dualStack)
        host = QStringLiteral("[::]");
    else if (address.protocol() == QAbstractSocket::IPv6Protocol)
        host = QLatin1Char('[') + host + QLatin1Char(']');
    QString text = QStringLiteral("Listening on %1:%2").arg(host).arg(sock.LocalPort());
    if (address == QHostAddress::AnyIPv4) text += QStringLiteral(" (every IPv4 address)");
    if (dualStack) text += QStringLiteral(" (every IPv4 and IPv6 address)");
    if (address == QHostAddress::AnyIPv6) text += QStringLiteral(" (every IPv6 address)");
    return text;
}
} // namespace

Service::Service(const core::Options& options, QObject* parent)
    : QObject(parent), m_options(options), m_link(new core::RadioLink(this)),
      m_server(new core::ClientServer(*m_link, this)), m_signals(new platform::SignalWatcher(this))
{
    m_logClock.start();
    m_link->setWording({[this](const platform::MSComm&) { return portName(); },
                        [](const platform::Error& error) { return error.description; }});
    m_server->setWording({listeningLine, QString::fromLatin1(kNotVerified)});

    platform::setMessageBoxHandler([this](const QString& text, int, const QString& title) {
        note(title + QStringLiteral(": ") + text);
    });
    connect(m_link, &core::RadioLink::statusLine, this, &Service::note);
    connect(m_link, &core::RadioLink::dataReceived, m_server, &core::ClientServer::HandleInput);
    connect(m_server, &core::ClientServer::serverStatus, this, &Service::note);
    connect(m_server, &core::ClientServer::serverNote, this, &Service::note);
    connect(m_link, &core::RadioLink::deviceLost, this, &Service::onRadioLost);
    connect(m_signals, &platform::SignalWatcher::terminationRequested, this, &Service::shutDown);

    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &Service::tryRadio);

    if (m_options.port.startsWith(QLatin1Char('/')))
        m_device = m_options.port;
    else
        m_comNumber =
            QString(m_options.port).remove(QStringLiteral("COM"), Qt::CaseInsensitive).toInt();
}

Service::~Service()
{
    platform::setMessageBoxHandler({});
}

int Service::start()
{
    QHostAddress address(m_options.listenAddress);
    if (m_options.listenAddress.isEmpty()) address = QHostAddress::AnyIPv4;
    // "::" serves IPv4 as well where the system allows (dual stack).
    if (address == QHostAddress::AnyIPv6) address = QHostAddress::Any;
    m_server->socket()->setListenAddress(address);
    m_server->setAllowList(*core::AllowList::parse(m_options.allow));
    // The phone can tell a server that is up from a radio that is not: listen first.
    if (!m_server->start(QString::number(m_options.tcpPort))) return kExitServerNotStarted;
    m_server->armRadioReceive();
    tryRadio();
    return 0;
}

void Service::pinDevice()
{
    if (!m_device.isEmpty() || m_comNumber < 1) return;
    // The number is resolved once; later the same device is followed by its stable name, not
    // whatever takes the number while it is away.
    const QString path = platform::devicePathForPort(m_comNumber);
    if (path.isEmpty() || !QFileInfo::exists(path)) return;
    m_device = stableName(path);
}

QString Service::portName() const
{
    if (m_device.isEmpty()) return QStringLiteral("COM%1 (no such device yet)").arg(m_comNumber);
    const QString target = QFileInfo(m_device).canonicalFilePath();
    return target.isEmpty() || target == m_device ? m_device
                                                  : QStringLiteral("%1 (%2)").arg(m_device, target);
}

void Service::tryRadio()
{
    if (m_link->port()->PortOpen()) return;
    pinDevice();
    m_link->port()->setDevicePath(m_device);
    m_inAttempt = true;
    m_attempt.clear();
    const core::RadioLink::Outcome outcome =
        m_link->open(qMax(1, m_comNumber), [this] { return m_options.settings; });
    m_inAttempt = false;
    const QString record = QStringLiteral("Radio: ") + m_attempt.join(QStringLiteral(" | "));

    if (outcome == core::RadioLink::Outcome::Verified) {
        m_verified = true;
        m_episode.clear();
        m_lastFailure.clear();
        m_retryMs = kFirstRetryMs;
        log(record);
        return;
    }
    // One line for each change, not one for each attempt.
    if (record != m_lastFailure)
        log(record +
            QStringLiteral(" (trying again, at least every %1 s)").arg(kLastRetryMs / 1000));
    m_lastFailure = record;
    m_retry.start(m_retryMs);
    m_retryMs = qMin(m_retryMs * 2, kLastRetryMs);
}

void Service::onRadioLost()
{
    m_verified = false;
    m_episode.clear();
    m_lastFailure.clear();
    m_retryMs = kFirstRetryMs;
    m_retry.start(m_retryMs);
}

void Service::note(const QString& text)
{
    const QString line = oneLine(text);
    if (line.isEmpty()) return;
    if (m_inAttempt) {
        m_attempt << line;
        return;
    }
    if (!m_verified) {
        if (m_episode.contains(line)) return;
        if (m_episode.size() < kEpisodeMemory) m_episode.insert(line);
    }
    log(line);
}

void Service::log(const QString& line)
{
    m_logTokens = qMin<double>(kLogBurst, m_logTokens + m_logClock.restart() / 1000.0);
    if (m_logTokens < 1) {
        ++m_logLeftOut;
        return;
    }
    m_logTokens -= 1;
    if (m_logLeftOut > 0) {
        std::fprintf(stderr, "(%d log lines left out: too many at once)\n", m_logLeftOut);
        m_logLeftOut = 0;
    }
    std::fprintf(stderr, "%s\n", qPrintable(line));
    std::fflush(stderr);
}

void Service::shutDown(int signalNumber)
{
    log(QStringLiteral("Signal %1: shutting down").arg(signalNumber));
    m_retry.stop();
    // Closing the port releases it, its locks included, for whoever comes next.
    if (m_link->port()->PortOpen()) m_link->port()->setPortOpen(false);
    QCoreApplication::quit();
}

} // namespace service
