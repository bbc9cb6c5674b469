/*
 * Sleep and Wait both count themselves in a shared counter read by pausesTaken. Sleep hands the
 * length to a replaceable handler or blocks the thread. Wait instead runs a nested event loop,
 * ignoring user input, until a precise timer ends it.
 */
#include "platform/Pause.h"

#include "platform/HotPath.h"

#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <thread>

namespace platform
{

namespace
{
PauseHandler& currentHandler()
{
    static PauseHandler handler;
    return handler;
}

unsigned long long pauses = 0;
} // namespace

void blockingSleep(int milliseconds)
{
    if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void Sleep(int milliseconds)
{
    ++pauses;
    if (currentHandler())
        currentHandler()(milliseconds);
    else
        blockingSleep(milliseconds);
}

void Wait(int milliseconds)
{
    ++pauses;
    // The pause is counted before this return, so a zero-length wait still counts.
    if (milliseconds <= 0) return;
    QEventLoop loop;
    // The timer is tied to the loop, so it cannot fire after the loop has gone.
    QTimer::singleShot(milliseconds, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

QUARROW_HOT unsigned long long pausesTaken()
{
    return pauses;
}

PauseHandler setPauseHandler(PauseHandler handler)
{
    PauseHandler previous = std::move(currentHandler());
    currentHandler() = std::move(handler);
    return previous;
}

} // namespace platform
