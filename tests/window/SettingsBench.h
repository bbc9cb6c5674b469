#pragma once

// The settings window's test bench: the main window with its port open on the simulated radio,
// whose menu answers the exchanges. Pauses are recorded; they are shortened to "until the radio
// has answered", which keeps the long walks fast without racing the radio.
#include "Recorders.h"
#include "platform/MSComm.h"
#include "sim/SimMenu.h"
#include "sim/SimRadio.h"
#include "window/frmMain.h"

#include <QDeadlineTimer>
#include <QTest>
#include <QThread>
#include <memory>

class SettingsBench
{
public:
    // `pauseScale` 0 waits only for the radio; 1.0 waits the real lengths as well.
    explicit SettingsBench(double pauseScale = 0.0) : pauses(pauseScale)
    {
        menu.install(radio);
        qputenv("QUARROW_COM1", radio.devicePath().toLocal8Bit());
        main = std::make_unique<frmMain>();
        pauses.onPause = [this](int) {
            settle();
            if (onPause) onPause(int(pauses.pauses.size()));
        };
    }
    ~SettingsBench()
    {
        main.reset();
        qunsetenv("QUARROW_COM1");
    }

    // Opens the radio port as the operator does, then forgets that exchange.
    bool openPort()
    {
        main->cmdOpenPort_Click();
        forget();
        messages.messages.clear();
        return main->MSComm1->PortOpen();
    }

    // Forgets the commands and pauses so far.
    void forget()
    {
        radio.clearReceived();
        pauses.pauses.clear();
        m_unpaused = 0;
    }

    // Waits until the radio has received `count` commands in all. A walk ends with a write that
    // no pause follows; this is where the bench learns of it.
    bool received(int count)
    {
        if (!radio.waitForCommands(count, 2000)) return false;
        m_unpaused = count - int(pauses.pauses.size());
        return true;
    }

    QList<QByteArray> commands() const { return radio.commands(); }
    void setSilent(bool quiet)
    {
        silent = quiet;
        radio.setSilent(quiet);
    }

    // The menu outlives the radio, whose thread answers with it until the radio is gone.
    sim::SimMenu menu;
    sim::SimRadio radio;
    MessageRecorder messages;
    PauseRecorder pauses;
    std::unique_ptr<frmMain> main;
    // Bytes of a display reply; a test that shortens a display says so here.
    int displayReplyLength = 13;
    // Runs at every pause after the radio has answered, with the number of the pause (from 1).
    std::function<void(int)> onPause;

private:
    bool silent = false;
    int m_unpaused = 0;

    // A pause follows each command but the last of a walk: at pause k the program has written
    // k commands and one more for each walk that ended before.
    void settle()
    {
        const int written = int(pauses.pauses.size()) + m_unpaused;
        if (!radio.waitForCommands(written, 2000)) return;
        const QByteArray command = radio.commands().value(written - 1).toLower();
        int reply = 0;
        if (command == "ds;")
            reply = displayReplyLength;
        else if (command == "id;")
            reply = 6;
        else if (command == "ai;")
            reply = 4;
        if (silent || !main->MSComm1->PortOpen()) return;
        QDeadlineTimer deadline(2000);
        while (main->MSComm1->InBufferCount() < reply && !deadline.hasExpired())
            QThread::usleep(200);
    }
};
