#include "common/shell.h"

#include <gtest/gtest.h>
#include <unistd.h>

ChildResult runShell(const std::string& cmd)
{
    return runInChild([&cmd]() {
        execl("/bin/bash", "bash", "-o", "pipefail", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        perror("cannot run /bin/bash");
        return 127;
    });
}

std::string runCommand(const std::string& cmd, int* status)
{
    ChildResult r = runShell(cmd);
    if (status)
        *status = r.status;
    else if (r.status != 0)
        ADD_FAILURE() << "command failed with " << describeStatus(r.status) << ": " << cmd << "\n" << r.err;
    return r.out;
}

std::string shellQuote(const std::string& text)
{
    std::string q = "'";
    for (char c : text) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}
