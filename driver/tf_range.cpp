// Placeholder until the range arithmetic lands.
#include "driver/driver.h"

uint64_t k_for_bits(uint32_t, int) { return 1; }
double ghz_days(uint32_t, int, int) { return 0.0; }
int class_needed(uint32_t, uint64_t) { return 0; }
int choose_kernel(int, int, int) { return 0; }
