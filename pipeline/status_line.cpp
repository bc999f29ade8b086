// Placeholder until the status line lands.
#include "pipeline/pipeline.h"

void parse_print_format(program_state*) {}
void print_status_line(program_state*, const class_values&) {}
status_field* used_status_field(program_state*, char) { return nullptr; }
