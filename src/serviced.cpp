#include "app/Options.h"
#include "app/Service.h"
#include "platform/RelayEventDispatcher.h"

#include <QCoreApplication>
#include <csignal>

int main(int argc, char* argv[])
{
    // A log reader that goes away must not end the relay.
    std::signal(SIGPIPE, SIG_IGN);
    app::Options options;
    const int exitCode =
        app::parseOptions(app::argumentList(argc, argv), app::Face::Service, options);
    if (exitCode >= 0) return exitCode;
    // The relay's own loop: it wakes twice per round trip, and Qt's costs more per wake-up.
    QCoreApplication::setEventDispatcher(new platform::RelayEventDispatcher);
    QCoreApplication application(argc, argv);
    const auto radio = app::startSimulatedRadio(options);
    app::Service service(options);
    if (const int failure = service.start(); failure != 0) return failure;
    return application.exec();
}
