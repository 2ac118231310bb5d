#!/usr/bin/env bash
# Remakes the seeds of fuzz/corpus that programs make, each in the form its
# target reads:
#   - the program's own writers (fuzz/make_seeds.cpp): varints, stream and
#     argument records, hash inputs, a saved binary log and its record bodies,
#     settings files, answers signed with the fuzzing key of
#     fuzz/answer_key.h, installer messages, the update state file;
#   - Debian's ffmpeg and ffprobe: PNG streams as the preview and thumbnail
#     pipes carry them (png_splitter), and what they print (output_capture);
#   - openssl: RSA keys in PEM and DER, a certificate and a structure of every
#     DER type the reader knows (asn1_pem).
# Only these files are written: hand-written seeds and kept reproducers stay.
# ffmpeg and openssl write other bytes each time (keys, pointers, encoder
# versions), so commit a new run only where a seed has to change.
# Usage: fuzz/make_seeds.sh   (builds build/fuzz first, as ./test.sh does)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
CC=clang CXX=clang++ orvid_build build/fuzz -DORVID_FUZZ=ON
corpus=$PWD/fuzz/corpus
build/fuzz/fuzz/fuzz_make_seeds "$corpus"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
ff=(ffmpeg -nostdin -hide_banner -loglevel error -y)

# png_splitter: the stream as it is (the target cuts it where its bytes say).
out=$corpus/png_splitter
mkdir -p "$out"
# The preview pipe of a conversion: its filter and codec.
"${ff[@]}" -f lavfi -i testsrc2=size=96x54:rate=4 -frames:v 2 \
  -filter:v scale=64:64:force_original_aspect_ratio=decrease,fps=fps=1 -f image2pipe -vcodec png "$out/preview_frames"
"${ff[@]}" -f lavfi -i testsrc2=size=24x14:rate=4 -frames:v 3 -f image2pipe -vcodec png "$out/small_frames"
# Other bit depths and colour types in one stream.
: >"$out/pixel_formats"
for fmt in gray rgba pal8 rgb48be gray16be ya8 monob; do
  "${ff[@]}" -f lavfi -i testsrc2=size=8x8 -frames:v 1 -pix_fmt "$fmt" -f image2pipe -vcodec png - >>"$out/pixel_formats"
done
# An image above the target's 4096-byte cap, then one below it.
head -c 4800 /dev/urandom >noise.rgb
"${ff[@]}" -f rawvideo -pix_fmt rgb24 -s 40x40 -i noise.rgb -frames:v 1 -f image2pipe -vcodec png - >"$out/over_cap"
"${ff[@]}" -f lavfi -i testsrc2=size=8x8 -frames:v 1 -f image2pipe -vcodec png - >>"$out/over_cap"

# output_capture: [chunk size byte] then what ffmpeg and ffprobe print.
out=$corpus/output_capture
mkdir -p "$out"
# A conversion's standard error: stream lists, progress lines ended by CR,
# and the closing statistics with a percentage.
ffmpeg -nostdin -hide_banner -re -f lavfi -i testsrc2=size=32x18:rate=10:duration=1.2 -f lavfi -i sine=duration=1.2 \
  -c:v mpeg4 -c:a ac3 -stats_period 0.1 -f matroska -y conversion.mkv 2>conversion.txt
{ printf '\x10'; cat conversion.txt; } >"$out/ffmpeg_conversion"
# ffprobe refusing a file, cut one byte a chunk.
head -c 300 /dev/urandom >junk.bin
ffprobe -hide_banner -loglevel error -show_streams junk.bin 2>probe.txt >/dev/null || true
ffmpeg -nostdin -hide_banner -i junk.bin -f null - 2>>probe.txt || true
{ printf '\x00'; cat probe.txt; } >"$out/probe_errors"

# asn1_pem: keys and structures as openssl writes them.
out=$corpus/asn1_pem
mkdir -p "$out"
openssl genrsa -traditional -out "$out/rsa_private.pem" 1024 2>/dev/null
openssl rsa -in "$out/rsa_private.pem" -pubout -out "$out/rsa_public.pem" 2>/dev/null
openssl rsa -in "$out/rsa_private.pem" -RSAPublicKey_out -out "$out/rsa_public_pkcs1.pem" 2>/dev/null
openssl rsa -in "$out/rsa_private.pem" -pubout -outform DER -out "$out/rsa_public.der" 2>/dev/null
openssl pkcs8 -topk8 -nocrypt -in "$out/rsa_private.pem" -outform DER -out "$out/rsa_private_pkcs8.der"
openssl req -x509 -key "$out/rsa_private.pem" -subj /CN=orvid.example -days 1 -out "$out/certificate.pem"
# Every type the reader knows, long-form lengths, a SET and nesting.
cat >gen.cnf <<'EOF'
asn1=SEQUENCE:top
[top]
a=INTEGER:0x0100
b=BOOLEAN:TRUE
c=UTF8String:héllo
d=PRINTABLESTRING:abc
e=IA5STRING:x@y
f=BMPSTRING:hi
g=OID:2.16.840.1.101.3.4.2.1
h=NULL
i=FORMAT:HEX,OCTETSTRING:000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F202122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D3E3F404142434445464748494A4B4C4D4E4F505152535455565758595A5B5C5D5E5F606162636465666768696A6B6C6D6E6F707172737475767778797A7B7C7D7E7F80
j=SET:inner
k=FORMAT:HEX,BITSTRING:00FF
l=T61STRING:tel
m=SEQUENCE:empty
[inner]
x=INTEGER:5
y=SEQUENCE:deeper
[deeper]
z=INTEGER:-1
[empty]
EOF
openssl asn1parse -genconf gen.cnf -out "$out/every_type.der" -noout
{ echo "-----BEGIN THING-----"; base64 -w 64 "$out/every_type.der"; echo "-----END THING-----"; } >"$out/every_type.pem"
echo "Seeds written under $corpus"
