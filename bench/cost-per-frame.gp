# Chart of scripts/bench.sh: median ns per frame against image size.
# gnuplot -e "data='cost.csv'; output='cost-per-frame.png'" cost-per-frame.gp
set terminal pngcairo size 900,560 font "sans,11"
set output output
set title "Cost per frame against image size (median of repetitions)"
set xlabel "JPEG size (bytes)"
set ylabel "ns per frame"
set logscale xy
set format x "10^{%L}"
set format y "10^{%L}"
set grid xtics ytics mxtics mytics lc rgb "#dddddd"
set key top left
set xrange [5e4:3e7]
plot data using 1:3 with linespoints lw 2 pt 7 lc rgb "#c0392b" title "jifmux", \
     data using 1:5 with lines lw 2 dt 2 lc rgb "#7f8c8d" title "libexif alone, straightforward frame", \
     data using 1:2 with linespoints lw 2 pt 5 lc rgb "#2471a3" title "exifmux", \
     data using 1:4 with linespoints lw 2 pt 9 lc rgb "#27ae60" title "identity (pass-through floor)"
