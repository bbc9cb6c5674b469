#pragma once

#include <QSocketNotifier>

namespace platform
{

// A socket notifier that calls one handler. Under RelayEventDispatcher the handler is called
// straight from the dispatcher: Qt's route for an activation (notify, event filters, the
// notifier's event, two signals, a slot object) cost the relay about a quarter of its work per
// round trip. Under any other dispatcher it is an ordinary notifier whose activated signal calls
// the handler.
class DirectNotifier : public QSocketNotifier
{
    Q_OBJECT
public:
    // Whoever reads or writes the descriptor. A plain interface rather than a std::function: its
    // call can sit with the rest of the relay's hot code, where a function object's thunks cannot.
    class Handler
    {
    public:
        virtual void descriptorReady(DirectNotifier* notifier) = 0;

    protected:
        ~Handler() = default;
    };

    // The handler must outlive the notifier, or detach it first.
    DirectNotifier(qintptr socket, Type type, bool enabled, QObject* parent, Handler* handler);

    void activate();
    // Drops the handler and stops watching: nothing reaches an owner that is going away.
    void detach();

private:
    Handler* m_handler;
};

} // namespace platform
