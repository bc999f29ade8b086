// Stop requests on Windows: the console control events.  Windows calls the routine on a thread of
// its own for every event, so two events can arrive at once; the handler is called for one at a
// time, as the POSIX form's single receiving thread does.
#include <windows.h>

#include <atomic>

#include "platform/platform.h"

namespace {

struct stop_request_receiver {
    std::atomic<stop_request_handler> handler{nullptr};
    std::atomic<void*> context{nullptr};
    SRWLOCK one_at_a_time = SRWLOCK_INIT;
};

stop_request_receiver receiver;

bool request_of(DWORD event, stop_request* request)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        *request = STOP_INTERRUPT;
        return true;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        *request = STOP_TERMINATE;
        return true;
    case CTRL_CLOSE_EVENT:
        *request = STOP_HANGUP;
        return true;
    default:
        return false;
    }
}

BOOL WINAPI on_console_event(DWORD event)
{
    stop_request request{};
    if (!request_of(event, &request)) return FALSE;
    const stop_request_handler handler = receiver.handler.load();
    // FALSE passes the event on to the system's routine, which ends the process.
    if (handler == nullptr) return FALSE;
    AcquireSRWLockExclusive(&receiver.one_at_a_time);
    handler(request, receiver.context.load());
    ReleaseSRWLockExclusive(&receiver.one_at_a_time);
    // After these three Windows ends the process as soon as the routine returns: it waits here
    // instead, for the time the system allows, while the main thread finishes its class, writes
    // the checkpoint and exits.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        Sleep(INFINITE);
    return TRUE;
}

}  // namespace

int take_stop_requests() { return SetConsoleCtrlHandler(on_console_event, TRUE) ? 0 : 1; }

void set_stop_request_handler(stop_request_handler handler, void* context)
{
    receiver.context.store(context);
    receiver.handler.store(handler);
}
