// The Command Tester page and the monitor's Send: one exchange with the radio per click.
#include "window/frmMain.h"

#include "core/radio/RadioLink.h"
#include "window/Busy.h"
#include "window/widgets/TextBox.h"

#include <QLineEdit>

namespace
{
// Long enough for the radio to answer a command; the read takes whatever has arrived by then.
constexpr int kReplyPauseMs = 400;
} // namespace

void frmMain::cmdSendCommand_Click()
{
    const Busy busy(this, m_running.sendCommand);
    if (!busy.entered()) return;
    SendAndRead(txtK3Command, txtK3Response);
}

void frmMain::cmdSendToK3_Click()
{
    const Busy busy(this, m_running.sendToK3);
    if (!busy.entered()) return;
    SendAndRead(txtToK3, txtFromK3);
}

void frmMain::SendAndRead(QLineEdit* commandBox, widgets::TextBox* outputBox)
{
    try {
        // An empty box asks the radio to identify itself.
        if (commandBox->text().isEmpty()) commandBox->setText(QStringLiteral("id"));
        const QByteArray command = commandBox->text().toLatin1();
        const QByteArray reply = radioLink->exchange().ask(command + ';', kReplyPauseMs);
        outputBox->SelText(QString::fromLatin1(command + "; " + reply + "\r\n"));
        commandBox->clear();
        commandBox->setFocus();
    } catch (const platform::Error& error) {
        ShowSerialError(error);
    }
}
