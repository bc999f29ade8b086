// Placeholder until the interrupt handler lands.
#include "driver/driver.h"

void install_interrupt_handler(program_state*) {}
