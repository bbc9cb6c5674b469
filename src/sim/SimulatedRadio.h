#pragma once

#include <memory>

namespace sim
{
class SimMenu;
class SimRadio;

// A simulated K3, its menu included, on a pseudo-terminal, made COM1 for this run
// (--simulate-radio). The radio goes before the menu it answers from.
struct SimulatedRadio {
    SimulatedRadio();
    ~SimulatedRadio();
    std::unique_ptr<SimMenu> menu;
    std::unique_ptr<SimRadio> radio;
};
std::unique_ptr<SimulatedRadio> startSimulatedRadio();

} // namespace sim
