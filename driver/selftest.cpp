// Placeholder until the self-test lands: it fails.
#include "driver/driver.h"

#include <cstdio>

int selftest(program_state*, int)
{
    printf("selftest not built yet\n");
    return 1;
}
