// What the library's result and status codes mean, in a sentence, for the
// tools' messages and the configuration reference.
#pragma once

#include <string>
#include <vector>

namespace vttools {

struct CodeText {
    int code;
    const char* where;    // the subsystem that gives the code
    const char* meaning;  // what it means, in a sentence
};

// Every code the library gives ("e_c" values and status codes), in the order
// of the reference table; a code may appear once per subsystem that uses it.
const std::vector<CodeText>& codeTable();

// The meanings of a code, joined with "; or " when several subsystems use
// it; the empty text for a code the library does not give.
std::string codeMeaning(int code);

// Why a business of a multitask object did not load. `built` tells whether
// the registry built it: when it did not, a code of 0 or more is the sign of
// its configuration, which has no implementation.
std::string loadFailureText(int code, bool built);

}  // namespace vttools
