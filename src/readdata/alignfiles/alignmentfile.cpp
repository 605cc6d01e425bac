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
#include "readdata/reference/fahandle.h"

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
// index's own first line stays, and the order follows as its cause, with
// the commands that make a readable file (the index's own commands would
// fail: no index can be made for such a file). Any other failure stays
// the index's own.
[[noreturn]] void failIndexLoad(BAMHandle& input, const std::string& path, const std::invalid_argument& failure)
{
    const BamHeader* header = nullptr;
    try {
        header = input.getHeader();
    } catch (...) {
    }
    if (!header || headerSortOrder(header) == "coordinate")
        throw;  // called while the failure is handled
    std::string text = failure.what();
    const size_t line = text.find('\n');
    text = line == std::string::npos ? text + "\n" : text.substr(0, line + 1);
    const std::string order = headerSortOrder(header);
    // The order's line as the header merge prints it, then what the header
    // says on the next.
    text += "BAM file " + shownPath(path) + " is not sorted by coordinate\n" +
            (order.empty() ? std::string("its header gives no sort order (@HD SO:)") : "its header says SO:" + order) +
            ", so no index can be made for it\n";
    const std::string decode = input.formatName == "CRAM" && input.reference ? input.reference->path() : "";
    throw std::invalid_argument(text + sortAndIndexHint(path, decode));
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
            } catch (const std::invalid_argument& e) {
                failIndexLoad(*cram, path, e);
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
        } catch (const std::invalid_argument& e) {
            failIndexLoad(*bam, path, e);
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
