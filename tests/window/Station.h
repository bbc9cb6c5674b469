#pragma once

#include "Recorders.h"
#include "sim/SimRadio.h"
#include "window/frmMain.h"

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

// For a test class whose every test function starts from a fresh station: call makeStation() in
// init() and dropStation() in cleanup(); the members name its parts.
class StationFixture
{
protected:
    void makeStation()
    {
        m_station = std::make_unique<Station>();
        m_radio = m_station->radio.get();
        m_messages = m_station->messages.get();
        m_pauses = m_station->pauses.get();
        m_window = m_station->window.get();
    }
    void dropStation() { m_station.reset(); }

    std::unique_ptr<Station> m_station;
    sim::SimRadio* m_radio = nullptr;
    MessageRecorder* m_messages = nullptr;
    PauseRecorder* m_pauses = nullptr;
    frmMain* m_window = nullptr;
};
