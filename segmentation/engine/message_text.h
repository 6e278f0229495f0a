// Names, locations and values that a model file or its manifest supplies, as a message quotes
// them. Such a text can be as long as the file that carries it (an input name or a model_name of
// a gigabyte, an external-data location of megabytes); a message line, a dialog or a log keeps
// only its first kMessageTextChars characters, cut between two characters and followed by
// kCutMark, so the reader still sees which name it is and that it goes on.
#pragma once

#include <QString>

#include <cstddef>
#include <string>
#include <string_view>

namespace ravel {

inline constexpr size_t kMessageTextChars = 200;
inline constexpr char kCutMark[] = "...(cut)";

// UTF-8 text: a character is a lead byte and the continuation bytes after it (at most three),
// so bytes that are not UTF-8 still count and the cut text stays short.
std::string cutForMessage(std::string_view text);
// UTF-16 text: a surrogate pair is one character and is never split.
QString cutForMessage(const QString& text);

}  // namespace ravel
