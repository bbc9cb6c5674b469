#include "platform/Pause.h"

#include <chrono>
#include <thread>

namespace platform {

namespace {
PauseHandler& currentHandler()
{
    static PauseHandler handler;
    return handler;
}
} // namespace

void blockingSleep(int milliseconds)
{
    if (milliseconds > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void Sleep(int milliseconds)
{
    if (currentHandler())
        currentHandler()(milliseconds);
    else
        blockingSleep(milliseconds);
}

PauseHandler setPauseHandler(PauseHandler handler)
{
    PauseHandler previous = std::move(currentHandler());
    currentHandler() = std::move(handler);
    return previous;
}

} // namespace platform
