// Placeholder until the range driver lands: it reports failure, never a result.
#include "driver/driver.h"

#include <cstdio>

#include "driver/params.h"

int tf(uint32_t, int, int, program_state*, int, uint64_t, int)
{
    printf("ERROR: tf() not built yet\n");
    return RET_ERROR;
}
