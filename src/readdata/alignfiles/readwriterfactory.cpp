/*
 * Turns a format name and a map of text options into a new writer, returned as a raw pointer. Both
 * makers take the same route: they parse the compression level first, hand a BAM writer the whole
 * option map, and give a CRAM writer a copy without the container size and index file keys.
 */
#include "readdata/alignfiles/readwriterfactory.h"

#include <cstdlib>
#include <strings.h>

#include "readdata/bam/bamwriter.h"
#include "readdata/bam/parallelbamwriter.h"
#include "readdata/cram/cramwriter.h"

namespace {

// The value is read as a decimal prefix: "6x" gives 6 and text without leading digits gives 0. The
// absent value stands for a missing key, not for a malformed one.
int optionInt(const std::map<std::string, std::string>& options, const char* key, int absent)
{
    auto it = options.find(key);
    return it == options.end() ? absent : static_cast<int>(strtol(it->second.c_str(), nullptr, 10));
}

std::string optionText(const std::map<std::string, std::string>& options, const char* key)
{
    auto it = options.find(key);
    return it == options.end() ? std::string() : it->second;
}

}  // namespace

ReadWriter* createReadWriter(const std::string& path, FAHandle*& reference,
                             const std::map<std::string, std::string>& options, const std::string& format)
{
    int level = optionInt(options, "bam_compression", -1);
    if (strcasecmp(format.c_str(), "bam") == 0)
        return new BamWriter(path, options, level);
    // These two settings reach the CRAM writer as arguments of their own, so they leave the map.
    // Erasing works on a copy because the caller's map is const and stays whole.
    std::map<std::string, std::string> rest(options);
    rest.erase("bases_per_container");
    rest.erase("output_index_file");
    return new CramWriter(path, reference, rest, level, optionInt(options, "bases_per_container", -1),
                          optionText(options, "output_index_file"));
}

ParallelReadWriter* createParallelReadWriter(const std::string& path, FAHandle*& reference,
                                             const std::map<std::string, std::string>& options,
                                             const std::string& format)
{
    int level = optionInt(options, "bam_compression", -1);
    if (strcasecmp(format.c_str(), "bam") == 0)
        return new ParallelBamWriter(path, options, level);
    std::map<std::string, std::string> rest(options);
    rest.erase("bases_per_container");
    rest.erase("output_index_file");
    return new ParallelCramWriter(path, level, rest, reference, optionText(options, "output_index_file"));
}
