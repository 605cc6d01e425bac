#ifndef READDATA_INIFILE_H
#define READDATA_INIFILE_H

// Reads the keys of one named section of a file of "[section]" lines and
// "key = value" lines ("#" starts a comment), such as the AWS "config" and
// "credentials" files.

#include <ctime>
#include <map>
#include <string>

// 0: read (keys of every section named exactly `section` stored, a later
// value replacing an earlier one; the map is not cleared); 1: not read, the
// stamp says unchanged (only with a stamp: less than 300 s since it, or the
// file is not newer); -1: the file cannot be examined or opened, or a line of
// the section has no "=". With a stamp, a read moves it to the file's
// modification time.
int loadIniFile(const std::string& path, const std::string& section, std::map<std::string, std::string>& values,
                time_t* stamp);

#endif
