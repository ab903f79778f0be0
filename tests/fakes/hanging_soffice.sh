#!/bin/sh
# A converter that never finishes: it records its own pid and that of a
# child it starts in the folder given after --outdir, then waits forever.
# Tests put it on the PATH as "soffice" to see the time limit stop the
# whole process group.
outdir=""
while [ $# -gt 0 ]; do
    if [ "$1" = "--outdir" ]; then outdir="$2"; fi
    shift
done
sleep 100000 &
echo "$$ $!" > "$outdir/pids.tmp" && mv "$outdir/pids.tmp" "$outdir/pids"
wait
