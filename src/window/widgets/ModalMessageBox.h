#pragma once

#include <QString>

namespace widgets
{

// A real modal box for the window's face: the style chooses the icon; it returns when the
// operator has closed it.
void showModalMessageBox(const QString& text, int style, const QString& title);

} // namespace widgets
