// Placeholder until program entry lands.
#include <cstdio>

int main()
{
    printf("quelto: program entry not built yet\n");
    return 1;
}
