// The AWS-style configuration files: sections, keys and comments.

#include <map>

#include "fuzz/fuzztarget.h"
#include "readdata/remote/inifile.h"

TV_FUZZ_TARGET(inifile)
{
    std::string path = fuzzInputFile("config", data, size);
    for (const char* section : {"default", "profile test"}) {
        std::map<std::string, std::string> values;
        loadIniFile(path, section, values, nullptr);
    }
    return 0;
}
