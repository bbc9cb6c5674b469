#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

namespace platform
{

// A numbered run-time error with a description, as the platform objects raise them. Handlers
// that trap errors tell them apart by number and show the description otherwise.
struct Error : std::exception {
    Error(int number, QString description)
        : number(number), description(std::move(description)), m_what(this->description.toUtf8())
    {
    }
    const char* what() const noexcept override { return m_what.constData(); }
    int number;
    QString description;

private:
    QByteArray m_what;
};

// Raised by a list lookup with no valid entry (for example the item data of index -1).
inline constexpr int kErrInvalidArrayIndex = 381;

} // namespace platform
