/*
 * Builds a reader in stages: seekability first, then contigs, then whole records, and last, when
 * strict, each record's place on the reference. The first stage to fail throws, and the unique_ptr
 * releases a reader already opened.
 */
#include "algo/varcal/vcfinput.h"

#include <map>
#include <stdexcept>
#include <vector>

#include "base/inputfile.h"
#include "base/redact.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/vcfcache.h"

void requireWholeVcf(VCFCache& cache, const std::string& algo)
{
    cache.requireWholeRecords();
    if (!cache.hasColumnLine())
        throw std::invalid_argument(algo + ": vcf file " + redactSecrets(cache.filePath()) +
                                    " has no #CHROM line after its header");
}

std::unique_ptr<VCFCache> openVcfInput(FAHandle* reference, const std::string& algo, const char* path, bool strict)
{
    // Opened while the algorithm is built: a FIFO would block here.
    refuseUnseekableInput(path);
    std::unique_ptr<VCFCache> cache;
    if (!openCheckedVcf(reference, path, strict, cache))
        throw std::invalid_argument(algo + ": Contigs in vcf " + path + " are not compatible with reference");
    // A null reader from a successful call goes straight back, because the checks below
    // dereference it.
    if (!cache)
        return cache;
    requireWholeVcf(*cache, algo);
    if (strict) {
        std::vector<Contig> contigs;
        std::map<std::string, int> index;
        reference->getContigs(contigs, index);
        const std::string outside = cache->firstRecordOutside(contigs, index);
        // An empty text means no record lies outside; otherwise the text completes the message.
        if (!outside.empty())
            throw std::invalid_argument(algo + ": vcf file " + redactSecrets(path) + ", " + outside);
    }
    return cache;
}
