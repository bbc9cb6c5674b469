#pragma once

#include "Recorders.h"
#include "app/frmMain.h"
#include "sim/SimRadio.h"

#include <memory>

// The program wired to a fresh simulated radio as COM1, with message boxes and pauses recorded.
// The window goes first and the radio last, so nothing outlives what it talks to.
struct Station {
    Station()
        : radio(std::make_unique<sim::SimRadio>()), messages(std::make_unique<MessageRecorder>()),
          pauses(std::make_unique<PauseRecorder>())
    {
        qputenv("QUARROW_COM1", radio->devicePath().toLocal8Bit());
        window = std::make_unique<frmMain>();
    }
    ~Station()
    {
        window.reset();
        qunsetenv("QUARROW_COM1");
    }

    std::unique_ptr<sim::SimRadio> radio;
    std::unique_ptr<MessageRecorder> messages;
    std::unique_ptr<PauseRecorder> pauses;
    std::unique_ptr<frmMain> window;
};
