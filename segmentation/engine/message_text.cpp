#include "message_text.h"

namespace ravel {

namespace {

// Characters that would break the line, steer the terminal or reorder the text on display.
bool mustEscape(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

const char kHex[] = "0123456789abcdef";

// The escape of a character that mustEscape, or of a byte that is not UTF-8 (`raw`).
template <class Out>
void appendEscape(Out& out, char32_t c, bool raw) {
    if (!raw && c == '\n') {
        out += "\\n";
    } else if (!raw && c == '\r') {
        out += "\\r";
    } else if (!raw && c == '\t') {
        out += "\\t";
    } else if (raw || c < 0x80) {
        out += "\\x";
        out += kHex[(c >> 4) & 0xF];
        out += kHex[c & 0xF];
    } else {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
    }
}

// Length of the well-formed UTF-8 sequence at text[i], with its code point in `c`; 0 when the
// byte there does not start one (a stray continuation byte, an overlong form, a surrogate, a
// code point beyond U+10FFFF, a sequence cut short).
size_t decodeUtf8(std::string_view text, size_t i, char32_t& c) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    if (lead < 0x80) {
        c = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() - i < length) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    if ((length == 3 && c < 0x800) || (length == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    return length;
}

}  // namespace

std::string cutForMessage(std::string_view text, size_t limit) {
    std::string out;
    size_t characters = 0;
    for (size_t i = 0; i < text.size();) {
        if (characters == limit) return out + kCutMark;
        ++characters;
        char32_t c = 0;
        const size_t length = decodeUtf8(text, i, c);
        if (length == 0)
            appendEscape(out, static_cast<unsigned char>(text[i]), true);
        else if (mustEscape(c))
            appendEscape(out, c, false);
        else
            out.append(text.substr(i, length));
        i += length == 0 ? 1 : length;
    }
    return out;
}

QString cutForMessage(const QString& text, size_t limit) {
    QString out;
    size_t characters = 0;
    for (qsizetype i = 0; i < text.size();) {
        if (characters == limit) return out + QLatin1String(kCutMark);
        ++characters;
        const QChar unit = text.at(i);
        if (unit.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            out += text.mid(i, 2);  // beyond the BMP: nothing there is escaped
            i += 2;
            continue;
        }
        const char32_t c = unit.unicode();
        if (unit.isSurrogate() || mustEscape(c)) {
            std::string escape;
            appendEscape(escape, c, false);
            out += QLatin1String(escape.data(), static_cast<qsizetype>(escape.size()));
        } else {
            out += unit;
        }
        ++i;
    }
    return out;
}

}  // namespace ravel
