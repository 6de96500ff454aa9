#!/bin/sh
# Colour test: the 16 colours, the 256-colour cube and grey ramp, a true-colour bar.
for i in 0 1 2 3 4 5 6 7; do printf '\033[3%dm fg%d \033[4%dm bg%d \033[0m' $i $i $i $i; done; printf '\n'
for i in 0 1 2 3 4 5 6 7; do printf '\033[9%dm br%d \033[10%dm %d \033[0m' $i $i $i $i; done; printf '\n'
i=16
while [ $i -lt 256 ]; do
  printf '\033[48;5;%dm%4d\033[0m' $i $i
  i=$((i + 1))
  [ $(( (i - 16) % 18 )) -eq 0 ] && printf '\n'
done
printf '\n'
r=0
while [ $r -lt 256 ]; do printf '\033[38;2;%d;100;%dm#' $r $((255 - r)); r=$((r + 8)); done
printf '\033[0m\n\033[1;33mbold yellow\033[22;39m normal \033[9mstruck\033[29m \033[2mdim\033[0m\n'
