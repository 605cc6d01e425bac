/*
 * Adds a line naming the empty option to an error message, ending in a newline only if the message
 * did.
 */
#include "algo/algo/optionfile.h"

std::string emptyOptionValueText(const std::string& message, const char* option)
{
    const bool endsLine = !message.empty() && message.back() == '\n';
    std::string text = message;
    if (!endsLine)
        text += '\n';
    text += std::string("--") + option + " is empty: give a value";
    if (endsLine)
        text += '\n';
    return text;
}
