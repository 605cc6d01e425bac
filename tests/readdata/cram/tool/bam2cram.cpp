// Test tool: writes a CRAM file from a BAM file through the codec layer's
// record intake and container encoder, with options given as key=value
// pairs. Exit status 0 on success; 1 with a message naming the cause.
//
//   bam2cram IN.bam REF.fa OUT.cram [key=value,...]
//
// Keys: version, level, use_rans, use_bzip2, use_lzma, embed_ref, no_ref,
// reads_per_slice, slices_per_container, multi_ref_per_slice, verbose.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "readdata/alignfiles/alignmentfile.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_samheader.h"
#include "readdata/cram/cramref.h"
#include "readdata/reference/fahandle.h"

namespace {

// Returns 1 so that main can end with `return fail(...)`. The cause comes from the codec's last
// report. With no report, the newline is printed here; with one, only a colon is added and the
// report's own text ends the line.
int fail(const char* what, const char* path)
{
    const char* cause = cram_last_report();
    std::fprintf(stderr, "bam2cram: %s %s%s%s", what, path, *cause ? ": " : "\n", cause);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: bam2cram IN.bam REF.fa OUT.cram [key=value,...]\n");
        // Status 2 keeps a wrong call apart from the 1 of a failed conversion.
        return 2;
    }
    std::map<std::string, std::string> opts;
    if (argc > 4) {
        std::string list = argv[4];
        size_t at = 0;
        // `<=` allows one more pass after a trailing comma: for "level=7," the second pass starts
        // at 8, the list's size, finds an empty pair, skips it and stops.
        while (at <= list.size()) {
            size_t comma = list.find(',', at);
            std::string kv = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            size_t eq = kv.find('=');
            // A key without "=" is stored with an empty value, which intOpt reads as 0, so
            // switching an option on takes "no_ref=1". When a key is repeated, the last value
            // wins.
            if (!kv.empty())
                opts[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
            if (comma == std::string::npos)
                break;
            at = comma + 1;
        }
    }
    FAHandle* fa = new FAHandle(argv[2]);
    BAMHandle* in = nullptr;
    try {
        FAHandle* none = nullptr;
        in = openAlignmentFile(argv[1], none, false);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bam2cram: %s", e.what());
        return 1;
    }
    BamHeader* bh = in->getHeader();
    std::string level = opts.count("level") ? opts["level"] : "5";
    // The level travels in the open mode, not as an option: "wb5" unless a level is given.
    std::string mode = "wb" + level;
    cram_fd* fd = cram_open(argv[3], mode.c_str());
    if (!fd)
        return fail("cannot open", argv[3]);
    auto intOpt = [&](const char* key, int dflt) { return opts.count(key) ? std::atoi(opts[key].c_str()) : dflt; };
    if (opts.count("version") && cram_set_option(fd, CRAM_OPT_VERSION, opts["version"].c_str()) != 0)
        return fail("bad version for", argv[3]);
    cram_set_option(fd, CRAM_OPT_MULTI_SEQ_PER_SLICE, intOpt("multi_ref_per_slice", -1));
    cram_set_option(fd, CRAM_OPT_SEQS_PER_SLICE, intOpt("reads_per_slice", 10000));
    cram_set_option(fd, CRAM_OPT_SLICES_PER_CONTAINER, intOpt("slices_per_container", 1));
    cram_set_option(fd, CRAM_OPT_EMBED_REF, intOpt("embed_ref", 0));
    cram_set_option(fd, CRAM_OPT_NO_REF, intOpt("no_ref", 0));
    cram_set_option(fd, CRAM_OPT_USE_BZIP2, intOpt("use_bzip2", 0));
    cram_set_option(fd, CRAM_OPT_USE_LZMA, intOpt("use_lzma", 0));
    // Set only when asked for, so that otherwise the codec's own choice stands. The options above
    // are set on each run, with the defaults given here.
    if (opts.count("use_rans"))
        cram_set_option(fd, CRAM_OPT_USE_RANS, intOpt("use_rans", 0));
    cram_set_option(fd, CRAM_OPT_VERBOSITY, intOpt("verbose", 0));

    cram_sam_header* h = cram_sam_header_parse(bh->text, bh->textLen);
    if (!h)
        return fail("bad header in", argv[1]);
    // The header and the reference provider are both attached before anything is written through
    // fd.
    cram_set_header(fd, h);
    CramRef* cache = getCramRef(fa);
    cram_set_ref_provider(fd, cache);
    if (cram_write_sam_header(fd, h) != 0)
        return fail("cannot write the header of", argv[3]);
    // Starts as null and is handed to readRecord by address on each call, so one record serves the
    // whole loop and is freed once at the end.
    BamRecord* rec = nullptr;
    int status = 0;
    try {
        while (in->readRecord(&rec) > 0) {
            if (cram_put_record(fd, rec) != 0) {
                status = fail("cannot write a record to", argv[3]);
                break;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bam2cram: %s", e.what());
        status = 1;
    }
    // Records still held in an unfinished container are written here; after a failed record this
    // step is skipped.
    if (!status && cram_flush(fd) != 0)
        status = fail("cannot flush the last container of", argv[3]);
    if (status) {
        fd->mode = 'r';  // no end-of-file container after a failure
        cram_close(fd);
        // A failed conversion leaves no partial output behind.
        std::remove(argv[3]);
    } else if (cram_close(fd) != 0) {
        status = fail("cannot close", argv[3]);
    }
    freeBamRecord(rec);
    in->close();
    delete in;
    // The reference cache is looked up by fa, so it goes before fa is deleted, and after
    // cram_close, because fd was given the cache as its provider.
    destroyCramRef(fa);
    delete fa;
    return status;
}
