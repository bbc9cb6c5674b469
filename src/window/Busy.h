#pragma once

#include <QObject>
#include <QPointer>

// Keeps a click handler from being entered again while it runs. A box it shows runs an event
// loop, and there an assistive technology's "press" still reaches buttons that mouse and keyboard
// cannot: the handler would start again under itself, and a second run that closes its window
// would delete the window under the first.
//
//     const Busy busy(this, m_inOK);
//     if (!busy.entered()) return;
class Busy
{
public:
    // `flag`, one per handler, belongs to `owner`; it is left alone if the owner goes meanwhile.
    Busy(QObject* owner, bool& flag) : m_owner(owner), m_flag(flag), m_entered(!flag)
    {
        flag = true;
    }
    ~Busy()
    {
        if (m_entered && m_owner) m_flag = false;
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

    // False when the handler is running already: the caller returns at once.
    bool entered() const { return m_entered; }

private:
    QPointer<QObject> m_owner;
    bool& m_flag;
    const bool m_entered;
};
