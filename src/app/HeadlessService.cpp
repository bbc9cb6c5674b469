#include "app/HeadlessService.h"

#include "app/frmMain.h"
#include "platform/DeviceNames.h"
#include "platform/MSComm.h"
#include "platform/MessageBox.h"
#include "platform/SignalWatcher.h"
#include "platform/Winsock.h"

#include <QApplication>
#include <QFileInfo>
#include <QHostAddress>
#include <QLineEdit>
#include <QTimer>
#include <cstdio>

namespace app
{

namespace
{
void logLine(const QString& line)
{
    QString oneLine = line;
    while (oneLine.endsWith(QLatin1String("\r\n")))
        oneLine.chop(2);
    oneLine.replace(QLatin1String("\r\n"), QLatin1String(" | "));
    std::fprintf(stderr, "%s\n", qPrintable(oneLine.trimmed()));
    std::fflush(stderr);
}

// Selects the entry whose tag is `data`; false when the list has none.
bool selectByData(platform::ComboBox* box, int data)
{
    for (int i = 0; i < box->ListCount(); ++i)
        if (box->ItemData(i) == data) {
            box->setListIndex(i);
            return true;
        }
    return false;
}

// How often the service looks for a radio port that went away.
constexpr int kReopenIntervalMs = 1000;
} // namespace

HeadlessService::HeadlessService(const Options& options, QObject* parent)
    : QObject(parent), m_options(options)
{
    platform::setMessageBoxHandler([](const QString& text, int, const QString& title) {
        logLine(QStringLiteral("%1: %2").arg(title, text));
    });
}

HeadlessService::~HeadlessService()
{
    m_window.reset();
    platform::setMessageBoxHandler({});
}

bool HeadlessService::selectPort()
{
    const QString& port = m_options.port;
    if (port.startsWith(QLatin1Char('/'))) {
        // A device path becomes COM1 for this run.
        qputenv("QUARROW_COM1", QFile::encodeName(port));
        m_window->cmdRefresh_Click();
        return true;
    }
    bool ok = false;
    const int number = port.startsWith(QLatin1String("COM"), Qt::CaseInsensitive)
                           ? port.mid(3).toInt(&ok)
                           : port.toInt(&ok);
    if (!ok || number < 1 || number > platform::kMaxListedPorts) {
        logLine(QStringLiteral("--port needs COM1 to COM%1 or a device path, not \"%2\"")
                    .arg(platform::kMaxListedPorts)
                    .arg(port));
        return false;
    }
    m_window->cboComPort->setListIndex(number - 1);
    return true;
}

bool HeadlessService::selectSettings()
{
    const QStringList parts = m_options.settings.split(QLatin1Char(','));
    const QString parity = parts.value(1).toUpper();
    const int parityIndex = parity == QLatin1String("O")   ? 0
                            : parity == QLatin1String("E") ? 1
                            : parity == QLatin1String("N") ? 2
                                                           : -1;
    if (parts.size() != 4 || parityIndex < 0 ||
        !selectByData(m_window->cboBaudRate, parts[0].toInt()) ||
        !selectByData(m_window->cboBits, parts[2].toInt()) ||
        !selectByData(m_window->cboStopBits, parts[3].toInt())) {
        logLine(QStringLiteral("--settings needs baud,parity,data,stop with baud 4800, 9600, "
                               "19200 or 38400, parity O, E or N, data 5 to 8, stop 1 or 2; "
                               "not \"%1\"")
                    .arg(m_options.settings));
        return false;
    }
    m_window->cboParity->setListIndex(parityIndex);
    return true;
}

int HeadlessService::start()
{
    m_window = std::make_unique<frmMain>();
    frmMain& w = *m_window;
    for (platform::TextBox* box : {w.txtFromK3, w.txtFromClient, w.txtK3Response})
        box->setMaximumLength(kTrafficBoxLimit);
    // Status lines are the operator's view of what happens: log them as they are written.
    auto logStatus = [](platform::TextBox* box) {
        // A box that was emptied and written again may reach the same length as before (as
        // "Not connected" and "Listening on " do), so compare texts, not lengths.
        connect(box, &QPlainTextEdit::textChanged, box, [box, shown = QString()]() mutable {
            const QString& text = box->Text();
            if (text.startsWith(shown)) {
                if (text.size() > shown.size()) logLine(text.mid(shown.size()));
            } else if (!text.isEmpty()) {
                logLine(text);
            }
            shown = text;
        });
    };
    logStatus(w.txtStatus);
    logStatus(w.txtServerStatus);
    connect(&w, &frmMain::programEnded, qApp, &QApplication::quit, Qt::QueuedConnection);

    m_signals = new platform::SignalWatcher(this);
    connect(m_signals, &platform::SignalWatcher::terminationRequested, this, [this](int signal) {
        logLine(QStringLiteral("Signal %1: shutting down").arg(signal));
        m_window->mnuShutDown_Click();
    });

    if (!selectPort() || !selectSettings()) return kExitUsage;
    if (!m_options.listenAddress.isEmpty())
        w.sock->setListenAddress(QHostAddress(m_options.listenAddress));

    w.cmdOpenPort_Click();
    if (!w.MSComm1->PortOpen()) return kExitRadioNotVerified;

    w.txtPortNumber->setText(QString::number(m_options.tcpPort));
    w.cmdStartServer_Click();
    if (!w.bServerStarted) return kExitServerNotStarted;

    watchDeviceComeBack();
    return 0;
}

void HeadlessService::watchDeviceComeBack()
{
    // Nobody is there to press Open Port when an adapter is put back: look for the device while
    // the port is closed and open it again, with the same verification.
    m_reopenTimer = new QTimer(this);
    m_reopenTimer->setInterval(kReopenIntervalMs);
    connect(m_reopenTimer, &QTimer::timeout, this, [this] {
        frmMain& w = *m_window;
        if (w.MSComm1->PortOpen()) return;
        const QString path =
            platform::devicePathForPort(w.cboComPort->ItemData(qMax(0, w.cboComPort->ListIndex())));
        if (path.isEmpty() || !QFileInfo::exists(path)) {
            m_deviceWasGone = true;
            return;
        }
        // One attempt each time the device comes back, so a radio that stays silent is reported
        // once, not every second.
        if (!m_deviceWasGone) return;
        m_deviceWasGone = false;
        w.cmdOpenPort_Click();
        if (w.MSComm1->PortOpen())
            w.cmdStartServer_Click(); // re-applies the receive settings; the server keeps running
    });
    m_reopenTimer->start();
}

} // namespace app
