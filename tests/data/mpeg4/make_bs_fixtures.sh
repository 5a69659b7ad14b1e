#!/bin/sh
# Regenerates the B- and S-picture test streams with the ffmpeg command line. The
# outputs are small and committed; run this only to change them.
set -eu
cd "$(dirname "$0")"
# Panning over a larger test picture, so global motion has something to follow.
pan() { echo "testsrc2=size=$1:rate=25,crop=$2:x='mod(t*37\,$3)':y='mod(t*23\,$4)'"; }
enc() {  # name size frames extra-args...
  name=$1 size=$2 frames=$3
  shift 3
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=$size:rate=25" -frames:v "$frames" -pix_fmt yuv420p \
    -c:v mpeg4 -threads 1 "$@" -f m4v "$name.m4v"
}
enc b_open 176x144 26 -g 12 -bf 2 -q:v 4
enc b_closed 176x144 26 -g 12 -bf 2 -q:v 4 -flags +cgop -sc_threshold 1000000000
enc b_qpel_4mv 176x144 14 -g 12 -bf 2 -q:v 4 -flags +qpel+mv4 -mpeg_quant 1
enc b_resync 176x144 14 -g 12 -bf 2 -q:v 4 -ps 250
enc b_odd 100x100 10 -g 12 -bf 1 -q:v 4
# Adaptive B runs: some P pictures follow a P picture directly.
enc b_adaptive 176x144 30 -g 30 -bf 3 -b_strategy 1 -q:v 4
enc b_interlaced 720x576 6 -g 6 -bf 2 -q:v 8 -flags +ildct+ilme -alternate_scan 1
# Interlaced, panning, so that P pictures predict by fields and B pictures take
# the field direct mode.
ffmpeg -v error -y -f lavfi -i "testsrc2=size=704x576:rate=25,crop=352:288:x='t*50':y='t*20'" \
  -frames:v 16 -pix_fmt yuv420p -c:v mpeg4 -threads 1 -g 16 -bf 2 -q:v 6 -flags +ildct+ilme \
  -alternate_scan 1 -f m4v b_interlaced_pan.m4v
# Global motion compensation from the other MPEG-4 encoder.
gmc() {  # name frames extra-args...
  name=$1 frames=$2
  shift 2
  ffmpeg -v error -y -f lavfi -i "$(pan 352x288 176:144 150 120)" -frames:v "$frames" -pix_fmt yuv420p \
    -c:v libxvid -gmc 1 -threads 1 "$@" -f m4v "$name.m4v"
}
gmc s_gmc 12 -g 12 -bf 0 -q:v 4
gmc s_gmc_b 14 -g 12 -bf 2 -q:v 4
# Rotating as it pans, so the warp has fractional positions to round.
ffmpeg -v error -y -f lavfi \
  -i "testsrc2=size=352x288:rate=25,rotate=t*0.2:fillcolor=gray,crop=176:144:x='150-mod(t*61\,150)':y='120-mod(t*47\,120)'" \
  -frames:v 12 -pix_fmt yuv420p -c:v libxvid -gmc 1 -threads 1 -g 12 -bf 0 -q:v 4 -f m4v s_gmc_rotate.m4v
# Interlaced global motion compensation, panning steadily.
ffmpeg -v error -y -f lavfi -i "testsrc2=size=704x576:rate=25,crop=352:288:x='t*60':y='t*30'" -frames:v 8 -pix_fmt yuv420p \
  -c:v libxvid -gmc 1 -bf 1 -flags +ildct -threads 1 -q:v 4 -f m4v s_gmc_interlaced.m4v
# Sizes that are not whole macroblocks, from the other MPEG-4 encoder, panning so
# that vectors reach past the partial right and bottom macroblocks.
xvid_odd() {  # name width height extra-args...
  name=$1 width=$2 height=$3
  shift 3
  ffmpeg -v error -y -f lavfi \
    -i "testsrc2=size=352x288:rate=25,crop=$width:$height:x='150-mod(t*61\,150)':y='120-mod(t*47\,120)'" \
    -frames:v 12 -pix_fmt yuv420p -c:v libxvid -threads 1 -g 12 -bf 0 -q:v 4 "$@" -f m4v "$name.m4v"
}
xvid_odd x_odd_100 100 100
xvid_odd x_odd_102x98 102 98
xvid_odd s_gmc_odd 100 100 -gmc 1
