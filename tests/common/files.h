#ifndef TESTS_COMMON_FILES_H
#define TESTS_COMMON_FILES_H

// Whole-file reads and writes and line splitting for the tests.

#include <set>
#include <string>
#include <vector>

// The bytes of the file; "" when it cannot be read.
std::string readWhole(const std::string& path);
// Replaces the file with `data`; fails the test when it cannot.
void writeWhole(const std::string& path, const std::string& data);
// Lines of `text` without their '\n'; a last line without one counts.
std::vector<std::string> splitLines(const std::string& text);
// The names in a folder, "." and ".." left out; none when it cannot be read.
std::set<std::string> folderNames(const std::string& dir);
// The path below the source tree.
std::string sourcePath(const std::string& relative);
// Writes a FASTA of one contig of `length` random bases (`seed` picks them)
// at `path`, with its .fai beside it; returns the bases.
std::string writeRandomReference(const std::string& path, const std::string& contig, int length, unsigned seed);

#endif
