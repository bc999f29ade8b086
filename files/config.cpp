// Placeholder until the configuration reader lands.
#include "files/files.h"

int read_config(program_state*) { return 0; }
