// Placeholder until the checkpoint files land.
#include "files/files.h"

void checkpoint_write(uint32_t, int, int, int, int) {}
int checkpoint_read(uint32_t, int, int, int*, int*) { return 0; }
void checkpoint_delete(uint32_t) {}
uint32_t checkpoint_checksum(const char*, unsigned) { return 0; }
