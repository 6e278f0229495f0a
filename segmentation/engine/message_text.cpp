#include "message_text.h"

namespace ravel {

std::string cutForMessage(std::string_view text) {
    size_t characters = 0;
    size_t length = 0;  // bytes of the character being read
    for (size_t i = 0; i < text.size(); ++i) {
        const bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
        if (continuation && length > 0 && length < 4) {
            ++length;
            continue;
        }
        if (characters == kMessageTextChars) return std::string(text.substr(0, i)) + kCutMark;
        ++characters;
        length = 1;
    }
    return std::string(text);
}

QString cutForMessage(const QString& text) {
    qsizetype characters = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (i > 0 && text.at(i).isLowSurrogate() && text.at(i - 1).isHighSurrogate()) continue;
        if (characters == static_cast<qsizetype>(kMessageTextChars))
            return text.left(i) + QLatin1String(kCutMark);
        ++characters;
    }
    return text;
}

}  // namespace ravel
