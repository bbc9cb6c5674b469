#pragma once

#include <QSettings>

// Where the window remembers what the operator chose between runs (~/.config/quarrow-server/).
inline QSettings windowSettings()
{
    return QSettings(QStringLiteral("quarrow-server"), QStringLiteral("quarrow-server"));
}
