#!/usr/bin/env bash
# Makes tiny_unigram.model, a 70-piece unigram SentencePiece model trained on a generated
# corpus, and prints the ids spm_encode gives for the tokenizer test's texts. Run by hand
# (Debian package sentencepiece); the test only reads the committed model and ids.
set -euo pipefail
work=$(mktemp -d)
python3 - "$work/corpus.txt" <<'PY'
import random, sys
random.seed(7)
words = ("the quick brown fox jumps over a lazy dog while seven small birds sing in tall green trees "
         "near quiet water and children play with bright kites under warm summer light every morning "
         "people walk to work along narrow streets").split()
with open(sys.argv[1], "w") as f:
    for _ in range(3000):
        sentence = [random.choice(words) + ("," if random.random() < 0.1 else "") for _ in range(random.randint(4, 14))]
        f.write(" ".join(sentence) + ".\n")
PY
spm_train --input="$work/corpus.txt" --model_prefix="$work/tiny" --vocab_size=70 --model_type=unigram \
  --character_coverage=1.0 --num_threads=1 >/dev/null 2>&1
cp "$work/tiny.model" "$(dirname "$0")/tiny_unigram.model"
printf '%s\n' "the quick brown fox jumps over a lazy dog" "quiet water near the trees" "a dog" \
  "the birds sang quietly over bright water" "a fox walked past green kites" "seventy children were playing" \
  "birds sing, children play." | spm_encode --model="$work/tiny.model" --output_format=id
rm -rf "$work"
