#pragma once

#include <QSocketNotifier>

#include <functional>

namespace platform
{

// A socket notifier with one handler. Under RelayEventDispatcher the handler is called straight
// from the dispatcher: Qt's route for an activation (notify, event filters, the notifier's event,
// two signals, a slot object) cost the relay about a quarter of its work per round trip. Under
// any other dispatcher it is an ordinary notifier whose activated signal calls the handler.
class DirectNotifier : public QSocketNotifier
{
    Q_OBJECT
public:
    DirectNotifier(qintptr socket, Type type, bool enabled, QObject* parent,
                   std::function<void()> handler);

    void activate();
    // Drops the handler and stops watching: nothing reaches an owner that is going away.
    void detach();

private:
    std::function<void()> m_handler;
};

} // namespace platform
