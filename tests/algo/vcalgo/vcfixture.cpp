/*
 * Builds one reproducible set of inputs for a test suite and runs the driver's ScriptCaller
 * algorithm on it. Setup generates random contigs, writes them as an indexed FASTA, then derives
 * from the same bases a script of variant sites and a matching dbSNP file. The generated data
 * stays in static members, so tests can compare output against it until teardown empties them.
 * Tests go through call, which adds the standard inputs and hands over to run; dataLines and
 * headerLines then split a result file into its two parts.
 */
#include "algo/vcalgo/vcfixture.h"

#include <algorithm>
#include <cstring>

#include "common/driverrun.h"
#include "readdata/scratchfiles.h"

ScratchDir* VcFixture::scratch = nullptr;
std::string VcFixture::dir;
std::vector<VcContig> VcFixture::contigs = {{"chr1", 25000}, {"chr2", 12000}};
std::map<std::string, std::string> VcFixture::seq;
// Filled contig by contig, in ascending position within each, the same order as the V lines of the
// script.
std::vector<VcSite> VcFixture::sites;
std::vector<std::string> VcFixture::gaps;

namespace {

unsigned long long rngState = 12345;
// Returns a value in [0, n), so n must not be zero. The shift drops the low bits, which in a
// power-of-two congruential generator repeat with short periods. Every draw advances the shared
// state, so adding or reordering calls changes all data generated after that point.
unsigned rnd(unsigned n)
{
    rngState = rngState * 6364136223846793005ULL + 1442695040888963407ULL;
    return (unsigned)((rngState >> 33) % n);
}

std::string join(const std::vector<std::string>& v, const char* sep)
{
    std::string s;
    for (size_t i = 0; i < v.size(); ++i)
        s += (i ? sep : "") + v[i];
    return s;
}

}  // namespace

