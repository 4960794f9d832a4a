#!/bin/sh
# Regenerates the short feedback sounds in assets/sounds/ (16 kHz mono 16-bit
# WAV, a few KB each) with sox. The names are the ones the app asks for.
set -eu
out="$(cd "$(dirname "$0")/.." && pwd)/assets/sounds"
mkdir -p "$out"
gen() { name=$1; shift; sox -n -r 16000 -c 1 -b 16 "$out/$name.wav" "$@"; }
gen Pop       synth 0.06 sine 900:300 fade q 0.005 0.06 0.04 vol 0.7
gen Tink      synth 0.12 sine 2600 fade q 0.002 0.12 0.10 vol 0.5
gen Basso     synth 0.30 square 110 vol 0.5 fade q 0.01 0.30 0.20 lowpass 800
gen Funk      synth 0.25 sawtooth 220:160 vol 0.5 fade q 0.01 0.25 0.15 lowpass 1500
gen Submarine synth 0.35 sine 520 fade q 0.01 0.35 0.30 vol 0.6
gen Bottle    synth 0.20 sine 700:760 fade q 0.02 0.20 0.15 vol 0.6
gen Glass     synth 0.30 sine 1800 fade q 0.002 0.30 0.28 vol 0.5
gen Ping      synth 0.25 sine 1320 fade q 0.002 0.25 0.22 vol 0.5
gen Purr      synth 0.25 sine 180 tremolo 30 90 fade q 0.02 0.25 0.10 vol 0.6
gen Hero      synth 0.40 sine 523:1046 fade q 0.01 0.40 0.20 vol 0.5
gen Morse     synth 0.08 sine 800 fade q 0.003 0.08 0.02 vol 0.5
gen Blow      synth 0.30 pinknoise vol 0.4 fade q 0.05 0.30 0.20 lowpass 1200
gen Frog      synth 0.20 square 300:180 vol 0.4 fade q 0.01 0.20 0.10 lowpass 1000
gen Sosumi    synth 0.20 triangle 660:440 fade q 0.01 0.20 0.10 vol 0.5
