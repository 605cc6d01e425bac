#ifndef READDATA_VCFLINE_H
#define READDATA_VCFLINE_H

#include <cstdint>

// A read-only view of one data line of an input VCF. The line is split in
// place: its newline and the TAB after each of the first nine columns become
// NUL, so CHROM, ID, REF, ALT, QUAL, FILTER, INFO and FORMAT read as C strings
// while the sample columns stay joined by TABs. The line does not own its
// text; whoever owns the bytes keeps them alive.
struct VCFLine {
    char* text = nullptr;  // CHROM starts here
    uint32_t pos = 0;      // POS - 1
    uint32_t end = 0;      // INFO END= when present (not "."), else pos + length of REF
    // Offsets from text of each column's first byte. A column the line lacks
    // points at the NUL that ends the last column present.
    uint32_t idOffset = 0;
    uint32_t refOffset = 0;
    uint32_t altOffset = 0;
    uint32_t qualOffset = 0;
    uint32_t filterOffset = 0;
    uint32_t infoOffset = 0;
    uint32_t formatOffset = 0;
    uint32_t samplesOffset = 0;

    // Splits a NUL-terminated line in place. 0 on success, -1 when the line
    // has fewer than three columns.
    int parse(char* line);

    const char* getChrom() const { return text; }
    const char* getID() const { return text + idOffset; }
    const char* getRef() const { return text + refOffset; }
    const char* getAlt() const { return text + altOffset; }
    const char* getQual() const { return text + qualOffset; }
    const char* getFilter() const { return text + filterOffset; }
    const char* getInfo() const { return text + infoOffset; }
    const char* getFormat() const { return text + formatOffset; }
    // The sample columns, still separated by TABs.
    const char* getSamples() const { return text + samplesOffset; }

    // After parse: the line has the eight fixed columns of a record (CHROM
    // to INFO, the last ones possibly empty). A column the line lacks points
    // at the NUL ending the last one present, so INFO is there exactly when
    // it begins after FILTER, just past the NUL its TAB became.
    bool hasFixedColumns() const { return infoOffset > filterOffset && text[infoOffset - 1] == 0; }
    // After parse: the POS column, as written, is a whole decimal number
    // (digits alone: no sign, blank or other text).
    bool posIsWholeNumber() const;
    // After parse: the INFO key END, when the line has one other than the
    // missing ".", holds a whole decimal number (one that does not was read
    // as the line's end as far as its digits went, "abc" as 0, so the line
    // overlapped nothing).
    bool endIsWholeNumber() const;
    // After parse, on a line with the fixed columns: what makes REF, ALT or
    // QUAL no VCF value, or null. REF is bases (ACGTN and the other IUPAC
    // nucleotide codes, either case); ALT is "." or alleles of bases or "*",
    // symbolic "<ID>" (also after or before bases, "G<ctg0>") or breakends
    // (an ALT equal to REF is an allele the readers pass over); QUAL is "."
    // or a number (NaN and infinity too, as strtod reads them); no column
    // before the samples holds a control byte.
    const char* recordProblem() const;
    // After parse: the INFO END value as written (up to the next ';' or the
    // end of INFO), or null when INFO has no END key or its value is the
    // missing ".".
    const char* endValue(int& length) const;
    // After parse: INFO has no END, or an END that is a whole decimal number
    // (digits alone) at or after POS that `end` holds as written.
    bool endIsWholeFromPos() const;
};

// Walks the INFO items of a line (sample < 0) or the FORMAT keys together
// with one sample's values. Key and value are slices of the line, not
// NUL-terminated. Loop while index >= 0:
//   for (VCFFieldIterator it(&line, -1); it.index >= 0; it.next()) ...
struct VCFFieldIterator {
    const VCFLine* line;
    int sample;
    int index;          // 1 on the first item, -1 once exhausted
    const char* limit;  // FORMAT mode: end of the chosen sample column
    const char* key;
    const char* value;
    int keyLength;
    int valueLength;

    VCFFieldIterator(const VCFLine* line, int sample);
    void next();
};

#endif
