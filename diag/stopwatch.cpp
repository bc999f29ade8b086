// Placeholder until the stopwatch lands.
#include "diag/diag.h"

stopwatch current_time() { return {0, 0}; }
void timer_init(stopwatch* t) { *t = current_time(); }
int64_t timer_diff(const stopwatch*) { return 0; }
void my_usleep(uint64_t) {}
void timertest() {}
void sleeptest() {}
int perftest(int) { return 1; }
