// The device session and the views of its context and queue that the rest of the program uses.
#include "opencl/device_layer.h"

cl_context context;
cl_command_queue command_queue;

device_session& session()
{
    // Never destroyed: a fatal exit leaves the objects to the end of the process.
    static device_session* const the_session = new device_session;
    return *the_session;
}
