// Text helpers shared by the whole library.
#pragma once

#include <string>
#include <vector>

namespace Vantrel {

// printf-style formatting; the result holds at most 127 characters.
std::string stringFormat(const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

bool startWith(const std::string& text, const std::string& prefix);
bool strMatch(const std::string& text, const std::string& part);

// Appends the decimal integers between delimiters. Returns 0, or -1 when a
// piece is not a decimal integer (that piece is skipped, the rest converted).
int splitStringToInt(const std::string& text, std::vector<int>& out, char delimiter);

// Reads a text file line by line and pads the list with empty entries up to a
// multiple of 16; `count` receives the number of lines read.
bool readFileLines(const std::string& path, std::vector<std::string>* lines, unsigned* count);

// Hardware threads this process may run on (its CPU affinity), at most 4,
// computed once. The engines are loaded with this many threads.
int getNumOfCores();

#if !defined(__ANDROID__)
// Host builds only (the desktop tools' thread setting): from now on
// getNumOfCores() answers `threads`; 0 or less restores the rule above.
// Engines loaded earlier keep their count.
void setHostNumOfCores(int threads);
#endif

// Appends v in fixed notation with `precision` digits after the point, the
// same text as printf("%.*f"); a value without a JSON number form (NaN, an
// infinity) is written as null.
void appendFixed(std::string& out, double v, int precision);

// JSON string escaping of `"`, `\` and control characters; bytes that are not
// well-formed UTF-8 become U+FFFD, one per maximal ill-formed subsequence (as
// the Java bridge decodes them), so the result is always valid UTF-8. Valid
// text without such characters comes back unchanged.
std::string jsonEscape(const std::string& text);
void appendJsonEscaped(std::string& out, const std::string& text);

// The text with ill-formed UTF-8 replaced by U+FFFD, by the same rule.
std::string validUtf8(const std::string& text);
void appendValidUtf8(std::string& out, const std::string& text);

}  // namespace Vantrel
