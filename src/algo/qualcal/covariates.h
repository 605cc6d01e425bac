#ifndef ALGO_QUALCAL_COVARIATES_H
#define ALGO_QUALCAL_COVARIATES_H

// The covariates of a read's bases that counting and applying a
// recalibration table share: the platform of a read group, the context part
// between the low-quality tails, the sequence-context code of each base and
// the flow cycles of flow platforms.

#include <cstdint>
#include <vector>

// The platform index of a PL text: the first platform name (in ascending
// byte order) found in the upper-cased text; -1 when none. SOLID is 1.
int platformIndexOf(const char* pl);

// The context part of a read: the bases from the first to the last whose
// quality is above `threshold`; last < 0 when there is none.
void contextPart(const uint8_t* quals, int length, int threshold, int& first, int& last);

// Context codes of k bases for every base of [0, length): 4^k outside
// [from, to] or where the k bases are not all A, C, G, T inside it. The
// base sequenced first goes to the lowest two bits (reverse reads use the
// complements of the bases from the base on).
void contextCodes(const char* bases, int length, int from, int to, bool reverse, int k, std::vector<int32_t>& codes);

// The context code of a context text (its first letter in the lowest two
// bits); -1 when a letter is not A, C, G or T.
int contextCodeOf(const char* text, int k);

// Flow cycles (platforms 5 to 9): one cycle per round of the flow order
// T, A, C, G, walking from the first base (the last on a reverse read);
// negative for the second read of a pair.
void flowCycles(const char* bases, int length, bool reverse, bool second, std::vector<int32_t>& cycles);

// The std::invalid_argument of a read longer than the maximum cycle.
[[noreturn]] void throwCycleLimit(int length, int maxCycle);
// The std::invalid_argument of a platform without cycles.
[[noreturn]] void throwUnsupportedPlatform(int platform);

#endif
