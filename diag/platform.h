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

// Requests from outside to stop the program: Ctrl-C, a request to end it, the closing of its terminal.
enum stop_request : int {
    STOP_INTERRUPT = 1,
    STOP_TERMINATE = 2,
    STOP_HANGUP = 3,
};
using stop_request_handler = void (*)(stop_request request, void* context);

// Receives the stop requests on one thread of its own, so that they never reach the program's
// other threads, the OpenCL runtime's included.  Call it first in main, before any other thread
// exists.  Until a handler is set, a request ends the process as it would have without this call.
// A hang-up that is ignored when the program starts (nohup) stays ignored.  0, or 1 when the
// requests could not be taken; they then keep their default effect.
int take_stop_requests();
// From now on every request calls handler(request, context) on the receiving thread, one call at
// a time; the handler may end the process.
void set_stop_request_handler(stop_request_handler handler, void* context);
