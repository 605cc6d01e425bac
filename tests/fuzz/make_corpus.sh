#!/usr/bin/env bash
# Remakes the seed corpora of the fuzz targets (tests/fuzz/corpus/TARGET)
# from the repository's fixtures and small hand-written files. The seeds are
# committed; rerun this only to change them. No path of this machine goes
# into them: tools run on relative paths (their command lines land in @PG
# lines), and CRAM files find their reference by its MD5 instead of a path
# (scripts/md5refs).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
out=$here/corpus
work=$(mktemp -d "${TMPDIR:-/tmp}/tvseeds.XXXXXX")
trap 'rm -rf "$work"' EXIT
rm -rf "$out"
for t in samline bamrecord bgzf bai tbi idx fai vcf intervals http inifile cramrans cramblock cramcodec cramcontainer \
  cramslice cramsamheader crai cramdecode expression modelfile targetcounts tranches; do mkdir -p "$out/$t"; done
sam=$top/tests/readdata/data/records.sam

# SAM text: the record fixture and the head of the example reads.
cp "$sam" "$out/samline/records.sam"
(cd "$top" && samtools view -h examples/sample.bam) | awk 'NR <= 12' >"$out/samline/example-head.sam"

# BAM: uncompressed streams of the same records.
cp "$sam" "$work/records.sam"
(cd "$work" && samtools view -b -o records.bam records.sam)
bgzip -dc "$work/records.bam" >"$out/bamrecord/records.raw"
(cd "$top" && samtools view -u tests/fuzz/corpus/samline/example-head.sam) | bgzip -dc >"$out/bamrecord/example-head.raw"

# BGZF: a compressed BAM, a bgzip'ed text and the lone end-of-file block.
cp "$work/records.bam" "$out/bgzf/records.bam"
printf 'line one\nline two\n' | bgzip -c >"$out/bgzf/text.gz"
printf '' | bgzip -c >"$out/bgzf/empty.gz"

# BAI: the example's index and one of a sorted copy of the records.
cp "$top/examples/sample.bam.bai" "$out/bai/sample.bai"
samtools sort -o "$work/sorted.bam" "$sam"
samtools index "$work/sorted.bam"
cp "$work/sorted.bam.bai" "$out/bai/records.bai"

# VCF text, and its tabix index (uncompressed: the target compresses it).
cat >"$work/small.vcf" <<'EOF'
##fileformat=VCFv4.2
##contig=<ID=chr1,length=100000,assembly=test>
##contig=<ID=chr2,length=50000>
##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">
##INFO=<ID=DB,Number=0,Type=Flag,Description="In a database">
##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">
##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">
##FILTER=<ID=LowQual,Description="Low quality">
##source=fixture
#CHROM	POS	ID	REF	ALT	QUAL	FILTER	INFO	FORMAT	s1	s2
chr1	100	rs1	A	G	50.5	PASS	DP=10;DB	GT:AD	0/1:5,5	1/1:0,9
chr1	200	.	AC	A,ACC	.	LowQual	DP=3;END=201	GT	./.	0|1
chr1	70000	.	G	<DEL>	30	.	END=70500;SVTYPE=DEL	GT:AD	0/1	.
chr2	5	.	T	C	1	PASS	.	GT:AD:DP	1/0:3,4:7
EOF
cp "$work/small.vcf" "$out/vcf/small.vcf"
printf '##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t1\t.\tA\tT\t.\t.\t.\n' >"$out/vcf/sites.vcf"
bgzip -c "$work/small.vcf" >"$work/small.vcf.gz"
tabix -p vcf "$work/small.vcf.gz"
bgzip -dc "$work/small.vcf.gz.tbi" >"$out/tbi/small.tbi"
(cd "$top" && samtools view -h examples/sample.bam) | awk 'NR <= 40' | bgzip -c >"$work/reads.sam.gz"
tabix -p sam "$work/reads.sam.gz"
bgzip -dc "$work/reads.sam.gz.tbi" >"$out/tbi/reads.tbi"

