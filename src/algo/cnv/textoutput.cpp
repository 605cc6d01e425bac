/*
 * Closes written streams so that the first failure is the one reported, and turns such error
 * numbers into exceptions.
 */
#include "algo/cnv/textoutput.h"

#include <cerrno>
#include <cstring>

#include "base/errfmt.h"
#include "base/redact.h"

int closeWrittenStream(FILE* f)
{
    int err = 0;
    if (fflush(f) != 0)
        err = errno ? errno : EIO;
    else if (ferror(f))
        err = EIO;
    // The stream is closed even after a failed flush, but a close error never replaces an earlier
    // one.
    if (fclose(f) != 0 && err == 0)
        err = errno ? errno : EIO;
    return err;
}

void failTextOutput(const std::string& path, bool opening, int err)
{
    if (opening)
        THROW_ERROR(std::runtime_error, "%s: Failed to open file %s: %s\n", "CNV", redactSecrets(path).c_str(),
                    strerror(err ? err : EIO));
    THROW_ERROR(std::runtime_error, "%s: Failed to close file %s: %s\n", "CNV", redactSecrets(path).c_str(),
                strerror(err ? err : EIO));
}
