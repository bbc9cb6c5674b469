#pragma once

#include <QtGlobal>

namespace core::k3
{

// What the radio does with a command, by its two-character word ("MD$" is "MD"). Every GET of
// the K3 answers with its own word, '$' kept: "MD$;" gets "MD$2;".
enum class Answer : quint8 {
    // Not in the radio's set (or for its own use only): nothing but letters after the word
    // reads as a GET, as the radio's GETs look.
    Unknown,
    // A GET (the word and nothing but letters, as "RVM;" or "SMH;") answers; a SET, anything
    // else, answers nothing unless refused with "?;".
    GetAnswers,
    // SET only, with parameters: never answered unless refused with "?;".
    SetOnly,
    // An action without a parameter (TX, UP): never answered, and never refused.
    Never,
};

// The word's first two characters in upper case, as the radio compares them.
constexpr quint16 wordKey(char first, char second)
{
    return quint16(quint16(static_cast<unsigned char>(first)) << 8 |
                   static_cast<unsigned char>(second));
}

// The K3's answer to commands of `key`; Answer::Unknown for words it does not list.
Answer answerOf(quint16 key);

} // namespace core::k3
