/*
 * Turns one line of text into a BAMRead, so that a test can state its reads as strings. makeRead
 * parses the nine leading fields in order, sorts the remaining words into bases, qualities and BAM
 * aux bytes, packs everything into a temporary BamRecord and builds the returned read from it.
 */
#ifndef TESTS_ALGO_REALIGN_REALIGNTESTREADS_H
#define TESTS_ALGO_REALIGN_REALIGNTESTREADS_H

// Reads made in memory for the Realigner's unit tests, from one line of
// text: "NAME FLAG TID POS CIGAR MTID MPOS TLEN MAPQ [seq=BASES] [qual=Q]
// [TAG:i:VALUE|TAG:Z:TEXT...]" (POS 0-based, CIGAR "*" for none; bases
// default to A, qualities to 30).

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/bam/bamrecord.h"
#include "readdata/reads/read.h"

inline std::unique_ptr<BAMRead> makeRead(const std::string& line)
{
    std::istringstream in(line);
    std::string name, cigarText;
    int flag, tid, pos, mtid, mpos, tlen, mapq;
    in >> name >> flag >> tid >> pos >> cigarText >> mtid >> mpos >> tlen >> mapq;
    std::vector<uint32_t> cigar;
    int32 query = 0, span = 0;
    // Each turn takes one count and its operation letter. For 10S20M query ends at 30 and span at
    // 20, since a soft clip uses read bases but no reference.
    for (size_t i = 0; cigarText != "*" && i < cigarText.size();) {
        size_t j = i;
        while (isdigit(static_cast<unsigned char>(cigarText[j])))
            ++j;
        uint32 n = static_cast<uint32>(std::stoul(cigarText.substr(i, j - i)));
        int op = cigarCodeOf[static_cast<int>(cigarText[j])];
        cigar.push_back(makeCigarWord(op, n));
        query += consumesRead(op) ? n : 0;
        span += consumesRef(op) ? n : 0;
        i = j + 1;
    }
    // Without a CIGAR there is no length to go by, so the read gets ten bases unless seq= names
    // them.
    if (cigar.empty())
        query = 10;
    std::string bases, aux, word, qualText;
    int qual = 30;
    while (in >> word) {
        if (word.compare(0, 4, "seq=") == 0) {
            bases = word.substr(4);
        } else if (word.compare(0, 6, "quals=") == 0) {
            qualText = word.substr(6);
        } else if (word.compare(0, 5, "qual=") == 0) {
            qual = std::stoi(word.substr(5));
        } else if (word[3] == 'i') {
            int32 v = std::stoi(word.substr(5));
            aux += word.substr(0, 2) + "i";
            aux.append(reinterpret_cast<const char*>(&v), 4);
        } else {
            // A Z value ends in a NUL byte; the one-character string is needed because appending
            // the literal "\0" would add nothing.
            aux += word.substr(0, 2) + "Z" + word.substr(5) + std::string(1, '\0');
        }
    }
    if (bases.empty())
        bases.assign(static_cast<size_t>(query), 'A');
    std::vector<char> quals(bases.size(), static_cast<char>(qual));
    for (size_t i = 0; i < qualText.size() && i < quals.size(); ++i)
        quals[i] = static_cast<char>(qualText[i] - 33);
    BamRecord record;
    memset(&record, 0, sizeof record);
    // A span of 0, as for CIGAR "*", still gives an end one past pos.
    record.build(name.c_str(), name.size(), static_cast<uint16_t>(flag), tid, pos, pos + (span ? span : 1),
                 static_cast<uint8_t>(mapq), cigar.size(), cigar.data(), mtid, mpos, tlen, bases.size(), bases.data(),
                 quals.data(), aux.size(), reinterpret_cast<const uint8_t*>(aux.data()));
    std::unique_ptr<BAMRead> read(new BAMRead(record, nullptr, false, 0));
    free(record.data);
    return read;
}

#endif
