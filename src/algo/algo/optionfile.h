#ifndef ALGO_ALGO_OPTIONFILE_H
#define ALGO_ALGO_OPTIONFILE_H

// Opening the file an algorithm's option names while the algorithm is built
// (dbSNP, comparison and evaluation tracks). An empty value, as an unset
// shell variable gives, fails to open with the opening's own message, whose
// blank stands where the file's name goes; openOptionFile keeps that message
// whole and adds the line "--OPTION is empty: give a value" after it. Used by
// the algorithms whose VCF options are opened or checked at construction.

#include <stdexcept>
#include <string>

// `message` followed by the line "--OPTION is empty: give a value" (a
// newline in between unless `message` ends in one; the text ends as
// `message` does).
std::string emptyOptionValueText(const std::string& message, const char* option);

// Runs `open`, which opens or checks the file `value` of the option named
// `option` (without dashes), and returns what it returns. When `value` is
// empty and `open` throws std::invalid_argument or std::runtime_error, the
// same kind of exception is thrown with emptyOptionValueText of its text.
template <class Open>
auto openOptionFile(const char* option, const char* value, Open&& open) -> decltype(open())
{
    if (value && *value)
        return open();
    try {
        return open();
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(emptyOptionValueText(e.what(), option));
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(emptyOptionValueText(e.what(), option));
    }
}

#endif
