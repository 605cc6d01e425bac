/*
 * Turns option texts of the pair-HMM into values, with std::invalid_argument as the way out for a
 * text that does not fit. Settings pass from text to a map of numbers and on to setParams, whose
 * false result becomes the second kind of error; the PCR model name becomes its place in a fixed
 * list.
 */
#include "algo/pairhmm/pairhmm.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <strings.h>

#include "base/parsers.h"

std::map<std::string, double> parsePairHMMSettings(const std::string& algoName, const std::string& text)
{
    std::map<std::string, double> settings;
    if (text.empty())
        return settings;
    const auto bad = [&]() { return std::invalid_argument(algoName + ": invalid phmm_param format " + text); };
    std::size_t start = 0;
    while (true) {
        const std::size_t end = std::min(text.find(',', start), text.size());
        const std::string item = text.substr(start, end - start);
        const std::size_t eq = item.find('=');
        // An item needs '=' and a value, so "a=1," fails on the empty item after its comma.
        if (eq == std::string::npos || eq + 1 == item.size())
            throw bad();
        const char* value = item.c_str() + eq + 1;
        char* stop = nullptr;
        const double v = std::strtod(value, &stop);
        // strtod must consume the whole value: "0.5x" stops at 'x' and is refused.
        if (stop == value || *stop != '\0')
            throw bad();
        // A repeated key keeps its last value.
        settings[item.substr(0, eq)] = v;
        if (end == text.size())
            break;
        start = end + 1;
    }
    return settings;
}

void applyPairHMMSettings(PairHMM& hmm, const std::string& algoName, const std::string& text)
{
    if (!hmm.setParams(parsePairHMMSettings(algoName, text)))
        throw std::invalid_argument(algoName + ": invalid phmm_param settings " + text);
}

int parsePCRIndelModel(const std::string& algoName, const std::string& value)
{
    static const char* const names[] = {"none", "hostile", "aggressive", "conservative"};
    // The list order is the result: "Aggressive" gives 2.
    for (int i = 0; i < 4; ++i)
        if (strcasecmp(value.c_str(), names[i]) == 0)
            return i;
    throw std::invalid_argument(algoName + ": invalid PCR indel model " + value + "\n" +
                                valuesLine("pcr_indel_model", {"none", "hostile", "aggressive", "conservative"}));
}
