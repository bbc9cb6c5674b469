#include "Recorders.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTcpServer>
#include <QThread>

MessageRecorder::MessageRecorder()
{
    m_previous = platform::setMessageBoxHandler(
        [this](const QString& text, int style, const QString& title) {
            messages.append({text, style, title});
            if (onShow) onShow(messages.last());
        });
}

MessageRecorder::~MessageRecorder()
{
    platform::setMessageBoxHandler(std::move(m_previous));
}

QStringList MessageRecorder::texts() const
{
    QStringList result;
    for (const Message& message : messages)
        result << message.text;
    return result;
}

PauseRecorder::PauseRecorder(double scale) : m_scale(scale)
{
    m_previous = platform::setPauseHandler([this](int ms) {
        pauses.append(ms);
        if (onPause) onPause(ms);
        platform::blockingSleep(static_cast<int>(ms * m_scale));
    });
}

PauseRecorder::~PauseRecorder()
{
    platform::setPauseHandler(std::move(m_previous));
}

QByteArray everyByteValue()
{
    QByteArray bytes;
    for (int value = 0; value < 256; ++value)
        bytes.append(char(value));
    return bytes;
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

quint16 freeTcpPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::AnyIPv4, 0);
    return probe.serverPort();
}
