/*
 * Sets up joint calling over many gVCF inputs: it takes options and paths, opens and checks the
 * inputs, and merges their headers into one output header with a sample map per input and a ploidy
 * per sample. The constructor settles paths and limits, or hands over to the merge of partial
 * files; init() merges the headers before the base class's init() runs. inputs, inputCaches,
 * sampleMaps and uncovered_ share one index, the input's number. noteUncovered() gathers spans
 * without records under a lock, and finish() reports them.
 */
#include "algo/vcall/dozuzerad/dozuzerad.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <strings.h>

#include "algo/algo/optionparser.h"
#include "algo/annotator/annotator/annotationregistry.h"
#include "base/coop/threadcoop.h"
#include "base/outputstage.h"
#include "base/parsers.h"
#include "readdata/io/iohandle.h"
#include "readdata/reference/fahandle.h"
#include "base/redact.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfline.h"

namespace {

const OptionEntry dozuzeradOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"vcf", 1, 'v', "Input gVCF file"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident or all (default: variant)"},
    {"max_alt_alleles", 1, 0, "Maximum number of alternate alleles (default: 100)"},
    {"merge", 0, 0, nullptr},
    {"split_by_sample", 1, 0, nullptr},
    {"uniquify_samples", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Headroom of descriptors beside the inputs: output, temporary parts,
// reference, dbSNP and the run's own files.
constexpr rlim_t kSpareDescriptors = 64;

// One line per input that failed its check: the checks' own texts after
// the algorithm's name; a reader's message (made with ERROR_TEXT) is a whole
// line already.
void reportInputFailure(const std::string& name, const char* text)
{
    size_t n = strlen(text);
    if (n > 0 && text[n - 1] == '\n')
        fputs(text, stderr);
    else
        fprintf(stderr, "%s: %s\n", name.c_str(), text);
}

}  // namespace

int genotypePloidy(const char* gt, size_t length)
{
    // There is one allele more than there are separators: "0/1" gives 2, "0|1|1" gives 3, and "0"
    // or "." gives 1.
    int n = 1;
    for (size_t i = 0; i < length; ++i)
        n += gt[i] == '/' || gt[i] == '|';
    return n;
}

std::vector<size_t> chunkSizes(size_t n, size_t chunks)
{
    std::vector<size_t> sizes(chunks, 0);
    if (chunks == 0 || n == 0)
        return sizes;
    // `big` is n / chunks rounded up, and bigCount is what remains once every chunk has big - 1
    // items. For n = 10 and 4 chunks, big = 3 and bigCount = 10 - 8 = 2, so the sizes are 3, 3, 2,
    // 2. With fewer items than chunks, the last chunks get 0.
    const size_t big = (n + chunks - 1) / chunks;
    const size_t bigCount = big == 0 ? 0 : n - chunks * (big - 1);
    for (size_t c = 0; c < chunks; ++c)
        sizes[c] = c < bigCount ? big : big - 1;
    return sizes;
}

DOZUzerad::DOZUzerad(AlgoSettings* settings, int argc, char** argv) : VariantCallAlgo(settings, argv[0])
{
    setCommandLine(argc, argv);
    OptionParser parser;
    parser.addTable(dozuzeradOptions);
    // Asking for help ends the constructor here, before any output, input or reference is
    // demanded.
    if (printUsageForHelp(*this,
                          "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                          "         --algo %s -v input.g.vcf[.gz] [algo_options] output.vcf[.gz]\n"
                          "Or,\n"
                          "  driver -r reference.fasta [driver_options] \\\n"
                          "         --algo %s [algo_options] output.vcf[.gz] input.g.vcf[.gz] ...\n\n",
                          &parser))
        return;
    bool merge = false;
    while (const char* option = nextOption(*this, parser, argc, argv)) {
        if (!strcmp(option, "dbsnp")) {
            dbsnpPath = optarg;
        } else if (!strcmp(option, "vcf")) {
            inputs.push_back(optarg);
        } else if (!strcmp(option, "annotation")) {
            // Splits at commas and appends, so a repeated option adds to the list. An empty piece
            // is kept: "a,,b" gives "a", "" and "b".
            for (const char* p = optarg;;) {
                const char* q = std::strchr(p, ',');
                annotationArgs.emplace_back(p, q ? static_cast<size_t>(q - p) : std::strlen(p));
                if (!q)
                    break;
                p = q + 1;
            }
        } else if (!strcmp(option, "call_conf")) {
            callConf = parseConfidenceOption("call_conf", optarg);
        } else if (!strcmp(option, "emit_conf")) {
            emitConf = parseConfidenceOption("emit_conf", optarg);
        } else if (!strcmp(option, "emit_mode")) {
            const int mode = parseEmitMode(optarg);
            // Joint calling writes no reference blocks.
            if (mode < 0 || mode == EMIT_GVCF)
                throw std::invalid_argument(name + ": unknown emit mode " + optarg + "\n" +
                                            valuesLine("emit_mode", {"variant", "confident", "all"}));
            emitMode = mode;
        } else if (!strcmp(option, "max_alt_alleles")) {
            char* end = nullptr;
            // strtol sets errno on overflow but does not clear it, so it is zeroed first. An empty
            // argument needs its own test because `end` then also points at a terminator; the
            // upper bound keeps the cast to int exact.
            errno = 0;
            const long v = std::strtol(optarg, &end, 10);
            if (!*optarg || *end != '\0' || errno == ERANGE || v < 0 || v > 1000000)
                throw std::invalid_argument(name + ": invalid max_alt_alleles " + optarg);
            maxAltAlleles = static_cast<int>(v);
        } else if (!strcmp(option, "merge")) {
            merge = true;
        } else if (!strcmp(option, "split_by_sample")) {
            loadSplitConfig(optarg);
        } else if (!strcmp(option, "uniquify_samples")) {
            uniquifySamples = true;
        } else {
            throw std::invalid_argument(name + ": unknown option");
        }
    }
    if (optind >= argc)
        throw std::invalid_argument(name + ": missing output file");
    // The first argument left after the options is the output; what follows is partial files with
    // --merge and further inputs without it.
    outputPath = argv[optind++];
    if (merge) {
        if (settings->jobMode != JOB_NON_TRAVERSAL)
            throw std::invalid_argument(name + ": --merge must not have input reference or bam files");
        if (optind >= argc)
            throw std::invalid_argument(name + ": no partial files for merge");
        // The whole merge of partial files happens inside the constructor, so the input, reference
        // and descriptor checks below do not apply to it.
        mergePartialFiles(argc - optind, argv + optind);
        return;
    }
    for (; optind < argc; ++optind)
        inputs.push_back(argv[optind]);
    // "-" stands for standard input only as the last input; anywhere earlier it remains an
    // ordinary path. The paths read are appended, so they come after the ones given on the command
    // line.
    if (!inputs.empty() && inputs.back() == "-") {
        inputs.pop_back();
        readInputList(stdin);
    }
    if (inputs.empty())
        throw std::invalid_argument(name + ": missing input vcf files");
    // A repeated path draws a warning but stays in the list, and is opened once per mention.
    std::map<std::string, int> seen;
    for (const std::string& path : inputs)
        ++seen[path];
    for (const auto& e : seen)
        if (e.second > 1)
            fprintf(stderr, "Warning: %s: input file %s specified more than once\n", name.c_str(),
                    redactSecrets(e.first).c_str());
    if (!settings->ref)
        throw std::invalid_argument(name + ": missing reference");
    // Nothing is opened for writing yet: an output that is one of the inputs
    // would be truncated before it is read.
    std::vector<std::string> outputs = {outputPath};
    // Split outputs are checked like the main one, since any of them could overwrite an input.
    for (const auto& g : splitGroups)
        outputs.push_back(g.first);
    for (const std::string& out : outputs) {
        const std::string disk = diskName(out);
        for (const std::string& in : inputs)
            if (diskName(in) == disk)
                throw std::invalid_argument(name + ": output file " + redactSecrets(out) + " is also an input");
    }
    // This comes last because the limit depends on the final number of inputs, including those
    // read from standard input.
    raiseDescriptorLimit();
}

void DOZUzerad::noteUncovered(const char* contig, const std::vector<std::vector<Span>>& spans)
{
    std::lock_guard<std::mutex> lock(uncoveredMutex_);
    if (uncovered_.size() < spans.size())
        uncovered_.resize(spans.size());
    for (size_t i = 0; i < spans.size(); ++i) {
        if (spans[i].empty())
            continue;
        // Maps the start of each span to its end. Only spans that touch exactly are joined, so the
        // incoming ones must not overlap those held. With [0, 100) and [200, 300) held, adding
        // [100, 200) first takes start 0 from the left, then end 300 from the right, and leaves
        // the single span [0, 300). The order in which spans arrive therefore does not change the
        // result.
        std::map<uint32_t, uint32_t>& held = uncovered_[i][contig];
        for (const Span& s : spans[i]) {
            uint32_t start = s.start, end = s.end;
            // Join the span ending at this start and the one starting at this end.
            auto next = held.lower_bound(start);
            // lower_bound gives the first span starting at or after `start`, so the one before it
            // is the only span that can end there.
            if (next != held.begin() && std::prev(next)->second == start) {
                start = std::prev(next)->first;
                held.erase(std::prev(next));
            }
            next = held.find(end);
            if (next != held.end()) {
                end = next->second;
                held.erase(next);
            }
            held[start] = end;
        }
    }
}

void DOZUzerad::warnUncoveredSpans()
{
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    if (settings->ref)
        settings->ref->getContigs(contigs, contigIndex);
    const size_t shownInputs = 10, shownSpans = 5;
    size_t warned = 0, more = 0;
    for (size_t i = 0; i < inputs.size() && i < uncovered_.size(); ++i) {
        std::string list;
        size_t spans = 0;
        // Walking the reference's contigs lists the spans in reference order, not in the name
        // order of the map, and supplies the lengths needed to recognise a whole contig.
        for (const Contig& c : contigs) {
            auto it = uncovered_[i].find(c.name);
            if (it == uncovered_[i].end())
                continue;
            // All spans are counted but only the first five are written, so seven spans end in
            // "and 2 more". Spans are 0-based and half-open, the text 1-based and inclusive: [99,
            // 200) prints as 100-200.
            for (const auto& span : it->second)
                if (++spans <= shownSpans)
                    // A whole contig by its name, as the partial-file merge names gaps.
                    list +=
                        (spans > 1 ? ", " : "") + (span.first == 0 && span.second >= c.length
                                                       ? std::string(c.name)
                                                       : std::string(c.name) + ":" + std::to_string(span.first + 1) +
                                                             "-" + std::to_string(span.second));
        }
        if (spans == 0)
            continue;
        // After ten inputs with a warning of their own, further ones are just counted and share
        // one closing line.
        if (warned == shownInputs) {
            ++more;
            continue;
        }
        ++warned;
        if (spans > shownSpans)
            list += " and " + std::to_string(spans - shownSpans) + " more";
        fprintf(stderr,
                "Warning: %s: input %s has no record where the run walks %s: its samples are no-calls there (a "
                "gVCF may be cut short, have gaps or be made over other regions)\n",
                name.c_str(), redactSecrets(inputs[i]).c_str(), list.c_str());
    }
    if (more)
        fprintf(stderr, "Warning: %s: %zu more inputs have no record on some span the run walks\n", name.c_str(), more);
}

void DOZUzerad::finish()
{
    warnUncoveredSpans();
    VariantCallAlgo::finish();
}

std::vector<std::string> DOZUzerad::inputFiles() const
{
    std::vector<std::string> files = VariantCallAlgo::inputFiles();
    files.insert(files.end(), inputs.begin(), inputs.end());
    return files;
}

DOZUzerad::~DOZUzerad()
{
    // The caches are owned here through plain pointers. Entries whose input was not opened are
    // null, which delete accepts.
    for (VCFCache* c : inputCaches)
        delete c;
}

// Paths from standard input: whole lines of any length, CR and LF stripped;
// empty lines are skipped.
void DOZUzerad::readInputList(std::FILE* in)
{
    char* line = nullptr;
    size_t cap = 0;
    ssize_t got;
    // getline reuses and enlarges one buffer across calls, so it is freed once after the loop. A
    // last line without a line end is taken too.
    while ((got = getline(&line, &cap, in)) >= 0) {
        size_t n = static_cast<size_t>(got);
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
            --n;
        if (n > 0)
            inputs.emplace_back(line, n);
    }
    std::free(line);
}

// Every input reader keeps a descriptor: raise the soft limit to the hard one
// and refuse a run that cannot open them all.
void DOZUzerad::raiseDescriptorLimit() const
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return;
    // 1000 inputs ask for 1064 descriptors.
    const rlim_t need = static_cast<rlim_t>(inputs.size()) + kSpareDescriptors;
    if (lim.rlim_cur < need && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
        // The limit is read back because setrlimit may have failed; the test below then judges
        // what really holds.
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < need)
        throw std::invalid_argument(name + ": " + std::to_string(inputs.size()) + " inputs need " +
                                    std::to_string(static_cast<unsigned long long>(need)) +
                                    " open files, but the limit is " +
                                    std::to_string(static_cast<unsigned long long>(lim.rlim_cur)));
}

