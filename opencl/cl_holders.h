// Owners of OpenCL objects: a holder per handle type, whose release reports a failed call in the
// teardown's words with the holder's label and empties the holder either way.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/cl_api.h"

// The release call of each handle type and its message; 0, or 1 after the message. An empty
// label gives a queue the main queue's message.
int release_cl_object(cl_mem object, const char* label);
int release_cl_object(cl_kernel object, const char* label);
int release_cl_object(cl_command_queue object, const char* label);
int release_cl_object(cl_program object, const char* label);
int release_cl_object(cl_context object, const char* label);
// An event's label names it in the message, as in "Release copy event object.".
int release_cl_object(cl_event object, const char* label);

template <typename Handle>
class cl_holder {
public:
    cl_holder() = default;
    cl_holder(const cl_holder&) = delete;
    cl_holder& operator=(const cl_holder&) = delete;
    ~cl_holder() { release(); }

    // Takes an object just made (nullptr when the make failed), after releasing the one it held.
    void hold(Handle object, const char* label = "")
    {
        release();
        handle = object;
        snprintf(name, sizeof name, "%s", label);
    }
    Handle get() const { return handle; }
    // For calls that take the handle by address (kernel arguments, wait lists).
    const Handle* address() const { return &handle; }
    // Where a call that makes an object stores it: the holder takes it under the label, after
    // releasing the one it held.
    Handle* receive(const char* label)
    {
        release();
        snprintf(name, sizeof name, "%s", label);
        return &handle;
    }
    // 0, or 1 after the message of a failed release; the object is given up in both cases.
    int release()
    {
        if (!handle) return 0;
        Handle object = handle;
        handle = nullptr;
        return release_cl_object(object, name);
    }

private:
    Handle handle = nullptr;
    char name[32] = "";
};

// Memory from malloc, which the holders of host memory give back with free.
struct free_memory {
    void operator()(void* memory) const { free(memory); }
};

// A device buffer over host memory of its own (CL_MEM_USE_HOST_PTR): the buffer goes first.
struct buffer_pair {
    cl_holder<cl_mem> device;
    std::unique_ptr<uint32_t, free_memory> host;

    // 0, or 1 after a failed release of the buffer, whose host memory then stays.
    int release()
    {
        if (device.release()) return 1;
        host.reset();
        return 0;
    }
};
