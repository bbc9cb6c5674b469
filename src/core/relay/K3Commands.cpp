/*
 * Maps each K3 command word to how the radio answers it: GetAnswers, SetOnly or Never. The words
 * are kept as keys in a sorted table, and answerOf finds a key in it by binary search, giving
 * Unknown for a key not listed. A static_assert checks when compiling that the keys are strictly
 * ascending, which the search depends on.
 */
#include "core/relay/K3Commands.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace core::k3
{

namespace
{
// One word's key and how the radio answers it.
struct Row {
    quint16 key;
    Answer answer;
};

// Takes the two-letter literal with its terminator, hence the size 3.
constexpr Row row(const char (&word)[3], Answer answer)
{
    return {wordKey(word[0], word[1]), answer};
}

constexpr Answer kGet = Answer::GetAnswers;

// The K3's commands for programs (its internal and development ones are left unknown), sorted
// by word. AI is answered by the relay itself; it is here for what the radio would do with it.
constexpr std::array kRows = {
    row("AG", kGet),
    row("AI", kGet),
    row("AK", kGet),
    row("AN", kGet),
    row("AP", kGet),
    row("AR", kGet),
    row("BG", kGet),
    row("BN", kGet),
    row("BR", Answer::SetOnly),
    row("BW", kGet),
    row("CP", kGet),
    row("CW", kGet),
    row("DB", kGet),
    row("DN", Answer::Never),
    row("DS", kGet),
    row("DT", kGet),
    row("DV", kGet),
    row("ES", kGet),
    row("FA", kGet),
    row("FB", kGet),
    row("FI", kGet),
    row("FR", kGet),
    row("FT", kGet),
    row("FW", kGet),
    row("GT", kGet),
    row("IC", kGet),
    row("ID", kGet),
    row("IF", kGet),
    row("IS", kGet),
    row("K2", kGet),
    row("K3", kGet),
    row("KS", kGet),
    row("KY", kGet),
    row("LK", kGet),
    row("LN", kGet),
    row("MC", kGet),
    row("MD", kGet),
    row("MG", kGet),
    row("ML", kGet),
    row("MN", kGet),
    row("MP", kGet),
    row("MQ", kGet),
    row("NB", kGet),
    row("NL", kGet),
    row("OM", kGet),
    row("PA", kGet),
    row("PC", kGet),
    row("PO", kGet),
    row("PS", kGet),
    row("RA", kGet),
    row("RC", Answer::Never),
    row("RD", Answer::Never),
    row("RG", kGet),
    row("RO", kGet),
    row("RT", kGet),
    row("RU", Answer::Never),
    row("RV", kGet),
    row("RX", Answer::Never),
    row("SB", kGet),
    row("SD", kGet),
    row("SM", kGet),
    row("SQ", kGet),
    row("SW", kGet),
    row("TB", kGet),
    row("TE", Answer::SetOnly),
    row("TM", kGet),
    row("TQ", kGet),
    row("TT", Answer::SetOnly),
    row("TX", Answer::Never),
    row("UP", Answer::Never),
    row("VX", kGet),
    row("XF", kGet),
    row("XT", kGet),
};

// Strictly ascending, which also rules out a word listed twice.
constexpr bool sorted()
{
    for (size_t i = 1; i < kRows.size(); ++i) {
        if (kRows[i - 1].key >= kRows[i].key) return false;
    }
    return true;
}
static_assert(sorted(), "the rows are looked up by halving: keep them sorted, each word once");
} // namespace

Answer answerOf(quint16 key)
{
    // lower_bound gives the first row whose key is not below `key`, so the equality test tells a
    // listed key from one it would be inserted before.
    const auto at = std::lower_bound(std::begin(kRows), std::end(kRows), key,
                                     [](const Row& r, quint16 k) { return r.key < k; });
    return at != std::end(kRows) && at->key == key ? at->answer : Answer::Unknown;
}

} // namespace core::k3
