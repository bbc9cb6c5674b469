#pragma once

#include "app/Options.h"

#include <QObject>
#include <memory>

class frmMain;
class QTimer;

namespace platform
{
class SignalWatcher;
}

namespace app
{

// The program without a window: the same main window and handlers, never shown. Message boxes
// and status lines go to standard error; nothing waits for an operator.
class HeadlessService : public QObject
{
    Q_OBJECT
public:
    explicit HeadlessService(const Options& options, QObject* parent = nullptr);
    ~HeadlessService() override;

    // Opens and verifies the radio, then starts the server. Returns 0 when relaying, or the
    // exit code to end with.
    int start();

    frmMain* window() const { return m_window.get(); }

    // How much of each traffic box is kept: nobody reads them here, and memory must stay bounded
    // however long the service runs.
    static constexpr int kTrafficBoxLimit = 64 * 1024;

    // Exit codes.
    static constexpr int kExitUsage = 2;
    static constexpr int kExitRadioNotVerified = 3;
    static constexpr int kExitServerNotStarted = 4;

private:
    bool selectPort();
    bool selectSettings();
    void watchDeviceComeBack();

    Options m_options;
    std::unique_ptr<frmMain> m_window;
    platform::SignalWatcher* m_signals = nullptr;
    QTimer* m_reopenTimer = nullptr;
    bool m_deviceWasGone = false;
};

} // namespace app