void VcFixture::SetUpTestSuite()
{
    // A non-empty dir marks the data as already built.
    if (!dir.empty())
        return;
    // Restarting the sequence gives each rebuild in the same process identical data.
    rngState = 12345;
    scratch = new ScratchDir("vcalgo");
    dir = scratch->dir();
    std::ofstream fa(path("ref.fa")), fai(path("ref.fa.fai"));
    unsigned long long offset = 0;
    for (const VcContig& c : contigs) {
        std::string s;
        for (unsigned i = 0; i < c.length; ++i)
            s += "ACGT"[rnd(4)];
        seq[c.name] = s;
        std::string head = std::string(">") + c.name + "\n";
        fa << head;
        offset += head.size();
        // The index needs the byte offset of the contig's first base. For chr1 that is 6, the
        // length of its header line; its 25000 bases take 417 lines, so chr2 starts at 6 + 25000 +
        // 417 + 6 = 25429.
        fai << c.name << '\t' << c.length << '\t' << offset << "\t60\t61\n";
        for (unsigned i = 0; i < c.length; i += 60) {
            std::string line = s.substr(i, 60);
            fa << line << '\n';
            offset += line.size() + 1;
        }
    }
    fa.close();
    fai.close();

    // Sites: SNPs, deletions and two-ALT sites at random places with
    // qualities across the thresholds; phased regions of three sites each
    // inside [k*1000+200, k*1000+800], where no shard or step ever cuts.
    const double quals[] = {5, 12, 25, 30, 35, 60};
    std::ofstream script(path("script.txt"));
    std::ofstream db(path("dbsnp.vcf"));
    db << "##fileformat=VCFv4.2\n";
    for (const VcContig& c : contigs)
        db << "##contig=<ID=" << c.name << ",length=" << c.length << ">\n";
    db << "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    int rs = 1;
    for (const VcContig& c : contigs) {
        const std::string& s = seq[c.name];
        std::set<unsigned> used;
        std::vector<VcSite> list;
        // With k = 2, 7, 12 and so on, k is never 0, which leaves region 0 free to mean an
        // unphased site.
        for (unsigned k = 2; k * 1000 + 1000 < c.length; k += 5) {
            // a region: sites at +300, +400, +500; carriers in {1,2}, {1,2},
            // {0,3}: the third site is on the complement.
            const char* carriers[] = {"0,3/1,2", "0,3/1,2", "1,2/0,3"};
            for (int j = 0; j < 3; ++j) {
                VcSite v;
                v.chrom = c.name;
                v.pos = k * 1000 + 300 + j * 100;
                v.ref = s.substr(v.pos - 1, 1);
                v.alts = {std::string(1, "ACGT"[(strchr("ACGT", v.ref[0]) - "ACGT" + 1) % 4])};
                v.q0 = 60;
                v.qPos = 3;
                v.altQ = {60};
                v.region = (int)k;
                list.push_back(v);
                used.insert(v.pos);
                (void)carriers;
            }
        }
        for (int n = 0; n < 60; ++n) {
            // Positions are 1-based and stay at least 20 bases from either end, so a three-base
            // REF always fits.
            unsigned pos = 20 + rnd(c.length - 40);
            bool clash = false;
            // Rejects a position less than 5 bases from a used one: beside 1000, 1004 clashes and
            // 1005 does not. Rejected draws are not retried, so 60 is an upper limit.
            for (unsigned u : used)
                clash |= pos + 5 > u && u + 5 > pos;
            // Phased regions stay free of other sites, which would end them.
            clash |= (pos / 1000) % 5 == 2 && pos % 1000 >= 250 && pos % 1000 <= 550;
            if (clash)
                continue;
            used.insert(pos);
            VcSite v;
            v.chrom = c.name;
            v.pos = pos;
            v.region = 0;
            int kind = rnd(4);
            char r = s[pos - 1];
            auto other = [&](char b, int k) { return "ACGT"[(strchr("ACGT", b) - "ACGT" + k) % 4]; };
            // Kind 0 deletes two bases and keeps the first as the anchor, kind 1 has two ALTs, and
            // kinds 2 and 3 both give a single-ALT SNP.
            if (kind == 0) {
                v.ref = s.substr(pos - 1, 3);
                v.alts = {std::string(1, r)};
            } else if (kind == 1) {
                v.ref = std::string(1, r);
                v.alts = {std::string(1, other(r, 1)), std::string(1, other(r, 2))};
            } else {
                v.ref = std::string(1, r);
                v.alts = {std::string(1, other(r, 1 + rnd(3)))};
            }
            v.q0 = quals[rnd(6)];
            v.qPos = quals[rnd(6)];
            for (size_t a = 0; a < v.alts.size(); ++a)
                v.altQ.push_back(quals[rnd(6)]);
            list.push_back(v);
        }
        // Phased sites were added before the random ones, and tabix needs ascending positions. No
        // two sites share a position, so the order is fully determined.
        std::sort(list.begin(), list.end(), [](const VcSite& a, const VcSite& b) { return a.pos < b.pos; });
        for (const VcSite& v : list) {
            std::vector<std::string> q;
            for (double x : v.altQ)
                q.push_back(std::to_string((int)x));
            // Sample 2 has no data at every fifth site.
            std::string gl = v.alts.size() == 1 ? "-3,0,-4" : "-3,0,-4,-2,-5,-6";
            // The test is on the position, not on a running count. Phased sites lie on multiples
            // of 100, so sample 2 is missing at all of them.
            std::string gls = gl + ";" + (v.pos % 5 == 0 ? "." : "0,-2,-5") + ";" + gl;
            script << "V " << v.chrom << ' ' << v.pos << ' ' << v.ref << ' ' << join(v.alts, ",") << ' ' << (int)v.q0
                   << ' ' << (int)v.qPos << ' ' << join(q, ",") << ' ' << gls << ' ' << v.region;
            if (v.region) {
                // Recovers the index within the region from the position: 2300 gives 0 and 2500
                // gives 2, the site with swapped carriers.
                int j = (int)((v.pos % 1000) / 100) - 3;
                script << ' ' << (j == 2 ? "1,2/0,3" : "0,3/1,2");
            }
            script << '\n';
            sites.push_back(v);
            // dbSNP: an exact match, a same-position line with another ALT,
            // and a two-ALT line matching through its second ALT.
            int mode = rnd(4);
            if (mode == 0) {
                db << v.chrom << '\t' << v.pos << "\trs" << rs << ";rs" << rs + 1 << '\t' << v.ref << '\t' << v.alts[0]
                   << "\t.\t.\t.\n";
                rs += 2;
            } else if (mode == 1 && v.ref.size() == 1)
                db << v.chrom << '\t' << v.pos << "\trs" << rs++ << '\t' << v.ref << "\tN\t.\t.\t.\n";
            else if (mode == 2)
                db << v.chrom << '\t' << v.pos << "\trs" << rs++ << '\t' << v.ref << "\tNNN," << v.alts.back()
                   << "\t.\t.\t.\n";
        }
    }
    // Two gaps without reference confidence, one across a shard seam.
    gaps = {"chr1 4990 5010", "chr2 700 760"};
    for (const std::string& g : gaps)
        script << "G " << g << '\n';
    // Both streams must be flushed to disk before bgzip reads the VCF and before a later run reads
    // the script.
    script.close();
    db.close();
    int st = 0;
    // bgzip replaces dbsnp.vcf with dbsnp.vcf.gz, so only the compressed name exists afterwards.
    sh("bgzip -f " + path("dbsnp.vcf") + " && tabix -f -p vcf " + path("dbsnp.vcf.gz"), &st);
    ASSERT_EQ(st, 0);
}

