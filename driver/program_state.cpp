/*
 * Gives the shared record static storage, so every stream_status starts as STREAM_FREE.
 */
#include "driver/program_state.h"

program_state quelto_state;
