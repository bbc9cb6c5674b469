/*
 * Builds the simulated K3 with its menu installed, and publishes the radio's stable device path as
 * COM1 through QUARROW_COM1.
 */
#include "sim/SimulatedRadio.h"

#include "sim/SimMenu.h"
#include "sim/SimRadio.h"

#include <QFile>
#include <cstdio>

namespace sim
{

SimulatedRadio::SimulatedRadio()
    : menu(std::make_unique<sim::SimMenu>()), radio(std::make_unique<sim::SimRadio>())
{
    menu->install(*radio);
}

SimulatedRadio::~SimulatedRadio()
{
    // Radio first: it answers on its own thread, after the menu installed on it.
    radio.reset();
}

std::unique_ptr<SimulatedRadio> startSimulatedRadio()
{
    auto simulated = std::make_unique<SimulatedRadio>();
    const QString path = simulated->radio->devicePath();
    qputenv("QUARROW_COM1", QFile::encodeName(path));
    std::fprintf(stderr, "Simulated K3 on %s as COM1\n", qPrintable(path));
    return simulated;
}

} // namespace sim