// Handles inputs [first, last) and writes only those elements of inputCaches and sampleMaps, so
// several calls can run at once on separate ranges, provided each has its own `merged` and
// `ploidy`. It throws at the first bad input and leaves the rest of the range unopened.
void DOZUzerad::checkInputHeader(size_t first, size_t last, VCFHeader& merged, std::vector<int>& ploidy,
                                 const std::vector<Contig>& contigs, const std::map<std::string, int>& contigIndex)
{
    std::vector<char> buffer;
    for (size_t i = first; i < last; ++i) {
        const std::string& path = inputs[i];
        const std::string shown = redactSecrets(path);
        // Stored at once, so the destructor can free the cache even when a check below throws.
        inputCaches[i] = new VCFCache(path.c_str());
        VCFCache* cache = inputCaches[i];
        // A block's END that is no whole number at or after its POS read as
        // a block ending before every window, passed over without a word.
        cache->requireBlockEnds();
        VCFHeader header;
        const VCFLine* line = cache->peekFirstLine(header, buffer);
        if (!cache->checkContigs(contigs, contigIndex, true))
            throw std::invalid_argument("contigs in vcf " + shown + " are not compatible with the reference");
        size_t at = 0;
        bool block = false;
        // A gVCF is recognised by three marks together: a meta line beginning with GVCFBlock, the
        // NON_REF ALT item and the END INFO item.
        for (const std::string& m : header.meta)
            block = block || m.compare(0, 9, "GVCFBlock") == 0;
        if (!header.findItem("ALT", "NON_REF", at) || !header.findItem("INFO", "END", at) || !block)
            throw std::invalid_argument("Input file " + shown + " is not a gvcf file");
        // Its records would join no sample: the run wrote them nowhere.
        if (header.samples.empty())
            throw std::invalid_argument("Input file " + shown +
                                        " has no sample column: its #CHROM line ends before FORMAT and the samples");
        // Entry s holds the column in `merged` that this input's sample s went to; negative
        // entries are skipped wherever the map is used here.
        std::vector<int>& map = sampleMaps[i];
        if (!merged.merge(header, map))
            throw std::invalid_argument("Incompatible input file " + shown);
        if (map.empty())
            continue;
        // Samples new to the merged header start as diploid. That value stays when the input has
        // no record or its first record has no GT; a first GT of "0/0/0" makes it 3.
        const int top = *std::max_element(map.begin(), map.end());
        if (static_cast<int>(ploidy.size()) < top + 1)
            ploidy.resize(static_cast<size_t>(top) + 1, 2);
        if (!line)
            continue;
        // The first record's GT of each sample gives its ploidy.
        for (size_t s = 0; s < map.size(); ++s) {
            if (map[s] < 0)
                continue;
            for (VCFFieldIterator it(line, static_cast<int>(s)); it.index >= 0; it.next()) {
                if (it.keyLength == 2 && it.key[0] == 'G' && it.key[1] == 'T') {
                    if (it.value && it.valueLength > 0)
                        ploidy[static_cast<size_t>(map[s])] =
                            genotypePloidy(it.value, static_cast<size_t>(it.valueLength));
                    break;
                }
            }
        }
    }
}

