/*
 * Checks the recalibration numbers and the text form of the tables. The quality estimate and the
 * quantization are compared with a Python model on random input and with worked values. Counts put
 * into an AlignQualBase are written by writeRecalTable, compared with a golden file, and read back
 * through ReadQualCal::loadTextTable cell by cell. The golden text is also the source of the
 * malformed tables: one edit is made to it, and the load result and the start of standard error
 * are checked. The model tests need python3 and the compressed load needs bgzip.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/qualcal/alignqualbase.h"
#include "algo/qualcal/qualcaltestutil.h"
#include "algo/qualcal/readqualcal.h"
#include "algo/qualcal/recaltable.h"
#include "driver/driverchild.h"

namespace {

TEST(RecalNumbers, EstimateAndQuantizationEqualTheModel)
{
    ScratchDir dir;
    // A fixed seed makes the sequence the same on each run, so a failing cell can be reproduced.
    std::mt19937_64 rng(47);
    std::vector<std::pair<int64_t, double>> cells;
    std::vector<double> priors;
    std::ostringstream in;
    for (int i = 0; i < 10000; ++i) {
        // Observations over ten orders of magnitude, past the 2^31 clamp.
        int64_t obs = static_cast<int64_t>(std::pow(10.0, static_cast<double>(rng() % 10000) / 1000.0)) - 1;
        // The whole part goes up to about a third of the observations; the fraction is a multiple
        // of 2^-24, which a double holds exactly.
        double errors = static_cast<double>(rng() % static_cast<uint64_t>(obs / 3 + 1)) +
                        static_cast<double>(rng() % 16777216) / 16777216.0;
        // Matters for 0 observations: the whole part is then 0, but the fraction alone would give
        // more errors than observations.
        if (errors > static_cast<double>(obs))
            errors = static_cast<double>(obs);
        // Priors run from 0 to 94.95 in steps of 0.05, so fractional priors and some above the
        // maximum quality 93 are covered.
        double prior = static_cast<double>(rng() % 1900) / 20.0;
        cells.push_back({obs, errors});
        priors.push_back(prior);
        char line[128];
        // 17 significant digits bring a double back unchanged, so the model works on the same
        // values as the C++ code and not on rounded ones.
        snprintf(line, sizeof(line), "%ld %.17g %.17g\n", static_cast<long>(obs), errors, prior);
        in << line;
    }
    // The model runs once over the whole input. Its answers are matched to the cells by order
    // alone, so cells, priors and input lines must be filled in step.
    std::istringstream expected(runModel("estimate", in.str(), dir));
    for (size_t i = 0; i < cells.size(); ++i) {
        // Stays -1 when the model's output ends early, so a missing answer is not mistaken for
        // quality 0.
        int want = -1;
        expected >> want;
        ASSERT_EQ(estimateEmpiricalQuality(cells[i].first, 93, priors[i], cells[i].second), want)
            << "observations " << cells[i].first << " errors " << cells[i].second << " prior " << priors[i];
    }
    std::vector<std::vector<int64_t>> histograms;
    std::vector<int> levels;
    std::ostringstream s;
    for (int h = 0; h < 20; ++h) {
        // About a third of the 94 qualities get a count, which leaves gaps of unobserved ones, and
        // counts reach almost 5000000000, more than 32 bits hold.
        std::vector<int64_t> histogram(94, 0);
        for (int q = 0; q < 94; ++q)
            if (rng() % 3 == 0)
                histogram[static_cast<size_t>(q)] = static_cast<int64_t>(rng() % 5000000000ULL);
        levels.push_back(1 + static_cast<int>(rng() % 40));
        s << levels.back();
        for (int64_t v : histogram)
            s << ' ' << v;
        s << '\n';
        histograms.push_back(histogram);
    }
    std::istringstream want(runModel("quantize", s.str(), dir));
    for (size_t h = 0; h < histograms.size(); ++h) {
        std::vector<uint8_t> got = quantizeHistogram(histograms[h], levels[h], 6);
        for (int q = 0; q < 94; ++q) {
            int w = -1;
            want >> w;
            ASSERT_EQ(got[static_cast<size_t>(q)], w) << "histogram " << h << " quality " << q;
        }
    }
}

TEST(RecalNumbers, WorkedExamples)
{
    // The first two cases both have an error rate of 0.1, which is quality 10. With 10000
    // observations the estimate lands at 11 despite a prior of 20; with 1000 observations and a
    // prior of 30 it is still 24. Without observations the prior itself comes back.
    struct Case {
        int64_t obs;
        double errors;
        double prior;
        int want;
    } cases[] = {
        {10000, 1000, 20, 11}, {1000, 100, 30, 24}, {0, 0, 30, 30},      {100000, 10, 25, 30},
        {1000, 0, 80, 0},      {5, 5, 85, 0},       {1000, 0, 79.5, 60},
    };
    for (const Case& c : cases)
        EXPECT_EQ(estimateEmpiricalQuality(c.obs, 93, c.prior, c.errors), c.want)
            << c.obs << " " << c.errors << " " << c.prior;

    // Sixteen levels over ten observed qualities: the unobserved runs merge
    // first, qualities up to 9 join quality 2, the others keep their value.
    std::vector<int64_t> h(94, 0);
    // The sixteen levels are 0..9, the nine observed qualities from 10 up, and the six unobserved
    // runs 12..19, 22..24, 26..29, 32..36, 38..39 and 41..93.
    const int qs[] = {2, 10, 11, 20, 21, 25, 30, 31, 37, 40};
    const int64_t ns[] = {500, 2000, 3000, 100000, 50000, 10000, 200000, 150000, 400000, 1000};
    for (int i = 0; i < 10; ++i)
        h[static_cast<size_t>(qs[i])] = ns[i];
    std::vector<uint8_t> map = quantizeHistogram(h, 16, 6);
    for (int q = 0; q < 94; ++q) {
        // An unobserved run from 12 up reports the top quality 93, so 15, between the observed 11
        // and 20, maps to 93, while 5 maps to 2.
        int want = q <= 9 ? 2 : h[static_cast<size_t>(q)] ? q : 93;
        EXPECT_EQ(map[static_cast<size_t>(q)], want) << "quality " << q;
    }
    // Qualities 0..6 cost nothing: with one merge to make, the leftmost
    // zero-penalty pair (0, 1) merges.
    std::vector<int64_t> flat(94, 1000);
    map = quantizeHistogram(flat, 93, 6);
    EXPECT_EQ(map[0], 1);
    EXPECT_EQ(map[1], 1);
    for (int q = 2; q < 94; ++q)
        EXPECT_EQ(map[static_cast<size_t>(q)], q);
    // Error counts beyond 32 bits at low qualities still give the right map.
    std::vector<int64_t> deep(94, 0);
    // At quality 2 the error rate is about 0.63, so 6000000000 observations mean about 3.8 billion
    // errors, more than a signed 32-bit integer holds.
    deep[2] = 6000000000LL;
    deep[3] = 6000000000LL;
    map = quantizeHistogram(deep, 92, 0);
    EXPECT_EQ(map[2], 2);
    EXPECT_EQ(map[3], 3);
}

// Chosen counts: two IDs on one platform unit, a PACBIO read group keyed by
// its ID with mismatch counts only, and an unsupported platform.
AlignQualBase chosenTables()
{
    AlignQualBase t;
    // With a maximum of 3 the cycles -3 to 3 take keys 0 to 6, and key 7 collects what lies
    // outside. Key 0 used below is therefore cycle -3, and key 5 is cycle 2.
    t.setMaxCycle(3);
    // The returned index selects the block of counts. rgA and rgB get the same one through unit1,
    // so the counts added to index 0 below belong to both; rgC has no unit and gets its own.
    EXPECT_EQ(t.getRGId("rgA", "unit1", "ILLUMINA"), 0);
    EXPECT_EQ(t.getRGId("rgB", "unit1", "illumina"), 0);
    EXPECT_EQ(t.getRGId("rgC", nullptr, "PacBio"), 1);
    EXPECT_EQ(t.getRGId("rgD", "unit4", "SOLID"), 2);
    // The two qualities add up in the read-group cell: 40 and 60 observations make 100, and 2.5
    // and 1 errors make 3.5.
    for (int q : {20, 30}) {
        int64_t n = q == 20 ? 40 : 60;
        double err = q == 20 ? 2.5 : 1;
        addCount(t, 0, t.blockOffset(EVENT_MISMATCH), n, err);
        addCount(t, 0, t.qualityCell(EVENT_MISMATCH, q), n, err);
        addCount(t, 0, t.contextCell(EVENT_MISMATCH, q, q == 20 ? 1 : 14), n, err);
        // Two-base contexts take keys 0 to 15, so 16 is the extra key behind them.
        addCount(t, 0, t.contextCell(EVENT_MISMATCH, q, 16), n, 0);  // uncodable: never written
        addCount(t, 0, t.cycleCell(EVENT_MISMATCH, q, q == 20 ? 0 : 5), n, err);
        addCount(t, 0, t.cycleCell(EVENT_MISMATCH, q, 7), n, 0);  // out of range: never written
    }
    addCount(t, 0, t.blockOffset(EVENT_INSERTION), 100, 0.25);
    addCount(t, 0, t.qualityCell(EVENT_INSERTION, 78), 100, 0.25);
    addCount(t, 0, t.contextCell(EVENT_INSERTION, 78, 27), 100, 0.25);
    addCount(t, 0, t.cycleCell(EVENT_INSERTION, 78, 3), 100, 0.25);
    // The deletion event gets no context or cycle counts, so a read group with partly filled
    // events is written too.
    addCount(t, 0, t.blockOffset(EVENT_DELETION), 100, 0);
    addCount(t, 0, t.qualityCell(EVENT_DELETION, 78), 100, 0);
    addCount(t, 1, t.blockOffset(EVENT_MISMATCH), 1000000, 12.75);
    addCount(t, 1, t.qualityCell(EVENT_MISMATCH, 37), 1000000, 12.75);
    return t;
}

TEST(RecalTableText, GoldenFile)
{
    ScratchDir dir;
    AlignQualBase t = chosenTables();
    std::string out = dir.path("recal.txt");
    writeRecalTable(t, out, false);
    std::string text = readWhole(out);
    // TV_UPDATE_GOLDEN=1 rewrites the file after a reviewed change.
    if (getenv("TV_UPDATE_GOLDEN"))
        writeWhole(qualcalTestFile("golden/chosen.table"), text);
    EXPECT_EQ(text, readWhole(qualcalTestFile("golden/chosen.table")));
    EXPECT_EQ(text.find("#:TARVESIM_QCAL_TABLE.V1:5\n#:TARVESIM_QCAL_TABLE:2:17;\n"), 0u);
    // rgA and rgB share their counts: two identical rows each, counted in
    // the size lines; rgC has mismatch rows only.
    EXPECT_NE(text.find("#:TARVESIM_QCAL_TABLE:6:7\n#:TARVESIM_QCAL_TABLE:RecalTable0:\n"), std::string::npos);
    // The insertion counts were put at quality 78 but are written as 45, which is 78 - 33.
    // Mismatch qualities are written unshifted.
    EXPECT_NE(text.find("rgA\t45\tI\t"), std::string::npos);
    EXPECT_NE(text.find("rgB\t45\tI\t"), std::string::npos);
    EXPECT_EQ(text.find("rgC\tI"), std::string::npos);
    EXPECT_EQ(text.find("RGrg"), std::string::npos);
}

TEST(RecalTableText, LoadsBackEveryCellPlainAndCompressed)
{
    ScratchDir dir;
    std::mt19937_64 rng(48);
    // No maximum cycle is set, so the default of 500 applies, which the loaded arguments are
    // checked for below.
    AlignQualBase t;
    t.getRGId("r1", "p1", "ILLUMINA");
    t.getRGId("r2", nullptr, "IONTORRENT");
    fillRandom(t, 0, rng, 3000);
    fillRandom(t, 1, rng, 300);
    std::string out = dir.path("recal.txt");
    writeRecalTable(t, out, false);
    int status = 0;
    runCommand("bgzip -c " + out + " > " + out + ".gz", &status);
    ASSERT_EQ(status, 0);
    for (const std::string& path : {out, out + ".gz"}) {
        SCOPED_TRACE(path);
        ReadQualCal table(path, false);
        // Calls the text loader directly instead of init, so the result can be tested as a bool.
        // The same call has to cope with the plain and the compressed file.
        ASSERT_TRUE(table.loadTextTable(path, ":", false));
        ASSERT_EQ(table.units.size(), 2u);
        EXPECT_EQ(table.readGroupIndex.size(), 2u);
        EXPECT_EQ(table.args.maximum_cycle_value, 500);
        EXPECT_EQ(table.quantization.quantized.size(), 94u);
        int64_t checked = 0;
        for (int rg = 0; rg < 2; ++rg) {
            const ReadQualCal::ReadGroupUnits& u = table.units.at(rg == 0 ? "r1" : "r2");
            const QCalCount* c = t.existingCells(rg);
            for (int e = 0; e < kRecalEvents; ++e) {
                ASSERT_TRUE(u.hasUnit[e]);
                EXPECT_EQ(u.unit[e].observations, c[t.blockOffset(e)].observations);
                EXPECT_EQ(u.unit[e].errors, c[t.blockOffset(e)].errors);
                // Context length in bases: 2 for mismatches, 3 for insertions and deletions.
                // contextString needs it to turn a key back into the text the loaded maps are
                // keyed by.
                const int k = e == 0 ? 2 : 3;
                for (int q = 0; q < 94; ++q) {
                    // Compares one counted cell with its loaded unit. A cell without observations
                    // must have no unit at all, because such cells are left out of the text.
                    auto cellEq = [&](const QCalCount& cell, const QCalDataUnit* unit) {
                        if (!cell.observations) {
                            EXPECT_EQ(unit, nullptr);
                            return;
                        }
                        ASSERT_NE(unit, nullptr) << "event " << e << " quality " << q;
                        EXPECT_EQ(unit->observations, cell.observations);
                        EXPECT_EQ(unit->errors, cell.errors);
                        ++checked;
                    };
                    auto qit = u.quality[e].find(static_cast<uint8_t>(q));
                    // The loaded map is keyed by the same quality as the cell, so the 33 taken off
                    // insertion and deletion qualities in the text must have been added back.
                    cellEq(c[t.qualityCell(e, q)], qit == u.quality[e].end() ? nullptr : &qit->second);
                    auto ctx = u.context[e].find(static_cast<uint8_t>(q));
                    auto cyc = u.cycle[e].find(static_cast<uint8_t>(q));
                    // Stops one short of the end: the last key holds the contexts that cannot be
                    // coded, which are not written.
                    for (int key = 0; key + 1 < t.contextKeys(e); ++key) {
                        const QCalDataUnit* unit = nullptr;
                        if (ctx != u.context[e].end()) {
                            auto it = ctx->second.find(contextString(key, k));
                            unit = it == ctx->second.end() ? nullptr : &it->second;
                        }
                        cellEq(c[t.contextCell(e, q, key)], unit);
                    }
                    for (int key = 0; key + 1 < t.cycleKeys(); ++key) {
                        const QCalDataUnit* unit = nullptr;
                        if (cyc != u.cycle[e].end()) {
                            // Cycle keys are offset by the maximum of 500: key 0 is looked up as
                            // "-500", key 500 as "0" and key 1000 as "500".
                            auto it = cyc->second.find(std::to_string(key - 500));
                            unit = it == cyc->second.end() ? nullptr : &it->second;
                        }
                        cellEq(c[t.cycleCell(e, q, key)], unit);
                    }
                }
            }
        }
        // Guards against a comparison that passes because nearly all the cells were empty. The
        // count starts anew for each file.
        EXPECT_GT(checked, 10000);
    }
}

// Loads `text`; returns the result and what went to standard error.
bool loadText(const std::string& text, std::string& err, ReadQualCal** keep = nullptr)
{
    ScratchDir dir;
    std::string path = dir.path("t.txt");
    writeWhole(path, text);
    // Owned here so that the table is freed when the load throws.
    std::unique_ptr<ReadQualCal> table(new ReadQualCal(path, false));
    testing::internal::CaptureStderr();
    bool ok;
    try {
        ok = table->loadTextTable(path, ":", false);
    } catch (...) {
        // The capture must end on this path too: googletest allows one capture of standard error
        // at a time, so leaving it open would abort the next call.
        err = testing::internal::GetCapturedStderr();
        throw;
    }
    err = testing::internal::GetCapturedStderr();
    // From here the caller owns the table and must delete it. It is handed over even if the load
    // returned false.
    if (keep)
        *keep = table.release();
    return ok;
}

// Replaces the first occurrence. A pattern that is not found fails the test, since a case would
// otherwise load the good table unnoticed when the golden text changes.
std::string replaceOnce(std::string s, const std::string& from, const std::string& to)
{
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        s.replace(at, from.size(), to);
    return s;
}

TEST(RecalTableText, MalformedTablesPrintTheirLine)
{
    const std::string good = readWhole(qualcalTestFile("golden/chosen.table"));
    std::string err;
    // The unedited text must load silently; otherwise a message seen in a case below could not be
    // put down to its edit.
    ASSERT_TRUE(loadText(good, err)) << err;
    EXPECT_EQ(err, "");
    const std::string rt2 = "#:TARVESIM_QCAL_TABLE:RecalTable2:\n";
    // A message does not always mean failure. With ok true the loader reports the line and carries
    // on, as for score 94 or, with a maximum of 3, cycle -4.
    struct Case {
        const char* what;
        std::string text;
        const char* message;  // expected start of standard error
        bool ok;
    } cases[] = {
        {"empty file", "", "Error: failed to read table file", false},
        {"short first line", replaceOnce(good, ".V1:5", ".V1"), "Error: wrong format for quality table", false},
        {"short size line", replaceOnce(good, ":2:17;", ":2"), "Error: wrong format for quality table", false},
        {"short description line", replaceOnce(good, "#:TARVESIM_QCAL_TABLE:Arguments:Rec", "#:TARVESIM_QCAL_TABLEX"),
         "Error: wrong format for quality table", false},
        {"tables out of order", replaceOnce(good, ":Quantized:", ":Quantised:"),
         "Error: expecting 1-th table Quantized but got Quantised", false},
        {"wrong column count", replaceOnce(good, ":6:7\n", ":7:7\n"),
         "Error: there should be 6 columns but got 7 in this table: RecalTable0", false},
        {"a sixth table",
         replaceOnce(good, ".V1:5", ".V1:6") + "#:TARVESIM_QCAL_TABLE:2:0\n#:TARVESIM_QCAL_TABLE:Extra:\n",
         "Error: unsupported table Extra", false},
        {"rows cut short", good.substr(0, good.find(rt2) + rt2.size() + 200),
         "Error: table file terminates prematurely", false},
        {"no line after the last table", good.substr(0, good.size() - 1), "Error: failed to read table file", false},
        {"wrong field count", replaceOnce(good, "rgA\tM\t", "rgA\tM\textra\t"),
         "Error: there should be 6 tokens in this line: rgA\tM\textra", false},
        {"unknown event", replaceOnce(good, "rgA\tM\t", "rgA\tX\t"), "Error: invalid operation X", false},
        {"true/false other value", replaceOnce(good, "no_standard_covs\tfalse", "no_standard_covs\tno"), "", false},
        {"long context", replaceOnce(good, "\tCA\tContext", "\tCAA\tContext"),
         "Error: length of context CAA does not meet the requirement in this line: ", false},
        {"quantization level outside the map", replaceOnce(good, "\n93\t0\t", "\n94\t0\t"),
         "Error: the quantization level 94 exceeds the maximum 94 in this line: 94\t0\t", true},
        {"large quality score", replaceOnce(good, "rgC\t37\tM\t", "rgC\t94\tM\t"),
         "Warning: skip this large score 94 in this line: rgC\t94\tM", true},
        {"large cycle", replaceOnce(good, "\t-3\tCycle", "\t-4\tCycle"),
         "Warning: skip this large cycle -4 in this line: ", true},
        {"three tables announced", replaceOnce(good, ".V1:5", ".V1:3"), "", true},
        {"null cycle maximum keeps 500", replaceOnce(good, "maximum_cycle_value\t3", "maximum_cycle_value\tnull"), "",
         true},
        {"cycle maximum below 1", replaceOnce(good, "maximum_cycle_value\t3", "maximum_cycle_value\t0"),
         "Error: invalid maximum cycle in this line", false},
        {"read group missing from RecalTable0", replaceOnce(good, "rgC\t37\tM\t", "rgX\t37\tM\t"),
         "Error: read group not in RecalTable0 in this line: rgX", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(loadText(c.text, err), c.ok);
        // Compares the start of the output. An empty expected message matches whatever was
        // printed, so those cases check the result alone.
        EXPECT_EQ(err.substr(0, strlen(c.message)), c.message) << err;
    }
    // A table announcing three loads those three only.
    ReadQualCal* three = nullptr;
    ASSERT_TRUE(loadText(replaceOnce(good, ".V1:5", ".V1:3"), err, &three));
    // The three tables are Arguments, Quantized and RecalTable0: read-group units are present, but
    // the per-quality counts, which come later in the file, are not.
    EXPECT_EQ(three->units.at("rgA").quality[0].size(), 0u);
    EXPECT_TRUE(three->units.at("rgA").hasUnit[1]);
    delete three;
}

TEST(RecalTableText, LongLinesThrow)
{
    const std::string good = readWhole(qualcalTestFile("golden/chosen.table"));
    std::string err;
    // 4093 bytes and the line feed load; 4094 and the line feed do not.
    std::string okName(4093 - strlen("binary_tag_name\t"), 'x');
    EXPECT_TRUE(loadText(replaceOnce(good, "binary_tag_name\tnull", "binary_tag_name\t" + okName), err)) << err;
    // One more byte must raise an exception, not return false as the malformed tables do.
    try {
        loadText(replaceOnce(good, "binary_tag_name\tnull", "binary_tag_name\t" + okName + "x"), err);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Recal table line is too long"), std::string::npos) << e.what();
    }
}

}  // namespace
