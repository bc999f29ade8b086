// The program on its own: every name is the file's name, the device is the one of -d, progress
// goes to the console, and the exit status is the process's.
#include "platform/app_host.h"

int app_host_start(int*, char**)
{
    return 0;
}

std::string app_file_name(const char* logical_name)
{
    return logical_name;
}

int app_host_device_number(int device_number)
{
    return device_number;
}

bool app_host_shows_class_table()
{
    return true;
}

double app_host_whole_work(double)
{
    return 0;
}

void app_host_range_started(double, double) {}

void app_host_class_done(double) {}

bool app_host_checkpoint_due()
{
    return false;
}

void app_host_checkpoint_saved() {}

int app_host_finish(int status, bool)
{
    return status;
}
