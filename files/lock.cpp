// Placeholder until the lock layer lands.
#include "files/files.h"

FILE* fopen_and_lock(const char*, const char*) { return nullptr; }
int unlock_and_fclose(FILE* stream) { return stream ? fclose(stream) : -1; }
