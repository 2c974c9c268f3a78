/* A stand-in normalisation library: each call tags its output so tests see which function ran. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Overwritten by each call below that takes text, cut to 4095 bytes plus the terminator, so a test
   can read back only the latest input. */
static char last_input[4096];

static char* tagged(const char* tag, const char* in) {
  snprintf(last_input, sizeof last_input, "%s", in);
  /* Gives tests a way to get text back unchanged. It is still a heap copy, since nemo_free_string
     calls free on whatever it is given. */
  if (strncmp(in, "same", 4) == 0) return strdup(in);
  size_t n = strlen(tag) + strlen(in) + 1;
  char* out = malloc(n);
  snprintf(out, n, "%s%s", tag, in);
  return out;
}

const char* fake_itn_last_input(void) { return last_input; }
char* nemo_normalize(const char* in) { return tagged("N:", in); }
void nemo_free_string(char* s) { free(s); }
const char* nemo_version(void) { return "fake-1.0"; }
#ifndef FAKE_ITN_MINIMAL
static uint32_t rules;
char* nemo_normalize_sentence(const char* in) { return tagged("S:", in); }
char* nemo_normalize_sentence_with_max_span(const char* in, uint32_t span) {
  char tag[32];
  snprintf(tag, sizeof tag, "M%u:", span);
  return tagged(tag, in);
}
/* Only the number of calls is kept, so adding one rule twice counts as two. */
void nemo_add_rule(const char* spoken, const char* written) { (void)spoken; (void)written; ++rules; }
int32_t nemo_remove_rule(const char* spoken) {
  (void)spoken;
  /* Without this check the unsigned count would wrap to its maximum. */
  if (rules == 0) return 0;
  --rules;
  return 1;
}
void nemo_clear_rules(void) { rules = 0; }
uint32_t nemo_rule_count(void) { return rules; }
#endif
