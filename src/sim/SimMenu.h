#pragma once

#include <QByteArray>
#include <QList>
#include <map>
#include <memory>
#include <mutex>

namespace sim
{

class SimRadio;

// The simulated radio's menu and front-panel display. "mnNNN;" selects menu entry NNN,
// "mn255;" leaves the menu, "mn;" answers the selected number, "up;" steps the selected entry's
// value, and "ds;" answers "DS", the eight display bytes, an icon byte and a flash byte, and
// ";". Display bytes are raw: bit 7 marks a decimal point, and a few characters are shown as the
// radio's own codes ("@" a blank, "M" an N, "Q" an O, ...).
class SimMenu
{
public:
    // The radio's menu as a station would have it set; TECH MD is OFF.
    SimMenu();
    ~SimMenu();
    SimMenu(const SimMenu&) = delete;
    SimMenu& operator=(const SimMenu&) = delete;

    // Answers the menu commands of `radio` from now on (SimRadio::setCommandHandler). The menu
    // must outlive the radio's use of it.
    void install(SimRadio& radio);
    // Handles one complete command; false for commands that are not the menu's.
    bool handle(const QByteArray& command, SimRadio& radio);

    // The values an entry steps through with "up;" (eight display bytes each) and the current
    // one. An entry without values shows eight blanks.
    void setValues(int menuNumber, const QList<QByteArray>& displays, int current = 0);
    // Shows exactly these bytes for the entry from now on (any length: a short display makes a
    // short reply).
    void setDisplay(int menuNumber, const QByteArray& display);
    QByteArray display(int menuNumber) const;

    // The selected entry, or -1 outside the menu.
    int selected() const;
    // What "ds;" shows now: the selected entry's value, or the frequency outside the menu.
    QByteArray currentDisplay() const;

    // Display bytes from a readable notation: a '.' sets bit 7 (the decimal point) of the
    // character after it, so "@@@@@11.0" is five blanks, "1", "1" and the code 176.
    static QByteArray marked(const char* notation);

    static constexpr int kTechMode = 72;

private:
    struct Entry {
        QList<QByteArray> values;
        int current = 0;
    };
    QByteArray displayLocked(int menuNumber) const;

    mutable std::mutex m_mutex;
    std::map<int, Entry> m_entries;
    int m_selected = -1;
};

} // namespace sim
