// The host the program runs under.  The plain build runs on its own; the BOINC build
// (QUELTO_BOINC) runs as the application of a volunteer-computing client, which hands it its
// files by logical names, may assign it an OpenCL device, takes its progress and checkpoints,
// asks it to quit or abort, and learns from its end whether the task is done.  CMake links one
// of the two forms, app_host_plain.cpp or app_host_boinc.cpp.
#pragma once

#include <string>

// Starts the host's side before the command line is read: under the client it takes the
// arguments the client appends for GPU applications out of argv (argc shrinks accordingly).
// 0, or 1 after a message when the host cannot be started.
int app_host_start(int* argc, char** argv);

// The name under which to open the file that the program knows by logical_name; the plain
// build and a BOINC application in standalone mode use the name itself.
std::string app_file_name(const char* logical_name);

// The device number (in the sense of -d) to bring up: the device the client assigned, or
// device_number when it assigned none (standalone, or a CPU application).
int app_host_device_number(int device_number);

// Whether the per-class status table is printed: on a console yes, into the client's log no.
bool app_host_shows_class_table();

// The whole work of the task, in any unit, or 0 when the host takes no fraction done: work_left,
// the work its assignments hold now, at the task's first start; under the client the host keeps
// that first value across restarts, so that the fraction done does not start over when a task
// resumes with part of its work done.
double app_host_whole_work(double work_left);

// Before each range of the work: the fraction of the whole work done before it and the range's
// share of the whole work (both 0 to 1).  After each class of the range: the fraction of the
// range done so far; the host learns from it the fraction of the whole work.  Under the client a
// suspended task waits there until it may go on.
void app_host_range_started(double done_before, double share);
void app_host_class_done(double range_fraction_done);

// Whether the host asks for a checkpoint now; after a true answer app_host_checkpoint_saved
// must follow.  app_host_checkpoint_saved tells the host after every checkpoint written.
bool app_host_checkpoint_due();
void app_host_checkpoint_saved();

// Ends the program with its exit status.  stopped: a stop request (a first Ctrl-C, or the
// client's quit) ended the run before the work was done, so the client is to start the task
// again later.  Status 2 (no usable OpenCL device) asks the client to retry later.  The plain
// form returns status.
int app_host_finish(int status, bool stopped);
