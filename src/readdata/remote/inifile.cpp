/*
 * Goes through the file once, line by line: comment cut, blanks trimmed, then section header or
 * key line. Lines outside the wanted section are skipped unexamined, so a malformed one there does
 * no harm, while one inside ends the read with the earlier keys already stored.
 */
#include "readdata/remote/inifile.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

const char kWhite[] = " \t\n\r\v\f";

std::string trimWhite(const std::string& s)
{
    size_t b = s.find_first_not_of(kWhite);
    if (b == std::string::npos)
        return std::string();
    return s.substr(b, s.find_last_not_of(kWhite) - b + 1);
}

}  // namespace

int loadIniFile(const std::string& path, const std::string& section, std::map<std::string, std::string>& values,
                time_t* stamp)
{
    if (stamp) {
        // The stamp holds the file's modification time, not that of the last look, so once it is
        // over 300 s old every call reaches stat.
        if (time(nullptr) <= *stamp + 300)
            return 1;
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            return -1;
        if (st.st_mtime <= *stamp)
            return 1;
        *stamp = st.st_mtime;
    }
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return -1;
    bool inside = false;
    char buf[1024];
    while (fgets(buf, sizeof buf, f)) {
        std::string line(buf);
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        line = trimWhite(line);
        if (line.empty())
            continue;
        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            inside = trimWhite(line.substr(1, line.size() - 2)) == section;
            continue;
        }
        if (!inside)
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            fclose(f);
            return -1;
        }
        std::string key = line.substr(0, eq);
        // The line is trimmed already, so only blanks before "=" remain; for "= x" the search
        // gives npos, and npos + 1 is 0, leaving an empty key.
        key.erase(key.find_last_not_of(kWhite) + 1);
        std::string value = line.substr(eq + 1);
        size_t v = value.find_first_not_of(kWhite);
        value = v == std::string::npos ? std::string() : value.substr(v);
        values[key] = value;
    }
    fclose(f);
    return 0;
}
