#pragma once
// Small text and file checks shared by the request layer and the operations.

#include <string>
#include <string_view>

#include "pkg/base/errors.hpp"

namespace tavrel::utils {

// Turns "\u" escapes left in a text into characters: the text is cut at every
// "\u"; in each later piece up to four leading hexadecimal digits become the
// character with that code (U+FFFD when the code is no character), other
// pieces keep their text without the marker. Text before the first marker and
// a text without markers come back unchanged.
std::string Unicode2utf8(std::string_view text);

// True for eleven ASCII digits starting with 1 and then one of 3, 4, 5, 7, 8, 9.
bool CheckMobile(std::string_view text);

// True for the e-mail form ^\w+([-+.]\w+)*@\w+([-.]\w+)*\.\w+([-.]\w+)*$ with
// \w an ASCII letter, digit or "_". Linear in the text's length.
bool CheckMail(std::string_view text);

// Whether the file can be opened for reading: true; false without an error
// when it does not exist; false with the system's error otherwise.
errs::Result<bool> FileIsExists(const std::string& path);

}  // namespace tavrel::utils
