#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace simtool
{

// The radio output that "fill" sends: VFO A reports as a radio with automatic information on
// produces them while the knob turns ("FA00014000000;", "FA00014000001;", ...). Byte `offset`
// of the stream is the same for every reader, so a client can check what it received.
class FillPattern
{
public:
    static constexpr std::size_t kReportSize = 14;

    // Appends `count` bytes of the stream, starting at the current position.
    void append(std::string& out, std::size_t count)
    {
        while (count > 0) {
            if (m_used == kReportSize) nextReport();
            const std::size_t take = std::min(count, kReportSize - m_used);
            out.append(m_report + m_used, take);
            m_used += take;
            count -= take;
        }
    }

private:
    void nextReport()
    {
        std::snprintf(m_report, sizeof m_report, "FA%011llu;",
                      static_cast<unsigned long long>(14000000 + m_index % 1000000));
        ++m_index;
        m_used = 0;
    }

    std::uint64_t m_index = 0;
    char m_report[kReportSize + 1] = {};
    std::size_t m_used = kReportSize;
};

// FNV-1a, 64 bits: a cheap fingerprint of everything the radio received.
inline std::uint64_t fnv1a(const char* data, std::size_t size,
                           std::uint64_t hash = 14695981039346656037ull)
{
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 1099511628211ull;
    }
    return hash;
}

} // namespace simtool
