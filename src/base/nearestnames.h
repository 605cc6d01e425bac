#ifndef BASE_NEARESTNAMES_H
#define BASE_NEARESTNAMES_H

// The line after a refused name saying which known names were meant: the
// driver's for an option or an algorithm name it does not know, every
// algorithm's option parser for an option its table lacks. One rule of
// nearness for all of them, so a slip reads the same wherever it is made.

#include <string>
#include <vector>

// The edit distance of two names, letters compared without case; two
// neighbouring letters swapped ("inptu") are one slip, as one left out is.
size_t nameDistance(const std::string& a, const std::string& b);

// The names of `names` nearest `typed`, a slip of a letter or two away (a
// third of the name at most, so short names match little): "did you mean
// A?" or "did you mean A or B?" with "\n", each name after `prefix`; "" when
// none is near. A name listed twice is offered once.
std::string nearestNamesHint(const std::string& typed, const std::vector<std::string>& names, const char* prefix);

#endif
