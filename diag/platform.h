// The few operating-system services the program needs, in one place.
#pragma once

#include <cstdint>

// Counts of a steady high-resolution counter and their frequency per second.
uint64_t performance_counter();
uint64_t performance_frequency();
// Sleeps the calling thread for at least ms milliseconds, also when a signal arrives meanwhile.
void sleep_milliseconds(uint32_t ms);
// Binds the calling thread to the processors whose bits are set; returns 0 on success.
int set_current_thread_affinity(uint64_t mask);
