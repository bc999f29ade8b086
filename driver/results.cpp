// Placeholder until the result records land.
#include "driver/driver.h"

#include "driver/params.h"

int limb_width_of_kernel(int) { return 32; }
void factor_to_decimal(uint32_t, uint32_t, uint32_t, int, char* out) { out[0] = '\0'; }
int report_class_factors(program_state*, uint32_t, int, int, int) { return RET_ERROR; }
int report_range_result(program_state*, uint32_t, int, int, int, int) { return RET_ERROR; }
