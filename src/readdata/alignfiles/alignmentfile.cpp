#include "readdata/alignfiles/alignmentfile.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/errfmt.h"
#include "base/redact.h"
#include "readdata/bam/bamindex.h"
#include "readdata/cram/cramimpl.h"
#include "readdata/cram/cramindex.h"
#include "readdata/cram/cramref.h"
#include "readdata/io/iohandle.h"

bool is_cram_file(const char* path)
{
    if (!path)
        return false;
    FILE* f = fopen(path, "rb");
    if (!f)
        return false;
    char head[26];
    size_t got = fread(head, 1, sizeof head, f);
    fclose(f);
    return got == sizeof head && memcmp(head, "CRAM", 4) == 0;
}

namespace {

// A remote input is peeked at: CRAM is read from local files only, and
// saying so beats the BAM reader's complaint about its magic.
void refuseRemoteCram(const std::string& path)
{
    if (path.find("://") == std::string::npos)
        return;
    IOHandle* h = openIOHandle(path.c_str(), "r");
    if (!h)
        return;
    char head[4] = {};
    ssize_t got = h->read(head, sizeof head);
    h->close();
    delete h;
    if (got == 4 && memcmp(head, "CRAM", 4) == 0)
        throw std::invalid_argument(
            formatMessage(ERROR_FORMAT("CRAM inputs must be local files: %s\n"), redactSecrets(path).c_str()));
}

// An index that cannot be had for a file not sorted by coordinate: the
// order is the cause to name, since an index cannot be made for it (a
// name-sorted file was blamed on its missing index). Any other failure
// stays the index's own.
[[noreturn]] void failIndexLoad(BAMHandle& input, const std::string& path)
{
    const BamHeader* header = nullptr;
    try {
        header = input.getHeader();
    } catch (...) {
    }
    if (!header || headerSortOrder(header) == "coordinate")
        throw;
    const std::string order = headerSortOrder(header);
    throw std::invalid_argument(ERROR_TEXT("BAM file %s is not sorted by coordinate\n", redactSecrets(path).c_str()) +
                                (order.empty()
                                     ? std::string("Its header gives no sort order (@HD SO:), and it has no index. ")
                                     : "Its header says SO:" + order + ", and it has no index. ") +
                                sortAndIndexHint(path));
}

BAMHandle* openCram(const std::string& path, FAHandle* reference, bool loadIndex, const std::string& indexFile)
{
    CRAMImpl* cram = new CRAMImpl(path);
    try {
        cram->open("r");
        cram->setReference(reference);
        BamHeader* header = cram->getHeader();
        if (loadIndex) {
            try {
                cram->setIndex(new CramIndex(path, nullptr, "0", header->nTargets, indexFile));
            } catch (const std::invalid_argument&) {
                failIndexLoad(*cram, path);
            }
        }
    } catch (...) {
        delete cram;
        throw;
    }
    return cram;
}

}  // namespace

BAMHandle* openAlignmentFile(const std::string& path, FAHandle*& reference, bool loadIndex,
                             const std::string& indexFile)
{
    refuseRemoteCram(path);
    if (is_cram_file(path.c_str())) {
        if (!reference)
            throw std::invalid_argument(ERROR_FORMAT("cram input needs reference"));
        return openCram(path, reference, loadIndex, indexFile);
    }
    std::unique_ptr<BAMImpl> bam(new BAMImpl(path));
    bam->open("r");
    if (loadIndex) {
        std::unique_ptr<BamIndex> bai(new BamIndex(path, "0"));
        try {
            bai->load(path.c_str(), indexFile);
        } catch (const std::invalid_argument&) {
            failIndexLoad(*bam, path);
        }
        bai->print(stderr);
        bam->setIndex(bai.release());
        // The index must describe this file's contigs.
        bam->getHeader();
    }
    return bam.release();
}

void releaseReferenceCache(FAHandle* reference)
{
    destroyCramRef(reference);
}
