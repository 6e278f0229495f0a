// The failure channel of the scene-file readers: a plain struct with one code, thrown by
// value, and the message text of each code.
#pragma once

#include <string>

// The same definition appears in the public SDK header, which callers include alone.
#ifndef VELM_READ_EXCEPTION_DEFINED
#define VELM_READ_EXCEPTION_DEFINED
namespace velm_interface {
struct ReadException {
    int code;
};
} // namespace velm_interface
#endif

namespace velm_interface {

// Texts indexed by ReadException::code (0-9).
extern const std::string ReadExceptionMessages[10];
// The text of a code; codes outside 0-9 get the text of 8.
const std::string& readExceptionMessage(int code);

[[noreturn]] inline void throwRead(int code) { throw ReadException{code}; }

} // namespace velm_interface
