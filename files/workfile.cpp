// Placeholder until the work file lands: nothing is read or cleared.
#include "files/files.h"

int get_next_assignment(const char*, uint32_t*, int*, int*) { return WORKFILE_CANT_OPEN; }
int clear_assignment(const char*, uint32_t, int, int, int) { return CLEAR_CANT_OPEN_WORKFILE; }
int valid_assignment(uint32_t, int, int) { return 0; }
int isprime(uint32_t) { return 0; }
int process_add_file(const char*) { return 1; }
int add_file_exists(const char*) { return 0; }
