// quarrow-bench-desktop: the desktop program as an operator uses it, for the bench and the soak.
// Shows the main window (any platform; the bench uses offscreen), clicks Open Port and Start
// Server, prints "ready" on standard output and runs until SIGINT or SIGTERM. The monitor boxes
// keep what the desktop program keeps. --page monitor clicks the Monitor tab, so that the monitor
// boxes are on screen; by default the first page is on top, as when the program starts.
//
// Message boxes raised while it sets up are written to standard error, as if the operator had
// read them and pressed OK. After "ready", by default every further box goes to standard error as
// well; with --modal-boxes the operator has left: boxes are the program's real modal boxes, and
// nobody closes them. --report-boxes prints on standard error, every second and whenever it
// changes, a line
//   boxes {"open":N,"waiting":N,"widgets":N,"peak":N,"shown":["TITLE: TEXT",...]}
// open/waiting: what the message-box seam holds; widgets: visible QMessageBox windows counted
// among the application's top-level widgets; peak: the most widgets seen so far.
//
//   quarrow-bench-desktop --port DEVICE --tcp-port N [--listen ADDRESS] [--modal-boxes]
//                         [--report-boxes] [--page setup|monitor]

#include "platform/MSComm.h"
#include "platform/MessageBox.h"
#include "platform/SignalWatcher.h"
#include "platform/Winsock.h"
#include "window/EventLoop.h"
#include "window/frmMain.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdio>

namespace
{

// A storm may leave many boxes behind if the seam fails; the line stays short all the same.
constexpr int kMostBoxesListed = 10;
constexpr int kMostCharactersPerBox = 100;
constexpr int kSampleMs = 200;
constexpr int kReportEveryMs = 1000;

void logBox(const QString& text, int, const QString& title)
{
    std::fprintf(stderr, "%s: %s\n", qPrintable(title), qPrintable(text));
}

// Counts the boxes on screen by looking at the widgets, not at the seam that should limit them.
class BoxReporter : public QObject
{
public:
    explicit BoxReporter(QObject* parent) : QObject(parent)
    {
        m_sinceReport.start();
        connect(&m_timer, &QTimer::timeout, this, &BoxReporter::sample);
        m_timer.start(kSampleMs);
    }

private:
    void sample()
    {
        QStringList shown;
        int widgets = 0;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            const auto* box = qobject_cast<QMessageBox*>(widget);
            if (!box || !box->isVisible()) continue;
            ++widgets;
            if (shown.size() < kMostBoxesListed)
                shown << (box->windowTitle() + QStringLiteral(": ") + box->text())
                             .left(kMostCharactersPerBox);
        }
        m_peak = qMax(m_peak, widgets);
        const QJsonObject report{{QStringLiteral("open"), platform::openMessageBoxes()},
                                 {QStringLiteral("waiting"), platform::waitingMessageBoxes()},
                                 {QStringLiteral("widgets"), widgets},
                                 {QStringLiteral("peak"), m_peak},
                                 {QStringLiteral("shown"), QJsonArray::fromStringList(shown)}};
        const QByteArray line = QJsonDocument(report).toJson(QJsonDocument::Compact);
        if (line == m_last && m_sinceReport.elapsed() < kReportEveryMs) return;
        m_last = line;
        m_sinceReport.restart();
        std::fprintf(stderr, "boxes %s\n", line.constData());
        std::fflush(stderr);
    }

    QTimer m_timer;
    QElapsedTimer m_sinceReport;
    QByteArray m_last;
    int m_peak = 0;
};

} // namespace

int main(int argc, char* argv[])
{
    window::preferQtEventLoop();
    QApplication application(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Radio device."),
                                  QStringLiteral("device"));
    const QCommandLineOption tcpPort(QStringLiteral("tcp-port"), QStringLiteral("TCP port."),
                                     QStringLiteral("number"), QStringLiteral("2001"));
    const QCommandLineOption listen(QStringLiteral("listen"), QStringLiteral("Listen address."),
                                    QStringLiteral("address"));
    const QCommandLineOption modalBoxes(
        QStringLiteral("modal-boxes"),
        QStringLiteral("After setting up, show real modal boxes that nobody closes."));
    const QCommandLineOption reportBoxes(
        QStringLiteral("report-boxes"),
        QStringLiteral("Report the open message boxes on standard error."));
    const QCommandLineOption page(QStringLiteral("page"),
                                  QStringLiteral("Tab page on top: setup (default) or monitor."),
                                  QStringLiteral("name"), QStringLiteral("setup"));
    parser.addOptions({port, tcpPort, listen, modalBoxes, reportBoxes, page});
    parser.process(application);
    if (!parser.isSet(port)) {
        std::fprintf(stderr, "quarrow-bench-desktop: --port DEVICE is required\n");
        return 2;
    }
    const QString pageName = parser.value(page);
    if (pageName != QLatin1String("setup") && pageName != QLatin1String("monitor")) {
        std::fprintf(stderr, "quarrow-bench-desktop: --page is setup or monitor\n");
        return 2;
    }

    platform::setMessageBoxHandler(logBox);
    // The device becomes COM1, the first entry of the port list.
    qputenv("QUARROW_COM1", QFile::encodeName(parser.value(port)));

    frmMain window;
    QObject::connect(&window, &frmMain::programEnded, &application, &QApplication::quit,
                     Qt::QueuedConnection);
    platform::SignalWatcher watcher;
    QObject::connect(&watcher, &platform::SignalWatcher::terminationRequested, &window,
                     &frmMain::mnuShutDown_Click);
    if (parser.isSet(listen)) window.sock->setListenAddress(QHostAddress(parser.value(listen)));
    window.show();

    window.cmdRefresh->click();
    window.cboComPort->setListIndex(0);
    window.cmdOpenPort->click();
    if (!window.MSComm1->PortOpen()) {
        std::fprintf(stderr, "quarrow-bench-desktop: Open Port failed\n");
        return 3;
    }
    window.txtPortNumber->setText(parser.value(tcpPort));
    window.cmdStartServer->click();
    if (!window.bServerStarted || window.sock->State() != platform::sckListening) {
        std::fprintf(stderr, "quarrow-bench-desktop: Start Server failed\n");
        return 4;
    }
    if (pageName == QLatin1String("monitor")) window.tabStripMain->setSelectedItem(4);
    // The window's own modal box from here on.
    if (parser.isSet(modalBoxes)) platform::setMessageBoxHandler({});
    if (parser.isSet(reportBoxes)) new BoxReporter(&application);
    std::printf("ready\n");
    std::fflush(stdout);
    return application.exec();
}
