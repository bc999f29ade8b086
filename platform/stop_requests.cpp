// Stop requests on POSIX: SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken by one
// thread with sigwait.  A handler running in whichever thread the kernel picks would run twice at
// once when a closing terminal sends two SIGHUPs (the shell's and the hang-up's), one of them to
// a thread of the OpenCL runtime.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <initializer_list>

#include "platform/platform.h"

namespace {

// The receiving thread and the thread that sets the handler share these two.
struct stop_request_receiver {
    std::atomic<stop_request_handler> handler{nullptr};
    std::atomic<void*> context{nullptr};
    sigset_t signals;
    // Signals the program started with ignored (a background job of a script ignores SIGINT).
    sigset_t ignored_at_start;
};

stop_request_receiver receiver;

stop_request request_of(int signal_number)
{
    if (signal_number == SIGINT) return STOP_INTERRUPT;
    if (signal_number == SIGTERM) return STOP_TERMINATE;
    return STOP_HANGUP;
}

// Without a handler the signal has the effect it had when the program started: an ignored one is
// dropped, any other is sent again, to this thread alone, with the default disposition and
// unblocked here.
void take_default_action(int signal_number)
{
    if (sigismember(&receiver.ignored_at_start, signal_number) == 1) return;
    signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
}

void* receive_stop_requests(void*)
{
    for (;;) {
        int signal_number = 0;
        if (sigwait(&receiver.signals, &signal_number) != 0) continue;
        const stop_request_handler handler = receiver.handler.load();
        if (handler == nullptr) {
            take_default_action(signal_number);
            continue;
        }
        handler(request_of(signal_number), receiver.context.load());
    }
    return nullptr;
}

}  // namespace

int take_stop_requests()
{
    // Output into a pipe whose reader has gone must not end the process before its checkpoint:
    // the write fails with EPIPE instead, which the driver takes as a hang-up.
    signal(SIGPIPE, SIG_IGN);
    sigemptyset(&receiver.signals);
    sigemptyset(&receiver.ignored_at_start);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        const bool ignored = sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
        if (ignored) sigaddset(&receiver.ignored_at_start, signal_number);
        // Under nohup the user asked to keep running when the terminal closes.
        if (!(ignored && signal_number == SIGHUP)) sigaddset(&receiver.signals, signal_number);
    }
    // Blocked before the thread starts, so that it inherits the mask like every later thread.
    if (pthread_sigmask(SIG_BLOCK, &receiver.signals, nullptr) != 0) return 1;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, receive_stop_requests, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) {
        pthread_sigmask(SIG_UNBLOCK, &receiver.signals, nullptr);
        return 1;
    }
    return 0;
}

void set_stop_request_handler(stop_request_handler handler, void* context)
{
    receiver.context.store(context);
    receiver.handler.store(handler);
}
