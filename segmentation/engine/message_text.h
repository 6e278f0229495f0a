// Names, locations and values that a model file or its manifest supplies, the paths of the files
// read, and the runtime's own error texts (which quote the model's names), as a message quotes
// them.
//
// Such a text can be as long as the file that carries it (an input name or a model_name of a
// gigabyte, an external-data location of megabytes); a message line, a dialog or a log keeps only
// its first characters, cut between two characters and followed by kCutMark, so the reader still
// sees which name it is and that it goes on.
//
// It may also hold anything a byte can: a line break that would start a second, forged line (the
// probe's parent reads lines), terminal escape sequences, bidirectional overrides that show the
// text in another order than it has. Every such character is shown as an escape, so a quoted text
// is one line of characters that mean only themselves: C0 controls and DEL as \n, \r, \t or \xHH;
// C1 controls, the line and paragraph separators and the bidirectional marks, embeddings,
// overrides and isolates as \uHHHH; bytes that are not UTF-8 as \xHH.
#pragma once

#include <QString>

#include <cstddef>
#include <string>
#include <string_view>

namespace ravel {

// Characters kept of one quoted name, location or value.
inline constexpr size_t kMessageTextChars = 200;
// Characters kept of a runtime error text: the runtime's explanation around the names it quotes
// (each of which may be cut this long), still one bounded line.
inline constexpr size_t kRuntimeTextChars = 1000;
// Characters kept of a quoted file path (a model, its folder, a sidecar, a runtime library): a
// whole path as the system takes one (PATH_MAX bytes), escaped as any other quoted text.
inline constexpr size_t kPathChars = 4096;
inline constexpr char kCutMark[] = "...(cut)";

// UTF-8 text: a character is a well-formed UTF-8 sequence or one byte that is not part of one,
// so bytes that are not UTF-8 still count and the cut text stays short. The first `limit`
// characters are kept, then escaped.
std::string cutForMessage(std::string_view text, size_t limit = kMessageTextChars);
// UTF-16 text: a surrogate pair is one character and is never split; a lone surrogate is escaped.
QString cutForMessage(const QString& text, size_t limit = kMessageTextChars);

}  // namespace ravel
