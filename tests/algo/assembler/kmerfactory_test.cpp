#include "algo/assembler/kmerfactory.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "algo/assembler/assemblertestutil.h"
#include "algo/assembler/readsequencelist.h"

namespace {

std::string hex(const char* p, size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Random sequences with the bytes that matter to the table: ACGT in both
// cases, N and n (one base code), and bytes above 127.
std::string mixedBases(std::mt19937& rng, size_t n)
{
    std::string s = randomBases(rng, n, "ACGTACGTACGTACGTacgtNn");
    for (char& c : s)
        if (rng() % 60 == 0)
            c = static_cast<char>(128 + rng() % 128);
    return s;
}

TEST(KMerFactory, IdsAndHashesAgreeWithTheDictModel)
{
    for (int k : {1, 3, 10, 25}) {
        std::mt19937 rng(100 + k);
        const std::string ref = randomBases(rng, 300);
        std::vector<std::string> seqs;
        std::vector<GRAPH::ReadSequence> entries;
        GRAPH::ReadSequence r;
        r.bases = ref.c_str();
        r.stop = static_cast<int32>(ref.size());
        r.isRef = true;
        entries.push_back(r);
        for (int i = 0; i < 60; ++i) {
            // Reads copy stretches of the reference with changes, so that
            // successor entries are both hit and missed.
            const size_t at = rng() % 200, len = k + rng() % 80;
            std::string s = ref.substr(at, len);
            for (char& c : s)
                if (rng() % 15 == 0)
                    c = mixedBases(rng, 1)[0];
            seqs.push_back(s);
        }
        seqs.push_back(mixedBases(rng, 200));
        std::string input =
            std::to_string(k) + "\nref " + hex(ref.data(), ref.size()) + " " + std::to_string(ref.size()) + "\n";
        for (const std::string& s : seqs) {
            if (static_cast<int>(s.size()) < k)
                continue;
            GRAPH::ReadSequence e;
            e.bases = s.c_str();
            e.start = static_cast<int32>(rng() % 3);
            e.stop = static_cast<int32>(s.size());
            entries.push_back(e);
            input += "read " + hex(s.data(), s.size()) + " " + std::to_string(s.size()) + "\n";
        }
        KMerFactory table;
        std::string mine;
        SeqKmers ids;
        for (const GRAPH::ReadSequence& e : entries) {
            computeKmerIds(ids, k, e, table);
            ASSERT_EQ(static_cast<size_t>(e.stop - k + 1), ids.kmerIds.size());
            EXPECT_EQ(&e, ids.seq);
            for (size_t i = 0; i < ids.kmerIds.size(); ++i)
                mine += (i ? " " : "") + std::to_string(ids.kmerIds[i]);
            mine += "\n";
        }
        for (uint64 id = 0; id < table.size(); ++id) {
            const Kmer* km = table.kmer(id);
            EXPECT_EQ(static_cast<uint64>(k), km->length);
            mine += std::to_string(id) + " " + std::to_string(km->hash) + " " + hex(km->bases, km->length) + "\n";
        }
        int status = -1;
        const std::string theirs = runGraphModel("kmerids", input, &status);
        ASSERT_EQ(0, status);
        EXPECT_EQ(theirs, mine) << "k = " << k;
    }
}

TEST(KMerFactory, RollingHashEqualsTheDirectHash)
{
    std::mt19937 rng(9);
    std::string s = mixedBases(rng, 500);
    for (uint64 k : {1u, 2u, 7u, 31u, 64u}) {
        const uint64 lead = kmerHashLeadWeight(k);
        uint64 h = kmerHash(s.data(), k);
        for (size_t p = 1; p + k <= s.size(); ++p) {
            h = rollKmerHash(h, lead, s[p - 1], s[p + k - 1]);
            ASSERT_EQ(kmerHash(s.data() + p, k), h) << k << " " << p;
        }
    }
    // h * 33 + signed byte: 0xFF counts as -1.
    EXPECT_EQ(static_cast<uint64>(65 * 33 - 1), kmerHash("A\xFF", 2));
}

TEST(KMerFactory, SuccessorCacheSharesOneEntryPerBaseCode)
{
    // The reference stores ACG -> CGN for code 4; a read with 'n' in that
    // place takes the same id without hashing.
    const std::string ref = "ACGN", read = "ACGn";
    GRAPH::ReadSequence r, q;
    r.bases = ref.c_str();
    r.stop = 4;
    r.isRef = true;
    q.bases = read.c_str();
    q.stop = 4;
    KMerFactory table;
    SeqKmers a, b;
    computeKmerIds(a, 3, r, table);
    computeKmerIds(b, 3, q, table);
    EXPECT_EQ(a.kmerIds, b.kmerIds);
    EXPECT_EQ(2u, table.size());
    EXPECT_EQ("CGN", std::string(table.kmer(1)->bases, 3));
    // Without the cache entry the 'n' k-mer is a k-mer of its own.
    KMerFactory fresh;
    SeqKmers c;
    computeKmerIds(c, 3, q, fresh);
    computeKmerIds(a, 3, r, fresh);
    EXPECT_EQ(3u, fresh.size());
}

TEST(KMerFactory, SlotsFillBlocksInOrder)
{
    KMerFactory table;
    ASSERT_EQ(1u, table.blocks.size());
    EXPECT_EQ(table.blocks[0], table.freeSlot);
    EXPECT_EQ(1u, table.blockUsed);
    std::vector<std::string> kmers;
    for (int i = 0; i < 300; ++i) {
        char buf[16];
        snprintf(buf, sizeof buf, "K%05d", i);
        kmers.push_back(buf);
    }
    for (int i = 0; i < 300; ++i) {
        const std::string& s = kmers[i];
        EXPECT_EQ(static_cast<unsigned long>(i), table.findOrAdd(s.c_str(), s.size(), kmerHash(s.c_str(), s.size())));
        if (i == 254) {
            EXPECT_EQ(2u, table.blocks.size());  // opened when the last slot is handed out
        }
    }
    EXPECT_EQ(table.blocks[0] + 255, table.kmer(255));  // the 256th k-mer: the block's last slot
    EXPECT_EQ(table.blocks[1], table.kmer(256));        // the 257th opens the next block
    for (int i = 0; i < 300; ++i)
        EXPECT_EQ(table.blocks[i / 256] + i % 256, table.kmer(i));

    Kmer* slot = table.freeSlot;
    const uint64 used = table.blockUsed, count = table.kmerCount;
    const std::string again = kmers[17];  // another copy of known bases
    EXPECT_EQ(17u, table.findOrAdd(again.c_str(), again.size(), kmerHash(again.c_str(), again.size())));
    EXPECT_EQ(slot, table.freeSlot);
    EXPECT_EQ(used, table.blockUsed);
    EXPECT_EQ(count, table.kmerCount);
    EXPECT_EQ(kmers[17].c_str(), table.kmer(17)->bases);  // still points where first seen
}

}  // namespace
