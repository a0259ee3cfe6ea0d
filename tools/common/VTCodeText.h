// What the library's result and status codes mean, in a sentence, for the
// tools' messages.
#pragma once

#include <string>

namespace vttools {

// The meaning of an "e_c" value or a status code; the empty text for a code
// the library does not use.
std::string codeMeaning(int code);

// Why a business of a multitask object did not load. `built` tells whether
// the registry built it: when it did not, a code of 0 or more is the sign of
// its configuration, which has no implementation.
std::string loadFailureText(int code, bool built);

}  // namespace vttools
