#pragma once

#include <QString>

namespace core
{

// What the operator is told about one TCP client, in every mode and face alike.
struct ClientEvent {
    enum class Kind {
        Came,      // accepted
        Left,      // gone, `why` says how
        Refused,   // its address is not allowed; the first of an episode
        TurnedAway // every place is taken; the first of an episode
    };
    enum class Why {
        Closed,   // it closed the connection
        Vanished, // the connection failed: a dead peer, a reset, a network error
        Replaced, // a newcomer from its address took its place
        Dropped,  // it read nothing while too much waited for it
        Ended     // the operator restarted or stopped the server
    };
    Kind kind = Kind::Came;
    Why why = Why::Closed;
    // "192.0.2.7:40000", "[2001:db8::7]:5000".
    QString name;
    // Clients connected after the event, and how many may be.
    int count = 0;
    int capacity = 0;
    // Replaced: how long it had been silent, and whether it had ended its sending.
    int silentMs = 0;
    bool endedSending = false;
    // Left: the system's error number and description, where one applies.
    int errorNumber = 0;
    QString detail;

    // The one line that says it.
    QString line() const;
    // The line at the end of an episode of refusals.
    static QString refusalsLine(int more, int seconds);
};

} // namespace core
