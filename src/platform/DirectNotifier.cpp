#include "platform/DirectNotifier.h"

#include <utility>

namespace platform
{

DirectNotifier::DirectNotifier(qintptr socket, Type type, bool enabled, QObject* parent,
                               std::function<void()> handler)
    : QSocketNotifier(type, parent), m_handler(std::move(handler))
{
    // Registered only now, as what it is: the dispatcher tells a direct notifier by its type.
    connect(this, &QSocketNotifier::activated, this, [this] { activate(); });
    setSocket(socket);
    setEnabled(enabled);
}

void DirectNotifier::activate()
{
    // A copy: the handler may detach this notifier.
    if (const auto handler = m_handler) handler();
}

void DirectNotifier::detach()
{
    setEnabled(false);
    m_handler = nullptr;
}

} // namespace platform
