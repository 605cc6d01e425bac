#!/usr/bin/env bash
# Regenerates the committed CRAM 3.0 files of a second, independent encoder
# (Picard's SamFormatConverter) from the kit's seeded generator. Needs
# PicardCommandLine (Debian package picard-tools, with a JRE); the tests
# only read the committed results, so CI needs no JVM.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
/usr/bin/python3 "$here/../cramkit.py" picard "$here" 11
for name in picard_main picard_qual; do
  PicardCommandLine SamFormatConverter -I "$here/$name.sam" -O "$here/$name.cram" \
    -R "$here/ref.fa" --VALIDATION_STRINGENCY SILENT --VERBOSITY ERROR --QUIET true
  # Picard names the file by the start of its absolute path; the fixture
  # names it by its own name instead, so no path of this machine is kept.
  /usr/bin/python3 -c 'import sys; f = open(sys.argv[1], "r+b"); f.seek(6); f.write(sys.argv[2].encode()[:20].ljust(20, b"\0"))' \
    "$here/$name.cram" "$name.cram"
  # A file samtools cannot read back would be no fixture.
  REF_PATH=/nonexistent samtools view -T "$here/ref.fa" -c "$here/$name.cram" >/dev/null
done
