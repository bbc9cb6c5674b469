#include "platform/DirectNotifier.h"

#include "platform/HotPath.h"

namespace platform
{

DirectNotifier::DirectNotifier(qintptr socket, Type type, bool enabled, QObject* parent,
                               Handler* handler)
    : QSocketNotifier(type, parent), m_handler(handler)
{
    // Registered only now, as what it is: the dispatcher tells a direct notifier by its type.
    connect(this, &QSocketNotifier::activated, this, [this] { activate(); });
    setSocket(socket);
    setEnabled(enabled);
}

QUARROW_HOT void DirectNotifier::activate()
{
    if (m_handler) m_handler->descriptorReady(this);
}

void DirectNotifier::detach()
{
    setEnabled(false);
    m_handler = nullptr;
}

} // namespace platform
