#include "core/options/Options.h"
#include "platform/RelayEventDispatcher.h"
#include "service/Service.h"
#include "sim/SimulatedRadio.h"

#include <QCoreApplication>
#include <csignal>

int main(int argc, char* argv[])
{
    // A log reader that goes away must not end the relay.
    std::signal(SIGPIPE, SIG_IGN);
    core::Options options;
    const int exitCode =
        core::parseOptions(core::argumentList(argc, argv), core::Face::Service, options);
    if (exitCode >= 0) return exitCode;
    // The relay's own loop: it wakes twice per round trip, and Qt's costs more per wake-up.
    QCoreApplication::setEventDispatcher(new platform::RelayEventDispatcher);
    QCoreApplication application(argc, argv);
    const auto radio = options.simulateRadio ? sim::startSimulatedRadio() : nullptr;
    service::Service service(options);
    if (const int failure = service.start(); failure != 0) return failure;
    return application.exec();
}
