/*
 * Picks a tabix or a linear index, from the index files beside existing data or from the output's
 * name alone. The linear maker is a process-wide pointer read without locking, so set it before
 * other threads create indexes.
 */
#include "readdata/index/indexfactory.h"

#include <string>
#include <sys/stat.h>

#include "readdata/index/linearindex.h"
#include "readdata/index/tabix.h"
#include "readdata/io/iohandle.h"

namespace {

LinearIndexFactory linearIndexFactory = nullptr;

bool pathExists(const std::string& path)
{
    struct stat st;
    // Any stat failure counts as absence, and a directory counts as present.
    return stat(path.c_str(), &st) == 0;
}

GenomeIndex* makeLinearIndex(const char* path, const IndexOptions& options)
{
    (void)path;
    if (!linearIndexFactory)
        return new LinearIndex(options);
    return linearIndexFactory(options);
}

}  // namespace

void setLinearIndexFactory(LinearIndexFactory factory)
{
    linearIndexFactory = factory;
}

GenomeIndex* openGenomeIndex(const char* path, const IndexOptions& options)
{
    std::string p(path);
    // Tested first, so a ".gz" file with both ".idx" and ".tbi" gets the linear form.
    if (pathExists(p + ".idx"))
        return makeLinearIndex(path, options);
    if (pathExists(p + ".tbi"))
        return new Tabix(options);
    if (lastExtensionIsGz(path))
        return new Tabix(options);
    return makeLinearIndex(path, options);
}

GenomeIndex* newOutputIndex(const char* path, const IndexOptions& options)
{
    if (lastExtensionIsGz(path))
        return new Tabix(options);
    return makeLinearIndex(path, options);
}
