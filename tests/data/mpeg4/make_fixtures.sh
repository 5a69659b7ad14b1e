#!/bin/sh
# Regenerates the MPEG-4 visual test streams with the ffmpeg command line. The
# outputs are small and committed; run this only to change them.
set -eu
cd "$(dirname "$0")"
src() { echo "testsrc2=size=$1:rate=25"; }
enc() {  # name size frames extra-args...
  name=$1 size=$2 frames=$3
  shift 3
  ffmpeg -v error -y -f lavfi -i "$(src "$size")" -frames:v "$frames" -pix_fmt yuv420p \
    -c:v mpeg4 -bf 0 -threads 1 "$@" -f m4v "$name.m4v"
}
enc simple_qcif 176x144 12 -g 12 -q:v 4
enc intra_only 176x144 3 -g 1 -q:v 3
enc acpred_qcif 176x144 12 -g 12 -q:v 5 -flags +aic
enc four_mv 176x144 12 -g 12 -q:v 4 -flags +mv4
enc qpel 176x144 12 -g 12 -q:v 4 -flags +qpel
enc qpel_4mv 176x144 12 -g 12 -q:v 4 -flags +qpel+mv4
# Loaded matrices (not the defaults) for both intra and inter blocks.
imat=$(seq -s, 8 71 | cut -d, -f1-64)
pmat=$(yes 20 | head -64 | paste -sd, | sed 's/^20,20/16,18/')
enc mpeg_quant 176x144 12 -g 12 -q:v 4 -mpeg_quant 1 -intra_matrix "$imat" -inter_matrix "$pmat"
enc resync 176x144 12 -g 12 -q:v 4 -ps 200
enc partitioned 176x144 12 -g 12 -q:v 4 -ps 300 -data_partitioning 1
enc interlaced 720x576 3 -g 3 -q:v 6 -flags +ildct+ilme -alternate_scan 1
enc odd_100 100x100 6 -g 6 -q:v 4
enc odd_176x136 176x136 6 -g 6 -q:v 4
enc tall_320x256 320x256 3 -g 3 -q:v 6
enc quant_low 176x144 4 -g 4 -qmin 1 -qmax 1 -q:v 1
enc quant_high 176x144 4 -g 4 -qmin 31 -q:v 31
enc long_gop 176x144 24 -g 24 -q:v 3
# Rate control with adaptive quantisation: AC prediction between macroblocks whose
# quantisers differ, so predicted levels are rescaled.
enc acpred_aq 176x144 12 -g 12 -b:v 150k -flags +aic -scplx_mask 0.9 -lumi_mask 0.5
enc partitioned_aq 176x144 12 -g 12 -b:v 150k -flags +aic -scplx_mask 0.9 -lumi_mask 0.5 \
  -ps 300 -data_partitioning 1
# Fast motion for long vectors (f_code above 1).
ffmpeg -v error -y -f lavfi -i "testsrc2=size=176x144:rate=25,scroll=horizontal=0.15:vertical=0.09" \
  -frames:v 8 -pix_fmt yuv420p -c:v mpeg4 -bf 0 -threads 1 -g 8 -q:v 4 -f m4v fast_motion.m4v
# H.263 short header at the standard sizes, with GOB headers.
h263() {  # name size frames extra...
  name=$1 size=$2 frames=$3
  shift 3
  ffmpeg -v error -y -f lavfi -i "$(src "$size")" -frames:v "$frames" -pix_fmt yuv420p \
    -c:v h263 -bf 0 -threads 1 "$@" -f h263 "$name.h263"
}
h263 h263_sqcif 128x96 6 -g 6 -q:v 5
h263 h263_qcif 176x144 6 -g 6 -q:v 5 -ps 300
h263 h263_cif 352x288 4 -g 4 -q:v 8 -ps 500
h263 h263_4cif 704x576 2 -g 2 -q:v 12 -ps 1000
