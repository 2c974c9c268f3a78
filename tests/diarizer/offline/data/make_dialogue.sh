#!/bin/sh
# Development tool: renders the two-voice dialogue of the end-to-end tests with Debian's
# espeak-ng and sox, and prints its true turns (start and end seconds, speaker).
#   sh make_dialogue.sh > dialogue_turns.txt    (writes dialogue.flac here)
# Speaker A is a low male voice at a quiet level, speaker B a high female voice at a loud level;
# turns are separated by 0.4 s of silence.
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
here=$(cd "$(dirname "$0")" && pwd)
i=0
t=0
list=""
say() {
  voice=$1 gain=$2 label=$3 text=$4
  i=$((i + 1))
  espeak-ng -v "$voice" -s 165 -w "$work/raw$i.wav" "$text"
  # espeak-ng pads its output with silence: trim it so that the turn times are the speech.
  sox "$work/raw$i.wav" -r 16000 -c 1 -b 16 "$work/turn$i.wav" silence 1 0.02 0.5% reverse silence 1 0.02 0.5% reverse norm "$gain"
  sox -n -r 16000 -c 1 -b 16 "$work/gap$i.wav" trim 0 0.4
  d=$(soxi -D "$work/turn$i.wav")
  end=$(echo "$t + $d" | bc -l)
  printf '%.3f %.3f %s\n' "$t" "$end" "$label"
  t=$(echo "$end + 0.4" | bc -l)
  list="$list $work/turn$i.wav $work/gap$i.wav"
}
A="en-us+m1"
B="en-us+f4"
say $A -22 A "Good morning. Did you manage to finish the quarterly report before the meeting?"
say $B -1 B "Almost. I still need the sales figures from the northern region, they arrive this afternoon."
say $A -22 A "That is fine. Send it to me when it is done and I will read it tonight."
say $B -1 B "Thank you. Should I also prepare the slides for the presentation on Thursday?"
say $A -22 A "Yes please, keep them short. Ten slides at most, with the main numbers first."
say $B -1 B "Understood. I will send you a draft tomorrow morning."
sox $list "$here/dialogue.flac"
