/*
 * Suggests known names for a mistyped one: an edit distance is computed against each candidate,
 * and those tied at the smallest distance within a limit are joined into a question.
 */
#include "base/nearestnames.h"

#include <algorithm>
#include <cctype>

size_t nameDistance(const std::string& a, const std::string& b)
{
    const auto same = [](char x, char y) {
        return tolower(static_cast<unsigned char>(x)) == tolower(static_cast<unsigned char>(y));
    };
    // Three rows of the distance table suffice: a swap of neighbours looks back two rows, the
    // other edits one.
    std::vector<size_t> before(b.size() + 1), above(b.size() + 1), row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        above[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            row[j] = std::min({above[j] + 1, row[j - 1] + 1, above[j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
            if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]))
                row[j] = std::min(row[j], before[j - 2] + 1);
        }
        // Rotates the rows: `above` becomes the finished one, and the oldest is reused as `row`.
        std::swap(before, above);
        std::swap(above, row);
    }
    return above[b.size()];
}

std::string nearestNamesHint(const std::string& typed, const std::vector<std::string>& names, const char* prefix)
{
    // The limit is 1 up to five letters and 2 from six on.
    const size_t most = std::max<size_t>(1, std::min<size_t>(2, typed.size() / 3));
    std::vector<std::string> nearest;
    size_t best = most + 1;
    for (const std::string& name : names) {
        const size_t d = nameDistance(typed, name);
        if (d > most)
            continue;
        // A strictly nearer name discards the ones collected so far.
        if (d < best) {
            best = d;
            nearest.clear();
        }
        if (d == best && std::find(nearest.begin(), nearest.end(), name) == nearest.end())
            nearest.push_back(name);
    }
    if (nearest.empty())
        return "";
    std::string text = "did you mean ";
    // Three names read "A, B or C".
    for (size_t k = 0; k < nearest.size(); ++k)
        text += (k ? (k + 1 == nearest.size() ? " or " : ", ") : "") + std::string(prefix) + nearest[k];
    return text + "?\n";
}
