// The SIGINT/SIGTERM/SIGHUP handler: a first signal asks the loops to stop at their next check, a
// second one ends the process at once.  SIGHUP comes when the terminal closes or an SSH session
// drops, and must not cost the work since the last checkpoint.  The handler runs asynchronously,
// so it only touches quit_count and writes with write(2), both safe inside a signal handler.
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "driver/driver.h"
#include "common/params.h"
#include "common/program_state.h"

namespace {

program_state* interrupted_state;

// Nothing can be done inside the handler about a console that does not take the text.
void write_text(const char* text)
{
    const ssize_t written = write(STDOUT_FILENO, text, strlen(text));
    (void)written;
}

void interrupt_handler(int)
{
    program_state* state = interrupted_state;
    state->quit_count = state->quit_count + 1;
    if (state->quit_count == 1) {
        write_text("\nquelto will exit once the current ");
        write_text(state->mode == MODE_NORMAL ? "class" : "test");
        write_text(" is finished.\n");
        write_text("press ^C again to exit immediately\n");
        return;
    }
    write_text("quelto will exit NOW!\n");
    _exit(1);
}

}  // namespace

// sigaction keeps the handler installed after each signal; the three signals are blocked while it
// runs, so a second one is counted only after the first has printed its lines.  SA_RESTART lets
// interrupted file reads and writes go on instead of failing.  A SIGHUP that was ignored when the
// program started (nohup) stays ignored.
void install_interrupt_handler(program_state* state)
{
    interrupted_state = state;
    struct sigaction action {};
    action.sa_handler = interrupt_handler;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, signal_number);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    struct sigaction hangup {};
    if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN) sigaction(SIGHUP, &action, nullptr);
}
