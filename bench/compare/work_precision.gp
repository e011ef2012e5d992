# Work-precision plot of the CSV written by work_precision:
#   gnuplot -e "csv='work_precision.csv'; png='work_precision.png'" work_precision.gp
# With before='other.csv' our curve from that CSV is drawn too (dashed), to
# show a change of our solver against the same baseline.
if (!exists("csv")) csv = 'work_precision.csv'
if (!exists("png")) png = 'work_precision.png'
if (!exists("title")) title = 'bundled example'

set terminal pngcairo size 1200,520 font ',10'
set output png
set datafile separator ','
set key top right
set logscale xy
set format x '10^{%L}'
set format y '10^{%L}'
set grid
set ylabel 'global error (max over recorded times and states)'
set multiplot layout 1,2 title 'Work-precision, '.title.': RelTol 1e-2 .. 1e-8, AbsTol scaled'

sel(name, col) = strcol(2) eq name ? column(col) : NaN

set xlabel 'model evaluations'
if (exists("before")) {
plot csv skip 1 using (sel('ours', 4)):3 with linespoints pt 7 lw 2 title 'ours (NDF)', \
     '' skip 1 using (sel('cvode', 4)):3 with linespoints pt 5 lw 2 title 'CVODE (BDF)', \
     before skip 1 using (sel('ours', 4)):3 with linespoints pt 6 lw 1 dt 2 title 'ours before'
} else {
plot csv skip 1 using (sel('ours', 4)):3 with linespoints pt 7 lw 2 title 'ours (NDF)', \
     '' skip 1 using (sel('cvode', 4)):3 with linespoints pt 5 lw 2 title 'CVODE (BDF)'
}

set xlabel 'wall time per run, ms (median)'
if (exists("before")) {
plot csv skip 1 using (1e3 * sel('ours', 5)):3 with linespoints pt 7 lw 2 title 'ours (NDF)', \
     '' skip 1 using (1e3 * sel('cvode', 5)):3 with linespoints pt 5 lw 2 title 'CVODE (BDF)', \
     before skip 1 using (1e3 * sel('ours', 5)):3 with linespoints pt 6 lw 1 dt 2 title 'ours before'
} else {
plot csv skip 1 using (1e3 * sel('ours', 5)):3 with linespoints pt 7 lw 2 title 'ours (NDF)', \
     '' skip 1 using (1e3 * sel('cvode', 5)):3 with linespoints pt 5 lw 2 title 'CVODE (BDF)'
}

unset multiplot
