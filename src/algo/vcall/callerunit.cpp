/*
 * Parses the debug-locus setting into a level and a list of intervals, answers overlap queries
 * against that list, and prints the read clips of traced regions. setDebugLoci() cuts its own copy
 * of the text in place and the intervals keep pointers into it, so text_ and loci_ have to be
 * replaced together.
 */
#include "algo/vcall/callerunit.h"

#include <cstdlib>
#include <cstring>

#include "base/env.h"

void CallerUnit::loadDebugLoci()
{
    if (const char* value = envText(kEnvDebugLoci))
        setDebugLoci(value);
}

void CallerUnit::setDebugLoci(const char* value)
{
    level_ = 1;
    loci_.clear();
    text_ = value;
    const size_t hash = text_.find('#');
    if (hash != std::string::npos) {
        // For "chr1#3" the level becomes 3 and the text shrinks to "chr1" before the pieces are
        // split.
        level_ = static_cast<int>(std::strtol(text_.c_str() + hash + 1, nullptr, 10));
        text_.resize(hash);
    }
    // Pieces are cut in place; the string is not touched again, so the
    // contig pointers stay valid.
    char* piece = &text_[0];
    while (piece && *piece) {
        char* comma = std::strchr(piece, ',');
        if (comma)
            *comma = '\0';
        Interval iv;
        if (*piece && parseLocusString(iv, piece))
            loci_.push_back(iv);
        piece = comma ? comma + 1 : nullptr;
    }
}

const Logger& CallerUnit::logger()
{
    // Threads that arrive together on first use wait here until the one Logger is built.
    std::call_once(loggerOnce_, [this] { logger_.reset(new Logger(tag_)); });
    return *logger_;
}

int CallerUnit::isDebugLocus(const Interval& interval) const
{
    for (const Interval& l : loci_) {
        if (std::strcmp(l.contig, "*") == 0)
            return level_;
        // Ranges that merely touch do not match: a locus ending at 100 misses an interval starting
        // at 100.
        if (interval.contig && std::strcmp(l.contig, interval.contig) == 0 && l.start < interval.end &&
            l.end > interval.start)
            return level_;
    }
    return 0;
}

void dumpReadClips(FILE* out, const std::vector<ReadClip>& clips)
{
    std::vector<uint8_t> buffer;
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& c = clips[i];
        const Read& r = *c.read;
        std::fprintf(out, "R%d\t%s\t%u\t", static_cast<int>(i), r.name, c.refStart + 1);
        std::fwrite(r.bases() + c.readStart, 1, static_cast<size_t>(c.length()), out);
        if (r.quals() && !r.storedWithoutQuals()) {
            buffer.resize(static_cast<size_t>(c.length()));
            const uint8_t* q = c.getQuals(buffer.data());
            std::fputc('\t', out);
            // The offset 33 gives printable characters as in FASTQ: quality 30 becomes '?'.
            for (int32_t k = 0; k < c.length(); ++k)
                std::fputc(q[k] + 33, out);
        }
        std::fputc('\n', out);
    }
}