void DOZUzerad::mergeVCFHeaders()
{
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    settings->ref->getContigs(contigs, contigIndex);
    const size_t n = inputs.size();
    // The vectors get their full size before any task starts, so the tasks can fill their own
    // elements without a lock.
    sampleMaps.assign(n, std::vector<int>());
    inputCaches.assign(n, nullptr);
    symbolicWarned_.reset(new std::atomic<bool>[n]);
    for (size_t i = 0; i < n; ++i)
        symbolicWarned_[i] = false;
    thread_coop* pool = settings->pool;
    if (pool) {
        if (n > 100)
            fprintf(stderr, "Preparing input files\n");
        const size_t threads = static_cast<size_t>(std::max(1, pool->threadCount()));
        const std::vector<size_t> sizes = chunkSizes(n, threads);
        // Each chunk merges into its own copy of the starting header, which keeps the tasks from
        // sharing one.
        std::vector<VCFHeader> headers(threads, header);
        std::vector<std::vector<int>> chunkPloidy(threads);
        std::vector<size_t> starts(threads + 1, 0);
        // Running sums turn sizes into ranges: 3, 3, 2, 2 become starts 0, 3, 6, 8, 10, and chunk
        // c covers starts[c] up to starts[c + 1].
        for (size_t c = 0; c < threads; ++c)
            starts[c + 1] = starts[c] + sizes[c];
        std::vector<std::future<void>> futures;
        for (size_t c = 0; c < threads; ++c) {
            // The task holds references to locals of this function, so it must have ended before
            // the function is left.
            futures.push_back(pool->submit([this, c, &starts, &headers, &chunkPloidy, &contigs, &contigIndex] {
                checkInputHeader(starts[c], starts[c + 1], headers[c], chunkPloidy[c], contigs, contigIndex);
            }));
        }
        bool failed = false;
        // A failure is reported and the waiting goes on. This lets the other tasks finish with the
        // locals they refer to, and shows one failure per chunk instead of just the first.
        for (std::future<void>& f : futures) {
            try {
                pool->wait(f);
            } catch (const std::exception& e) {
                reportInputFailure(name, e.what());
                failed = true;
            }
        }
        if (failed)
            throw std::runtime_error(name + ": Failed to open some input vcf files");
        if (n > 100)
            fprintf(stderr, "Merging input headers\n");
        // Headers are joined in chunk order, not in the order the tasks finished, so the sample
        // columns do not depend on timing.
        for (size_t c = 0; c < threads; ++c) {
            if (sizes[c] == 0)
                continue;
            std::vector<int> mapping;
            if (!header.merge(headers[c], mapping))
                throw std::invalid_argument(name + ": Incompatible input file " + redactSecrets(inputs[starts[c]]));
            // The maps still hold columns of the chunk's header and are translated to the final
            // one: with mapping {4, 5}, column 1 becomes 5.
            for (size_t i = starts[c]; i < starts[c + 1]; ++i)
                for (int& s : sampleMaps[i])
                    if (s >= 0)
                        s = mapping[static_cast<size_t>(s)];
            if (mapping.empty())
                continue;
            const int top = *std::max_element(mapping.begin(), mapping.end());
            if (static_cast<int>(ploidies.size()) < top + 1)
                ploidies.resize(static_cast<size_t>(top) + 1, 2);
            for (size_t s = 0; s < chunkPloidy[c].size() && s < mapping.size(); ++s)
                ploidies[static_cast<size_t>(mapping[s])] = chunkPloidy[c][s];
        }
    } else {
        try {
            checkInputHeader(0, n, header, ploidies, contigs, contigIndex);
        } catch (const std::exception& e) {
            reportInputFailure(name, e.what());
            throw std::runtime_error(name + ": Failed to open some input vcf files");
        }
    }
    // Every output sample needs exactly one ploidy. A mismatch is an internal contradiction, not
    // bad input, so the process stops instead of throwing.
    if (ploidies.size() != header.samples.size()) {
        fprintf(stderr, "%s: %zu ploidies for %zu samples\n", name.c_str(), ploidies.size(), header.samples.size());
        std::abort();
    }

    std::map<std::string, int> counts;
    for (const std::string& s : header.samples)
        ++counts[s];
    bool repeated = false;
    for (const auto& e : counts)
        repeated = repeated || e.second > 1;
    if (repeated) {
        if (!uniquifySamples) {
            // Names each input that carries a repeated sample before the run is refused, so all
            // clashes can be seen at once.
            for (size_t i = 0; i < n; ++i)
                for (int s : sampleMaps[i])
                    if (s >= 0 && counts[header.samples[static_cast<size_t>(s)]] > 1)
                        fprintf(stderr, "%s: sample name %s in %s is a duplicate\n", name.c_str(),
                                header.samples[static_cast<size_t>(s)].c_str(), redactSecrets(inputs[i]).c_str());
            throw std::invalid_argument(name + ": Duplicate sample names");
        }
        // sampleMaps refers to samples by column number, so giving them new names leaves the maps
        // usable.
        header.uniquifySamples();
    }

    header.meta.erase(std::remove_if(header.meta.begin(), header.meta.end(),
                                     [](const std::string& m) { return m.compare(0, 9, "GVCFBlock") == 0; }),
                      header.meta.end());
    // END has to go before the INFO items are walked below, or it would be enabled as an
    // annotation of the output.
    header.removeItem("ALT", "NON_REF");
    header.removeItem("FILTER", "LowQual");
    header.removeItem("INFO", "END");

    infoKeys.clear();
    formatKeys.clear();
    // AC, AF and AN are enabled whatever the inputs declare, followed by the INFO and FORMAT items
    // left in the merged header. The user's list comes last, so that an exclusion with "!" meets
    // keys that are already enabled.
    for (const char* key : {"AC", "AF", "AN"})
        enableInfoAnnotation(key);
    auto it = header.items.find("INFO");
    if (it != header.items.end())
        for (const VCFHeaderItem& item : it->second)
            enableInfoAnnotation(item.id.c_str());
    it = header.items.find("FORMAT");
    if (it != header.items.end())
        for (const VCFHeaderItem& item : it->second)
            enableFormatAnnotation(item.id.c_str());
    if (!annotationArgs.empty())
        parseAnnotations(annotationArgs);
}

