#include "app/Options.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    app::prepareEnvironment(argc, argv);
    QApplication application(argc, argv);
    app::Options options;
    if (const int exitCode = app::parseOptions(application, options); exitCode >= 0)
        return exitCode;
    return app::run(application, options);
}