# .idx of both kinds, as the VCF writers save them, for an empty data file
# (the target's data file is empty, so the recorded size is 0).
python3 - "$out/idx" <<'EOF'
import struct, sys
d = sys.argv[1]
def cs(s): return s.encode() + b"\0"
def i32(v): return struct.pack("<i", v)
def i64(v): return struct.pack("<q", v)
def header(kind):
    props = [("DICT:chr1", "100000"), ("DICT:chr2", "50000")]
    h = i32(0x58444954) + i32(kind) + i32(3) + cs("in.vcf") + i64(0) + i64(0) + cs("") + i32(0)
    h += i32(len(props)) + b"".join(cs(k) + cs(v) for k, v in props)
    return h
lin = header(1) + i32(2)
lin += cs("chr1") + i32(8000) + i32(3) + i32(120) + i32(0) + i32(4) + b"".join(i64(v) for v in (500, 500, 700, 900))
lin += cs("chr2") + i32(8000) + i32(0) + i32(0) + i32(0) + i32(0) + i64(900)
open(d + "/linear.idx", "wb").write(lin)
tree = header(2) + i32(1) + cs("chr1") + i32(2)
tree += i32(101) + i32(300) + i64(500) + i32(200) + i32(20001) + i32(20500) + i64(700) + i32(150)
open(d + "/tree.idx", "wb").write(tree)
EOF

# .fai: the right index of the target's FASTA, and one of another FASTA.
printf '>chr1 first\nACGTACGTAC\nGTACGTACGT\nAC\n>chr2\r\nacgtnnnnAC\r\nGT\r\n>chr3\nNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN\nA\n' >"$work/ref.fa"
samtools faidx "$work/ref.fa"
cp "$work/ref.fa.fai" "$out/fai/ref.fai"
cp "$top/examples/ref.fa.fai" "$out/fai/example.fai"

# Interval files: a Picard list, a BED file and a plain list.
{ samtools view -H "$sam" | grep -E '^@(HD|SQ)'; printf 'chr1\t100\t200\t+\ttarget1\nchr1\t150\t300\t-\ttarget2\nchr2\t1\t50000\t+\t.\n'; } >"$out/intervals/picard.interval_list"
printf 'track name=t\nchr1\t99\t200\tone\nchr1\t0\t10\nchr2\t5\t6\tx\t0\t-\n' >"$out/intervals/targets.bed"
printf 'chr1:100-200\nchr2\nchr1:1,000-2,000\n' >"$out/intervals/plain.list"

# HTTP responses: sized, chunked with a trailer, ended by the connection,
# a partial body and a redirect.
printf 'HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello' >"$out/http/sized"
printf 'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\nX-A: 2\r\n\r\n5;ext=1\r\nhello\r\na\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n' >"$out/http/chunked"
printf 'HTTP/1.0 200 OK\r\nServer: test\r\n\r\nbody to the end' >"$out/http/close"
printf 'HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-3/100\r\nContent-Length: 4\r\n\r\nBAM\1' >"$out/http/partial"
printf 'HTTP/1.1 301 Moved\r\nLocation: https://example.invalid/x\r\nContent-Length: 0\r\n\r\n' >"$out/http/redirect"

