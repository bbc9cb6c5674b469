// The settings readout's decoders: display characters as the radio sends them. The first byte
// chooses the decoder, the rest is the display text.
#include "core/settings/modK3Settings.h"

#include <QByteArray>
#include <cstdint>
#include <cstdlib>

namespace
{

struct Decoder {
    modK3Settings::Decoder decode;
    // The widths its result may have.
    qsizetype least;
    qsizetype most;
};

const Decoder kDecoders[] = {
    {modK3Settings::DecodeDisplayText, 8, 16},    // eight characters, a point before any of them
    {modK3Settings::ClearDecimalPoint, 1, 1},     // one character
    {modK3Settings::DecodeEqualizerBars, 16, 16}, // eight levels of two
    {modK3Settings::DecodeAlarmText, 5, 9},       // "ON" or "OFF", a blank, hh.mm as far as sent
    {modK3Settings::DecodeMicSelectText, 9, 9},   // "FP.L BIAS", "LINE IN  "
    {modK3Settings::DecodeMicLineText, 7, 8},     // "NOT APPL", "     ON", "    OFF"
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size < 1) return 0;
    const Decoder& decoder = kDecoders[bytes[0] % std::size(kDecoders)];
    const QByteArray raw(reinterpret_cast<const char*>(bytes) + 1, qsizetype(size - 1));
    const QByteArray text = decoder.decode(raw);
    if (text.size() < decoder.least || text.size() > decoder.most) std::abort();
    // A decimal-point mark never reaches a listing as a character of its own; the alarm time
    // passes its hour and minute digits on as they came.
    if (decoder.decode != modK3Settings::DecodeAlarmText) {
        for (char c : text)
            if (static_cast<unsigned char>(c) & 0x80) std::abort();
    }
    return 0;
}
