// The stop-request handler (Ctrl-C, termination, a closed terminal or console): a first request
// asks the loops to stop at their next check, a second one ends the process at once.  It runs
// asynchronously (in a signal handler, or on a thread of its own on Windows), so it only touches
// quit_count and writes through the platform's unbuffered console call.
#include "diag/platform.h"
#include "driver/driver.h"
#include "common/params.h"
#include "common/program_state.h"

namespace {

program_state* interrupted_state;

void on_stop_request()
{
    program_state* state = interrupted_state;
    state->quit_count = state->quit_count + 1;
    if (state->quit_count == 1) {
        write_console_text("\nquelto will exit once the current ");
        write_console_text(state->mode == MODE_NORMAL ? "class" : "test");
        write_console_text(" is finished.\n");
        write_console_text("press ^C again to exit immediately\n");
        return;
    }
    write_console_text("quelto will exit NOW!\n");
    exit_process_now(1);
}

}  // namespace

void install_interrupt_handler(program_state* state)
{
    interrupted_state = state;
    install_stop_request_handler(on_stop_request);
}
