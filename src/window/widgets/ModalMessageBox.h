#pragma once

#include <QString>

namespace widgets
{

// A real modal box for the window's face: the style chooses the icon and the buttons; it returns
// what the operator answered when the box has been closed.
int showModalMessageBox(const QString& text, int style, const QString& title);

} // namespace widgets
