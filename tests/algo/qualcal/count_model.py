#!/usr/bin/python3
"""Counts the bases a recalibration run counts, independently, with pysam.

  count_model.py BAM REF VCF -> "observations N mismatches M" of the
  mismatch event over every read group.

A read counts when it is mapped, primary, passes QC, is no duplicate, has a
mapping quality other than 0 and 255, a read group with a platform and no
N operation. Its counted bases are the aligned ones (matches, and
insertions) inside the fragment window (adapter read-through cut), soft
clips left out; a base is left out at a known site (a site's first and last
reference places map to read bases, a place in a deletion to the base
before it), below quality 6 or when it is not A, C, G or T.
"""
import bisect
import sys

import pysam


def known_sites(path):
    sites = {}
    with pysam.VariantFile(path) as vcf:
        for rec in vcf:
            sites.setdefault(rec.chrom, []).append((rec.start, rec.stop))
    for v in sites.values():
        v.sort()
    return sites


def window(read):
    start, end = read.reference_start, read.reference_end
    if (read.is_paired and not read.mate_is_unmapped and read.template_length != 0
            and read.is_reverse != read.mate_is_reverse):
        if read.is_reverse:
            if end > read.next_reference_start + 1:
                start = max(start, read.next_reference_start)
        elif start <= read.next_reference_start + read.template_length:
            end = min(end, start + abs(read.template_length))
    return start, end


def counted_bases(read, ws, we):
    """(query offset, reference place or None for an insertion, anchor)."""
    out = []
    r, q = read.reference_start, 0
    for op, n in read.cigartuples:
        if op in (0, 7, 8):
            out.extend((q + j, r + j, r + j) for j in range(n) if ws <= r + j < we)
            r += n
            q += n
        elif op == 1:
            if ws <= r <= we:
                out.extend((q + j, None, r) for j in range(n))
            q += n
        elif op in (2, 3):
            r += n
        elif op == 4:
            q += n
    return out


def main():
    bam = pysam.AlignmentFile(sys.argv[1])
    ref = pysam.FastaFile(sys.argv[2])
    sites = known_sites(sys.argv[3])
    platforms = {rg["ID"]: rg.get("PL") for rg in bam.header.to_dict().get("RG", [])}
    obs = mism = 0
    for contig in bam.references:
        seq = ref.fetch(contig).upper()
        contig_sites = sites.get(contig, [])
        starts = [s for s, _ in contig_sites]
        for read in bam.fetch(contig):
            if read.flag & (0x4 | 0x100 | 0x200 | 0x400) or read.mapping_quality in (0, 255):
                continue
            if not read.has_tag("RG") or not platforms.get(read.get_tag("RG")):
                continue
            if any(op == 3 for op, _ in read.cigartuples):
                continue
            ws, we = window(read)
            counted = counted_bases(read, ws, we)
            matches = [(i, p[1]) for i, p in enumerate(counted) if p[1] is not None]
            if not counted or not matches:
                continue
            aligned_start = counted[0][2]
            aligned_end = matches[-1][1] + 1
            if counted[-1][1] is None:
                aligned_end = max(aligned_end, counted[-1][2])
            places = [m[1] for m in matches]

            def read_index(place):
                k = bisect.bisect_right(places, place) - 1
                return matches[k][0] if k >= 0 else 0

            mask = [False] * len(counted)
            lo = bisect.bisect_left(starts, aligned_start - 1000000)
            for s, e in contig_sites[lo:]:
                if s >= aligned_end:
                    break
                if e <= aligned_start or e <= read.reference_start or s >= read.reference_end:
                    continue
                first = 0 if s <= aligned_start else read_index(s)
                last = len(counted) - 1 if e > aligned_end else read_index(e - 1)
                for i in range(first, last + 1):
                    mask[i] = True
            quals = read.query_qualities
            bases = read.query_sequence.upper()
            for i, (q, r, _) in enumerate(counted):
                if mask[i] or quals[q] < 6 or bases[q] not in "ACGT":
                    continue
                obs += 1
                if r is not None and bases[q] != seq[r]:
                    mism += 1
    print("observations", obs, "mismatches", mism)


if __name__ == "__main__":
    main()
