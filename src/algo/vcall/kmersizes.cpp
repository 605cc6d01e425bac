/*
 * Parses comma-separated k-mer sizes and applies them to a caller's list. The option function
 * handles a leading plus, clearing the list when there is none, then has the parser append to it
 * and turns a false result into an exception.
 */
#include "algo/vcall/kmersizes.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

bool parseKmerSizes(const char* text, std::vector<int>& sizes)
{
    if (!*text)
        return false;
    for (const char* p = text;;) {
        char* end = nullptr;
        // strtol sets errno on overflow but never clears it, so a stale ERANGE would reject a good
        // item.
        errno = 0;
        const long v = std::strtol(p, &end, 0);
        // A k-mer holds at least one base: -1 ran no assembly at all.
        if (end == p || (*end != ',' && *end != '\0') || errno == ERANGE || v < 1 || v > INT_MAX)
            return false;
        // Items are stored as they are read: "15,x" returns false with 15 already appended.
        sizes.push_back(static_cast<int>(v));
        if (*end == '\0')
            return true;
        p = end + 1;
    }
}

void parseKmerSizesOption(const std::string& algoName, const char* value, std::vector<int>& sizes)
{
    const char* list = value;
    if (*list == '+')
        ++list;
    else
        sizes.clear();
    if (!parseKmerSizes(list, sizes))
        throw std::invalid_argument(algoName + ": kmer size list " + list + "\n" + algoName +
                                    ": a k-mer size is a whole number from 1 to 2147483647 (decimal, 0x hexadecimal "
                                    "or 0 octal), the sizes separated by single commas; a leading + adds them to the "
                                    "default sizes");
}