# AWS-style configuration files.
printf '[default]\nregion = eu-west-1\n# comment\ns3 =\n    endpoint_url = http://127.0.0.1:9000\n\n[profile test]\nregion=us-east-1\n' >"$out/inifile/config"
printf '[default]\naws_access_key_id = AKIDEXAMPLE\naws_secret_access_key = secret\n[other]\nkey=value\n' >"$out/inifile/credentials"
# CRAM: rANS streams, blocks, codec parameters, containers and slices of the
# committed Picard files and of samtools' 2.1 and 3.0 files of the same
# reads, and the headers of their SAM texts. There are hundreds: libFuzzer's
# merge (with the targets scripts/fuzz builds) keeps those that add coverage.
cram=$top/tests/readdata/cram
# CRAM made from a SAM text against the kit's reference, found by its MD5
# (scripts/md5refs): tocram SAM NAME [samtools options] writes $work/NAME
# (run inside $work, so samtools' @PG line names no folder either).
tocram() {
  local sam=$1 name=$2
  shift 2
  /usr/bin/python3 "$top/scripts/md5refs" "$cram/data/ref.fa" "$work/refs" <"$sam" >"$work/m5.sam"
  (cd "$work" && REF_PATH="$work/refs/%s" REF_CACHE="$work/refs/%s" samtools view -C "$@" -o "$name" m5.sam)
}
crams=("$cram/data/picard_main.cram" "$cram/data/picard_qual.cram")
for v in 2.1 3.0; do
  for c in main qual; do
    tocram "$cram/data/picard_$c.sam" "$c.v$v.cram" --output-fmt-option "version=$v"
    crams+=("$work/$c.v$v.cram")
  done
done
fuzzbuild=$top/build-fuzz
CC=clang-14 CXX=clang++-14 TV_BUILD_DIR=$fuzzbuild TV_FUZZ=1 "$top/scripts/build" cramrans_fuzz cramblock_fuzz \
  cramcodec_fuzz cramcontainer_fuzz cramslice_fuzz cramsamheader_fuzz >/dev/null
for t in rans block codec container slice samheader; do
  if [ $t = samheader ]; then
    /usr/bin/python3 "$cram/fuzz/seeds.py" samheader "$work/cram$t" "$cram"/data/picard_*.sam >/dev/null
  else
    /usr/bin/python3 "$cram/fuzz/seeds.py" $t "$work/cram$t" "${crams[@]}" >/dev/null
  fi
  "$fuzzbuild/tests/fuzz/cram${t}_fuzz" -merge=1 -close_fd_mask=3 "$out/cram$t" "$work/cram$t" 2>/dev/null
done

# .crai: data-small's, samtools' index of the kit's multi-reference file
# (one line per reference of a slice) and a plain text with nesting (the
# target gzips input that is not gzip).
small=$top/../shared/bench/data-small
[ -f "$small/sample.cram.crai" ] && cp "$small/sample.cram.crai" "$out/crai/sample.crai"
cp "$work/main.v3.0.cram" "$work/idx.cram"
samtools index "$work/idx.cram"
cp "$work/idx.cram.crai" "$out/crai/main.crai"
printf '0\t100\t100\t10\t1\t5\n0\t300\t100\t20\t1\t5\n0\t350\t11\t30\t1\t5\n2\t1\t50\t50\t1\t5\n0\t700\t10\t50\t1\t5\n-1\t0\t1\t60\t1\t5\n' \
  >"$out/crai/nested.txt"

# Whole CRAM files that decode without a reference (bases stored, or the
# reference embedded), after the switch byte (CRC-32 checks, MD/NM).
for v in 2.1 3.0; do
  for o in no_ref embed_ref; do
    tocram "$cram/data/picard_main.sam" d.cram --output-fmt-option "version=$v" --output-fmt-option "$o=1" \
      --output-fmt-option seqs_per_slice=20
    { printf '\003'; cat "$work/d.cram"; } >"$out/cramdecode/main.v$v.$o.cram"
  done
