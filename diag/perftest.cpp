// Placeholder until the performance test lands: it reports failure.
#include "diag/diag.h"

#include <cstdio>

int perftest(int)
{
    printf("perftest not built yet\n");
    return 1;
}