void DOZUzerad::warnSymbolic(size_t input, const std::string& allele)
{
    // exchange() returns the former value, so among threads meeting such alleles in the same input
    // just one prints. The array is null until the headers are merged, and nothing is printed
    // then.
    if (!symbolicWarned_ || symbolicWarned_[input].exchange(true))
        return;
    fprintf(stderr, "Warning: %s: symbolic allele %s in %s cannot be merged and is left out\n", name.c_str(),
            allele.c_str(), redactSecrets(inputs[input]).c_str());
}

void DOZUzerad::init()
{
    // Help and non-traversal jobs, which include --merge, skip this step, as they may have no
    // reference and no checked inputs. For other jobs the merged header, ploidies and keys are in
    // place when the base class's init() starts.
    if (settings->jobMode != JOB_HELP && settings->jobMode != JOB_NON_TRAVERSAL)
        mergeVCFHeaders();
    VariantCallAlgo::init();
}

void DOZUzerad::addStats(StatsMap& stats)
{
    // The sizes are appended in input order, so a path given twice is listed twice.
    std::vector<std::string>& sizes = stats["input file size"];
    for (const std::string& path : inputs)
        sizes.push_back(std::to_string(static_cast<long>(fileSize(path.c_str()))));
    VariantCallAlgo::addStats(stats);
}

static TemplateAlgoBuilder<DOZUzerad> dozuzeradBuilder("DOZUzerad");