done
tocram "$cram/data/picard_qual.sam" q.cram --output-fmt-option version=3.0 --output-fmt-option no_ref=1
{ printf '\000'; cat "$work/q.cram"; } >"$out/cramdecode/qual.v3.0.no_ref.cram"
# Feature expressions, one per line: typical features, every operator,
# number forms, the three failure kinds, and the deepest nesting accepted.
e=$out/expression
printf 'DP / AD<0>[1]\nQUAL * 2 - AF\n' >"$e/typical"
printf '(DP + XS[2]) %% 3\n-AD<1> * +DP<0>\n2--3\n' >"$e/operators"
printf 'INF\nnan(abc)\n1e5\n.5\n' >"$e/numbers"
printf 'DP<4294967296>\n' >"$e/expectation"
printf 'UNKNOWN\nx y\n' >"$e/softfailure"
printf 'GT<0>\nDP[0]\nDP<2>\n' >"$e/binding"
{ for _ in $(seq 256); do printf 'DP*(DP+'; done; printf DP; for _ in $(seq 256); do printf ')'; done; echo; } >"$e/deep"
# Model files: text form with comment lines between Base64 lines, and raw
# envelopes whose lengths are at and beyond their limits.
m=$out/modelfile
printf '##Created on 2024-1-2 by Tarvesim Inc \nAAEAAA==\n#\n%s\n' "$(head -c 300 /dev/zero | base64 -w 64 | head -1)" >"$m/text"
{ printf '\000\001\000\000'; head -c 288 /dev/zero; } >"$m/raw"
{ printf '\377\377\377\377'; head -c 40 /dev/zero; } >"$m/negative"
printf '' >"$m/empty"
# Read-count tables: a written one, one with comments, CRLF, octal and
# hexadecimal positions and a short line, and a tangent-normalised one.
printf '##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname\tA\tB\nchr1\t999\t2000\tT1\t1.23457e+06\t0\nchr2\t5\t9\tT2\t3\t4.5\n' \
  >"$out/targetcounts/written.tsv"
printf '# c\r\ncontig\tstart\tstop\tname\tA\r\nc1\t0100\t0x10\tt1\t1\r\n# mid\nc1\t5\n  c2\t7\t8\tt3\t4\textra\t\n' \
  >"$out/targetcounts/quirks.tsv"
# A tangent-normalised table as CNV writes it beside its segments (an odd
# size: read as log2 copy ratios with 1-based starts).
printf 'contig\tstart\tstop\tname\tTUMOR\nchr1\t1000\t2150\tT1\t-0.25\nchr1\t2151\t3250\tT2\t0.5\nchr2\t1\t550\tU1\t-29.9\n' \
  >"$out/targetcounts/ratios.tsv"
# Tranches files: one as VarCal writes it (with its run line), and one with
# a CRLF, a blank line, a short row, and columns that are no numbers or
# names.
printf '# Variant quality score tranches file\n# Version number 5\n# TarvesimCommandLine.VarCal=<ID=VarCal,Version="Tarvesim 0.1.0",Date="2026-12-17T15:17:46Z",CommandLine="driver -r ref.fa --algo VarCal --vcf calls.vcf.gz --tranches_file t.tranches r.recal.vcf.gz">\ntargetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,accessibleTruthSites,callsAtTruthSites,truthSensitivity\n90.00,1736,900,0.5148,0.4354,4.8119,VQSRTrancheSNP0.00to90.00,SNP,1929,1736,0.8999\n99.00,1909,1180,0.5103,0.4586,2.5275,VQSRTrancheSNP90.00to99.00,SNP,1929,1909,0.9896\n99.90,1927,1219,0.5126,0.4616,1.0474,VQSRTrancheSNP99.00to99.90,SNP,1929,1927,0.9990\n100.00,1929,2573,0.5141,0.4881,-81.2246,VQSRTrancheSNP99.90to100.00,SNP,1929,1929,1.0000\n' >"$out/tranches/written.tranches"
printf '# c\r\n90.00,1,1,2.0,2.0,3.0000,VQSRTrancheSNP0.00to90.00,SNP,10,9,0.9,extra\r\n\n99.00,1e3,1,nan,inf,0x10,A;B,snp,1,1,1\n1.5,7.,+.5,-0,12345678901234567890123\n100,1,1,2,2,-1e400,X,BOTH,1,1\n' >"$out/tranches/quirks.tranches"
echo "seeds written to $out"
