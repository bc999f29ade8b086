// PrintFormat turned into a printf format of "%s" and "%%" only, with the status texts behind its
// directives as the arguments.  No text of the user ever reaches printf as a conversion.
#pragma once

struct program_state;
struct settings;

// The status_fields entry of a directive letter, or -1 for any other character (the NUL included).
int status_directive_index(char letter);
// Converts the settings' print_format in place into a format of "%s" and "%%" only, filling the
// state's status_args.
void parse_print_format(settings* config, program_state* state);