void VcFixture::TearDownTestSuite()
{
    if (dir.empty())
        return;
    delete scratch;
    scratch = nullptr;
    // Clearing dir lets the next setup build again; contigs is kept because it is an input to that
    // build.
    dir.clear();
    seq.clear();
    sites.clear();
    gaps.clear();
}

std::string VcFixture::slurp(const std::string& file)
{
    return readWhole(file);
}

std::string VcFixture::sh(const std::string& cmd, int* status)
{
    return runCommand(cmd, status);
}

// Keeps either the lines starting with '#' or the others, in file order; empty lines are dropped
// in both cases.
static std::vector<std::string> lines(const std::string& text, bool header)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        if (!l.empty() && (l[0] == '#') == header)
            out.push_back(l);
    return out;
}

std::vector<std::string> VcFixture::dataLines(const std::string& file)
{
    // With -f, zcat passes uncompressed input through unchanged, so plain and gzipped outputs both
    // work.
    return lines(sh("zcat -f " + file), false);
}

std::vector<std::string> VcFixture::headerLines(const std::string& file)
{
    return lines(sh("zcat -f " + file), true);
}

// Driver options go before --algo and caller options after the algorithm name. The exit status is
// returned unchecked, so tests can also expect failures.
VcRun VcFixture::run(const std::vector<std::string>& driverArgs, const std::vector<std::string>& callerArgs)
{
    std::vector<std::string> args = driverArgs;
    args.push_back("--algo");
    args.push_back("ScriptCaller");
    args.insert(args.end(), callerArgs.begin(), callerArgs.end());
    ChildResult child = runDriver(args);
    VcRun r;
    r.status = child.status;
    r.err = child.err;
    return r;
}

VcRun VcFixture::call(const std::string& out, std::vector<std::string> callerArgs, std::vector<std::string> driverArgs,
                      int samples)
{
    std::vector<std::string> d = {"-r", path("ref.fa")};
    d.insert(d.end(), driverArgs.begin(), driverArgs.end());
    // The output path comes first, then the script, then one --sample pair per sample: samples = 2
    // adds S1 and S2. The test's own callerArgs follow these.
    std::vector<std::string> c = {out, "--script", path("script.txt")};
    for (int i = 1; i <= samples; ++i) {
        c.push_back("--sample");
        c.push_back("S" + std::to_string(i));
    }
    c.insert(c.end(), callerArgs.begin(), callerArgs.end());
    return run(d, c);
}
