#include "app/frmMain.h"

#include "platform/MSComm.h"
#include "platform/Pause.h"

#include <QLineEdit>

namespace {
// Long enough for the radio to answer a command; the read takes whatever has arrived by then.
constexpr int kReplyPauseMs = 400;
} // namespace

void frmMain::cmdSendCommand_Click()
{
    SendAndRead(txtK3Command, txtK3Response);
}

void frmMain::cmdSendToK3_Click()
{
    SendAndRead(txtToK3, txtFromK3);
}

void frmMain::SendAndRead(QLineEdit* commandBox, platform::TextBox* outputBox)
{
    try {
        // An empty box asks the radio to identify itself.
        if (commandBox->text().isEmpty())
            commandBox->setText(QStringLiteral("id"));
        const QByteArray command = commandBox->text().toLatin1();
        MSComm1->setOutput(command + ';');
        platform::Sleep(kReplyPauseMs);
        MSComm1->setInputLen(0);
        MSComm1->setInputMode(0);
        const QByteArray reply = MSComm1->Input();
        outputBox->SelText(QString::fromLatin1(command + "; " + reply + "\r\n"));
        commandBox->clear();
        commandBox->setFocus();
    } catch (const platform::Error& error) {
        ShowSerialError(error);
    }
}
